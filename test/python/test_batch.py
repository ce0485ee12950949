"""batch.solve_many on its default threads, a LocalCluster and executors equals a loop."""

import logging
import os
import threading
import zipfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import distributed
import numpy as np
import pytest

import kovarn
from kovarn import batch


def make_problems(rng, tmp_path, count):
    """Half dicts, half .npz files (with edge weights and a start), and the same as dicts."""
    items, expanded = [], []
    for i in range(count):
        unary = rng.random((12, 10, 4)) * 3
        wh, wv = rng.random((12, 9)), rng.random((11, 10))
        init = rng.integers(0, 4, size=(12, 10))
        if i % 2:
            path = tmp_path / f"problem{i}.npz"
            np.savez(path, unary=unary, edge_weights_h=wh, edge_weights_v=wv, init=init)
            items.append(str(path) if i % 4 == 1 else path)
        else:
            items.append(dict(unary=unary, edge_weights=(wh, wv), init=init, seed=i))
        expanded.append(dict(unary=unary, edge_weights=(wh, wv), init=init,
                             seed=i if i % 2 == 0 else 0))
    return items, expanded


def assert_same(results, expected):
    assert len(results) == len(expected)
    for r, e in zip(results, expected):
        np.testing.assert_array_equal(r.labels, e.labels)
        assert r.energy == e.energy and r.method == e.method


DEFAULTS = dict(pairwise=kovarn.TruncatedLinear(2), weight=0.7, method="expansion", max_iter=20)


def test_local_cluster_with_two_workers_equals_a_loop(rng, tmp_path):
    items, expanded = make_problems(rng, tmp_path, 8)
    loop = [kovarn.solve_grid(**{**DEFAULTS, **p}) for p in expanded]
    seen = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as client:
            results = batch.solve_many(items, client=client,
                                       progress=lambda d, t: seen.append((d, t)), **DEFAULTS)
    assert_same(results, loop)
    assert seen == [(d, 8) for d in range(1, 9)]


def test_default_threads_local_cluster_and_executors_equal_a_loop(rng, tmp_path, monkeypatch):
    items, expanded = make_problems(rng, tmp_path, 5)
    loop = [kovarn.solve_grid(**{**DEFAULTS, **p}) for p in expanded]
    assert_same(batch.solve_many(items, cluster="local", **DEFAULTS), loop)
    for pool in (ThreadPoolExecutor, ProcessPoolExecutor):
        with pool(max_workers=2) as executor:
            assert_same(batch.solve_many(items, executor=executor, **DEFAULTS), loop)
    assert batch.solve_many([], **DEFAULTS) == []
    # The default solves in this process, on the threads of its own pool.
    threads = []
    solve = kovarn.solve_grid

    def recording(**arguments):
        threads.append(threading.current_thread())
        return solve(**arguments)

    monkeypatch.setattr(kovarn, "solve_grid", recording)
    seen = []
    assert_same(batch.solve_many(items, progress=lambda d, t: seen.append((d, t)), **DEFAULTS),
                loop)
    assert len(threads) == 5 and seen == [(d, 5) for d in range(1, 6)]
    assert all(t.name.startswith("kovarn-solve") for t in threads)
    assert len(set(threads)) <= min(os.cpu_count() or 1, 5)


def test_a_worker_that_cannot_import_kovarn_is_named(rng, tmp_path):
    blocker = tmp_path / "block_kovarn.py"
    blocker.write_text("import sys\nsys.modules['kovarn'] = None\n")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.ERROR,
                                  preload=[str(blocker)]) as cluster:
        with distributed.Client(cluster) as client:
            with pytest.raises(ImportError) as error:
                batch.solve_many([dict(unary=rng.random((3, 3, 2)))], client=client)
            worker = next(iter(client.scheduler_info()["workers"]))
    message = str(error.value)
    for part in ("kovarn cannot be imported", "1 of 1", worker, "python -m distributed.cli"):
        assert part in message


class RecordingExecutor(ThreadPoolExecutor):
    """Counts what is submitted."""

    submitted = 0

    def submit(self, *args, **kwargs):
        RecordingExecutor.submitted += 1
        return super().submit(*args, **kwargs)


