"""Fixtures of the kovarn tests."""

import numpy as np
import pytest


@pytest.fixture
def rng():
    seed = 20261221
    print(f"seed {seed}")
    return np.random.default_rng(seed)
