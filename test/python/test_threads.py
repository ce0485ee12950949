"""solve_grid from 8 threads at once gives the sequential results, for every method."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kovarn
from oracle import METHODS, PAIRWISE


def test_eight_threads_equal_sequential_calls(rng):
    kinds = list(PAIRWISE.values())
    jobs = []
    for i in range(8):
        unary = rng.random((24, 20, 3)) * 4
        edge_weights = (rng.random((24, 19)), rng.random((23, 20)))
        for method in METHODS:
            jobs.append(dict(unary=unary, pairwise=kinds[i % len(kinds)], weight=0.8,
                             edge_weights=edge_weights, method=method, max_iter=30, seed=i))
    sequential = [kovarn.solve_grid(**job) for job in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        threaded = list(pool.map(lambda job: kovarn.solve_grid(**job), jobs))
    for job, s, t in zip(jobs, sequential, threaded):
        np.testing.assert_array_equal(s.labels, t.labels, err_msg=job["method"])
        assert (s.energy, s.bound, s.iterations) == (t.energy, t.bound, t.iterations)
