"""Benchmarks of building kovarn.Model from numpy arrays (never run as tests). From the worktree
root, after a Release build:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/model_bench.py

1. A 1000 x 1000 Potts grid of 4 labels (10^6 unary factors, 1998000 pairwise factors sharing one
   table): Model.from_grid, and the same model by two add_factors calls on arrays made here.
2. The cost per factor of add_factor, one call per factor, on a 100 x 100 grid, against
   add_factors on the same grid: the ratio of the two.
Runs interleaved, medians.
"""

import statistics
import time

import numpy as np

import kovarn

RUNS = 5


def timed(f):
    start = time.perf_counter()
    result = f()
    return time.perf_counter() - start, result


def grid_arrays(height, width, labels, seed):
    rng = np.random.default_rng(seed)
    unary = rng.uniform(0.0, 10.0, size=(height, width, labels))
    ids = np.arange(height * width).reshape(height, width)
    edges = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()], axis=1),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()], axis=1)])
    return unary, edges, 1.0 - np.eye(labels)


def by_add_factors(unary, edges, potts):
    height, width, labels = unary.shape
    model = kovarn.Model([labels] * (height * width))
    model.add_factors(np.arange(height * width).reshape(-1, 1), unary.reshape(-1, labels))
    model.add_factors(edges, potts)
    return model


def by_add_factor(unary, edges, potts):
    height, width, labels = unary.shape
    model = kovarn.Model([labels] * (height * width))
    for v, row in enumerate(unary.reshape(-1, labels)):
        model.add_factor([v], row)
    for a, b in edges.tolist():
        model.add_factor([a, b], potts)
    return model


def large():
    unary, edges, potts = grid_arrays(1000, 1000, 4, 1)
    labels = np.random.default_rng(2).integers(4, size=(1000, 1000))
    grid, bulk = [], []
    for _ in range(RUNS):
        seconds, model = timed(lambda: kovarn.Model.from_grid(unary, "potts"))
        grid.append(seconds)
        energy = model.evaluate(labels.ravel())
        del model
        seconds, model = timed(lambda: by_add_factors(unary, edges, potts))
        bulk.append(seconds)
        assert model.evaluate(labels.ravel()) == energy
        del model
    expected = kovarn.grid_energy(labels, unary, "potts")
    assert abs(energy - expected) <= 1e-9 * abs(expected)
    print(f"1000 x 1000 Potts grid, 4 labels ({len(edges) + 10**6} factors), medians of {RUNS}:")
    print(f"  Model.from_grid           {statistics.median(grid):7.3f} s")
    print(f"  add_factors (two calls)   {statistics.median(bulk):7.3f} s")


def per_factor():
    unary, edges, potts = grid_arrays(100, 100, 4, 3)
    factors = len(edges) + 100 * 100
    single, bulk = [], []
    for _ in range(RUNS):
        single.append(timed(lambda: by_add_factor(unary, edges, potts))[0])
        bulk.append(timed(lambda: by_add_factors(unary, edges, potts))[0])
    s, b = statistics.median(single), statistics.median(bulk)
    print(f"100 x 100 Potts grid ({factors} factors), medians of {RUNS}:")
    print(f"  add_factor per call       {s / factors * 1e6:7.2f} us a factor")
    print(f"  add_factors               {b / factors * 1e6:7.2f} us a factor ({s / b:.0f} x faster)")


if __name__ == "__main__":
    large()
    per_factor()
