"""Fixtures of the kovarn tests."""

import numpy as np
import pytest


@pytest.fixture
def rng():
    seed = 20261221
    print(f"seed {seed}")
    return np.random.default_rng(seed)


def pytest_configure(config):
    # The distribution's tornado warns about its own event-loop set-up under dask.
    config.addinivalue_line("filterwarnings",
                            "ignore:make_current is deprecated:DeprecationWarning")
