"""Benchmarks of the Python package (never run as tests). From the worktree root, after a Release
build with -DKOVARN_BUILD_BENCH=ON:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/grid_bench.py

1. solve_grid on a 384 x 288 x 16 truncated-linear problem (truncation 4, weight 2), 10 TRW-S
   iterations, against the same optimiser run directly on the same array (kovarn_bench_direct),
   runs interleaved; medians.
2. 8 such problems on 8 threads against one thread.
3. batch.solve_many on 64 problems (128 x 128 x 8, 20 TRW-S iterations) with 4 worker processes
   of a running LocalCluster against a loop, and the cluster's start-up time.
"""

import logging
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kovarn
import kovarn_bench_direct
from kovarn import batch

RUNS = 7


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def overhead():
    rng = np.random.default_rng(1)
    unary = rng.uniform(0.0, 10.0, size=(288, 384, 16))
    as_float32 = np.asfortranarray(unary.astype(np.float32))
    pairwise = kovarn.TruncatedLinear(4.0)
    direct, api, converted = [], [], []
    for _ in range(RUNS):
        direct.append(timed(lambda: kovarn_bench_direct.trws(unary, 4.0, 2.0, 10)))
        api.append(timed(lambda: kovarn.solve_grid(unary, pairwise, weight=2.0, max_iter=10)))
        converted.append(timed(lambda: kovarn.solve_grid(as_float32, pairwise, weight=2.0,
                                                         max_iter=10)))
    energy, _ = kovarn_bench_direct.trws(unary, 4.0, 2.0, 10)
    r = kovarn.solve_grid(unary, pairwise, weight=2.0, max_iter=10)
    assert r.iterations == 10
    d, a, c = (statistics.median(x) for x in (direct, api, converted))
    print(f"384x288x16 TRW-S, 10 iterations, medians of {RUNS}:")
    print(f"  direct optimiser        {d * 1000:8.1f} ms  (final energy {energy:.6f})")
    print(f"  solve_grid float64 C    {a * 1000:8.1f} ms  ({(a / d - 1) * 100:+.1f} %)")
    print(f"  solve_grid float32 F    {c * 1000:8.1f} ms  ({(c / d - 1) * 100:+.1f} %)")
    print(f"  (best-labelling energy {r.energy:.6f})")


def threads():
    rng = np.random.default_rng(2)
    problems = [rng.uniform(0.0, 10.0, size=(288, 384, 16)) for _ in range(8)]
    pairwise = kovarn.TruncatedLinear(4.0)

    def one(u):
        return kovarn.solve_grid(u, pairwise, weight=2.0, max_iter=10)

    sequential, parallel = [], []
    for _ in range(3):
        sequential.append(timed(lambda: [one(u) for u in problems]))
        with ThreadPoolExecutor(max_workers=8) as pool:
            parallel.append(timed(lambda: list(pool.map(one, problems))))
    s, p = statistics.median(sequential), statistics.median(parallel)
    print("8 problems of 384x288x16, TRW-S 10 iterations, medians of 3:")
    print(f"  1 thread  {s:6.2f} s")
    print(f"  8 threads {p:6.2f} s  speed-up {s / p:.2f}x")


def batches():
    import distributed

    rng = np.random.default_rng(3)
    problems = [dict(unary=rng.uniform(0.0, 10.0, size=(128, 128, 8))) for _ in range(64)]
    options = dict(pairwise=kovarn.TruncatedLinear(3.0), weight=1.5, max_iter=20)
    loop = timed(lambda: [kovarn.solve_grid(**p, **options) for p in problems])
    start = time.perf_counter()
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(4)
            startup = time.perf_counter() - start
            runs = [timed(lambda: batch.solve_many(problems, client=client, **options))
                    for _ in range(3)]
    b = statistics.median(runs)
    print("64 problems of 128x128x8, TRW-S 20 iterations:")
    print(f"  loop                   {loop:6.2f} s")
    print(f"  solve_many, 4 workers  {b:6.2f} s  speed-up {loop / b:.2f}x (median of 3)")
    print(f"  LocalCluster start-up  {startup:6.2f} s")


if __name__ == "__main__":
    overhead()
    threads()
    batches()