def test_bad_items_are_refused_before_anything_is_submitted(rng, tmp_path):
    good = dict(unary=rng.random((3, 3, 2)))
    np.savez(tmp_path / "nounary.npz", costs=np.zeros((2, 2, 2)))
    np.savez(tmp_path / "extra.npz", unary=np.zeros((2, 2, 2)), weights=np.ones(3))
    nan = rng.random((3, 3, 2))
    nan[1, 2, 0] = np.nan
    (tmp_path / "garbage.npz").write_bytes(b"not a zip file at all")
    np.savez(tmp_path / "whole.npz", unary=np.zeros((2, 2, 2)))
    (tmp_path / "truncated.npz").write_bytes((tmp_path / "whole.npz").read_bytes()[:60])
    # A header declaring 10^14 doubles, with no data behind it.
    with zipfile.ZipFile(tmp_path / "huge.npz", "w") as archive:
        with archive.open("unary.npy", "w") as member:
            np.lib.format.write_array_header_1_0(
                member, {"descr": "<f8", "fortran_order": False, "shape": (10**7, 10**7, 1)})
    (tmp_path / "folder.npz").mkdir()
    cases = [
        (dict(unary=nan), ValueError, ["problems[1]", "unary", "nan"]),
        (dict(init=np.zeros((3, 3), int)), ValueError, ["problems[1]", "unary"]),
        (dict(unary=good["unary"], init=np.full((3, 3), 2)), ValueError, ["problems[1]", "init"]),
        (str(tmp_path / "missing.npz"), ValueError, ["problems[1]", "missing.npz"]),
        (str(tmp_path / "nounary.npz"), ValueError, ["problems[1]", "unary"]),
        (str(tmp_path / "extra.npz"), ValueError, ["problems[1]", "weights"]),
        (dict(unary=good["unary"], callback=print), ValueError, ["problems[1]", "callback"]),
        (42, TypeError, ["problems[1]", "int"]),
        (str(tmp_path / "garbage.npz"), ValueError, ["problems[1]", "garbage.npz", "readable"]),
        (str(tmp_path / "truncated.npz"), ValueError, ["problems[1]", "truncated.npz"]),
        (str(tmp_path / "huge.npz"), MemoryError, ["problems[1]", "huge.npz", "800000000000000"]),
        (str(tmp_path / "folder.npz"), ValueError, ["problems[1]", "folder.npz"]),
    ]
    with RecordingExecutor(max_workers=2) as executor:
        for bad, kind, parts in cases:
            with pytest.raises(kind) as error:
                batch.solve_many([good, bad, good], executor=executor)
            for part in parts:
                assert part in str(error.value)
    assert RecordingExecutor.submitted == 0
    for arguments, kind in ((dict(on_error="ignore"), ValueError),
                            (dict(client=object(), executor=object()), ValueError),
                            (dict(cluster="local", executor=object()), ValueError),
                            (dict(cluster="remote"), ValueError),
                            (dict(callback=print), TypeError)):
        with pytest.raises(kind):
            batch.solve_many([good], **arguments)
    # A single problem is not a list of its keys.
    for single in (good, str(tmp_path / "whole.npz")):
        with pytest.raises(TypeError, match="single .*wrap it in a list"):
            batch.solve_many(single, executor=executor)


def test_failures_on_workers_are_raised_or_returned(rng):
    good = dict(unary=rng.random((4, 4, 2)))
    # Checked here but refused by the worker: the memory limit belongs to the solving process.
    heavy = dict(unary=rng.random((4, 4, 2)), max_memory=10)
    with ThreadPoolExecutor(max_workers=2) as executor:
        with pytest.raises(MemoryError):
            batch.solve_many([good, heavy], executor=executor)
        results = batch.solve_many([good, heavy, good], executor=executor, on_error="return")
    assert isinstance(results[1], MemoryError)
    expected = kovarn.solve_grid(**good)
    for r in (results[0], results[2]):
        np.testing.assert_array_equal(r.labels, expected.labels)
