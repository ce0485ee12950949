"""Many grid problems at once, on the cores of this machine or on a dask.distributed cluster.

``solve_many`` checks every problem in the calling process, then hands them to workers, one
``solve_grid`` call per problem, and returns the results in input order. Every solve releases the
GIL, so by default a pool of threads (one per core, each solving one problem at a time) does the
work in this process; dask is for other machines or for process isolation.
"""

import concurrent.futures
import os
import signal
import threading
import zipfile

import numpy as np

import kovarn

__all__ = ["solve_many"]

# Arrays a problem file may hold, and the solve_grid argument each one feeds.
_NPZ_KEYS = ("unary", "edge_weights_h", "edge_weights_v", "init")
# The solve_grid arguments a problem may set (a callback cannot run on a worker).
_SOLVE_ARGUMENTS = {"unary", "pairwise", "weight", "edge_weights", "method", "max_iter", "tol",
                    "init", "seed", "max_memory", "time_limit", "threads"}


def _declared_bytes(path):
    """Bytes the arrays of a .npz file declare, read from their headers alone."""
    total = 0
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            with archive.open(info) as member:
                version = np.lib.format.read_magic(member)
                if version == (1, 0):
                    shape, _, dtype = np.lib.format.read_array_header_1_0(member)
                else:
                    shape, _, dtype = np.lib.format.read_array_header_2_0(member)
                count = 1
                for n in shape:
                    count *= n
                total += count * dtype.itemsize
    return total


def _load(path):
    """The solve_grid arguments stored in a .npz file (never unpickles). Arrays larger than the
    free memory are refused from their headers, before anything is allocated."""
    try:
        declared = _declared_bytes(path)
    except (zipfile.BadZipFile, EOFError, ValueError) as e:
        raise ValueError(f"{path}: not a readable .npz file ({e})") from e
    available = kovarn._kovarn.available_memory()
    if declared > available:
        raise MemoryError(f"{path}: its arrays need {declared} bytes, more than the "
                          f"{available} available")
    with np.load(path, allow_pickle=False) as data:
        keys = set(data.files)
        if "unary" not in keys:
            raise ValueError(f"{path}: no array 'unary'")
        unknown = keys - set(_NPZ_KEYS)
        if unknown:
            raise ValueError(f"{path}: unexpected arrays {sorted(unknown)}; "
                             f"expected {', '.join(_NPZ_KEYS)}")
        if ("edge_weights_h" in keys) != ("edge_weights_v" in keys):
            raise ValueError(f"{path}: edge_weights_h and edge_weights_v go together")
        arguments = {"unary": data["unary"]}
        if "edge_weights_h" in keys:
            arguments["edge_weights"] = (data["edge_weights_h"], data["edge_weights_v"])
        if "init" in keys:
            arguments["init"] = data["init"]
    return arguments


def _arguments(item, defaults):
    """The solve_grid keyword arguments of one item: a dict or the path of a .npz file."""
    if isinstance(item, (str, os.PathLike)):
        arguments = _load(item)
    elif isinstance(item, dict):
        arguments = dict(item)
    else:
        raise TypeError(f"expected a dict of solve_grid arguments or a .npz path, "
                        f"got {type(item).__name__}")
    merged = dict(defaults)
    merged.update(arguments)
    if "unary" not in merged:
        raise ValueError("no 'unary'")
    unknown = set(merged) - _SOLVE_ARGUMENTS
    if unknown:
        raise ValueError(f"unknown solve_grid arguments {sorted(unknown)}")
    return merged


def _solve_item(item, defaults):
    """Runs on a worker: one solve_grid call (paths are read there), on one thread unless the
    problem asks for more: the problems themselves run side by side."""
    return kovarn.solve_grid(**{"threads": 1, **_arguments(item, defaults)})


def _check(problems, defaults):
    """Checks every item in this process; ValueError (or TypeError) naming the first bad index."""
    for index, item in enumerate(problems):
        try:
            arguments = _arguments(item, defaults)
            arguments.pop("max_memory", None)
            kovarn.check_grid(**arguments)
        except (ValueError, TypeError, OSError, MemoryError) as e:
            kind = type(e) if isinstance(e, (TypeError, MemoryError)) else ValueError
            raise kind(f"problems[{index}]: {e}") from e


def _collect(futures, total, progress, on_error, done_futures, result_of, cancel):
    """Results in input order from futures (position i for futures[i])."""
    position = {id(f): i for i, f in enumerate(futures)}
    results = [None] * total
    done = 0
    for future in done_futures(futures):
        i = position[id(future)]
        try:
            results[i] = result_of(future)
        except Exception as e:  # noqa: BLE001 - every worker failure is the item's result
            if on_error == "raise":
                cancel(futures)
                raise
            results[i] = e
        done += 1
        if progress is not None:
            progress(done, total)
    return results


# Run on every dask worker before anything is submitted: a worker whose interpreter cannot import
# kovarn would otherwise fail each task while unpickling it, which the client only sees as
# cancelled tasks. A builtin and a string, so that the probe itself unpickles without kovarn.
_PROBE = "__import__('kovarn').__version__"

_WORKER_RECIPE = ("start the dask workers with an interpreter that imports kovarn; for a venv, its "
                  "own interpreter: .venv/bin/python -m distributed.cli.dask_worker "
                  "tcp://scheduler:8786")


def _check_workers(client):
    """ImportError naming the workers that cannot import kovarn."""
    answers = client.run(eval, _PROBE, on_error="return")
    broken = {worker: answer for worker, answer in answers.items()
              if isinstance(answer, BaseException)}
    if broken:
        details = "; ".join(f"{worker}: {type(e).__name__}: {e}"
                            for worker, e in sorted(broken.items()))
        raise ImportError(f"kovarn cannot be imported on {len(broken)} of {len(answers)} dask "
                          f"workers ({details}): {_WORKER_RECIPE}")


def _run_on_client(client, items, defaults, progress, on_error):
    import distributed

    _check_workers(client)
    # Scattered first, the arrays go to the workers directly, not through the scheduler.
    data = client.scatter(items)
    futures = client.map(_solve_item, data, defaults=defaults, pure=False)
    return _collect(futures, len(items), progress, on_error, distributed.as_completed,
                    lambda f: f.result(), client.cancel)


def _collect_futures(futures, progress, on_error):
    """_collect for concurrent.futures."""
    def cancel(fs):
        for f in fs:
            f.cancel()

    return _collect(futures, len(futures), progress, on_error, concurrent.futures.as_completed,
                    lambda f: f.result(), cancel)


def _run_on_executor(executor, items, defaults, progress, on_error):
    futures = [executor.submit(_solve_item, item, defaults) for item in items]
    return _collect_futures(futures, progress, on_error)


def _one_thread_each(defaults):
    """defaults with one thread per solve unless they give a count: with a solve on every core
    at once, threads of their own would only contend."""
    return {"threads": 1, **defaults}


# How long an ended call waits for the solves it stopped: each ends after the step it is in.
_STOP_WAIT = 0.5


def _run_on_threads(items, defaults, progress, on_error):
    # One solver per thread and one thread per core (at most one per problem). Signals reach the
    # main thread only: when this call ends early (an error, Ctrl-C) the problems not started
    # are dropped and the running solves are told to stop by their step callback.
    workers = max(1, min(os.cpu_count() or 1, len(items)))
    stop = threading.Event()
    defaults = _one_thread_each(defaults)

    def solve(item):
        arguments = _arguments(item, defaults)
        arguments["callback"] = lambda step, energy, bound: not stop.is_set()
        return kovarn.solve_grid(**arguments)

    executor = concurrent.futures.ThreadPoolExecutor(max_workers=workers,
                                                     thread_name_prefix="kovarn-solve")
    futures = []
    try:
        futures = [executor.submit(solve, item) for item in items]
        return _collect_futures(futures, progress, on_error)
    finally:
        stop.set()
        executor.shutdown(wait=False, cancel_futures=True)
        concurrent.futures.wait(futures, timeout=_STOP_WAIT)


def _run_on_local_cluster(items, defaults, progress, on_error):
    import distributed

    defaults = _one_thread_each(defaults)
    workers = max(1, min(os.cpu_count() or 1, len(items)))
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as local:
            try:
                return _run_on_client(local, items, defaults, progress, on_error)
            except KeyboardInterrupt:
                _kill_workers(cluster)
                raise


def _kill_workers(cluster):
    """Ends the worker processes of a local cluster at once: their solves run in threads that no
    signal reaches, and closing the cluster would wait for them."""
    for nanny in list(cluster.workers.values()):
        pid = getattr(getattr(nanny, "process", None), "pid", None)
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def solve_many(problems, *, client=None, executor=None, cluster=None, progress=None,
               on_error="raise", **defaults):
    """Solves many grid problems and returns their ``GridResult``s in input order.

    problems: dicts of ``solve_grid`` arguments, or paths of ``.npz`` files holding ``unary`` and
        optionally ``edge_weights_h``, ``edge_weights_v`` and ``init``. Every problem is read and
        checked here first; a bad one raises ValueError naming its index before anything is
        submitted. Workers read the files again, so on a cluster the paths must be visible to
        them (a shared file system).
    client: a ``distributed.Client`` (for instance ``Client("tcp://scheduler:8786")``). Its
        workers are asked first whether they can import kovarn; ImportError naming those that
        cannot.
    executor: any ``concurrent.futures.Executor`` instead of a client.
    cluster: ``"local"`` for a ``distributed.LocalCluster`` of single-threaded worker processes,
        one per core (at most one per problem), started and closed by this call: each solve in
        its own process.
        With none of client, executor and cluster, the problems are solved in this process by a
        pool of threads, one per core (at most one per problem), one solve per thread at a time.
        On the local cluster and the threads each solve runs on one thread (``threads=1``)
        unless the problems or the defaults give ``threads``. Ctrl-C drops the problems not
        started and stops the running ones after their step.
    progress: ``progress(done, total)`` after each finished problem, in this process.
    on_error: "raise" (the first failure cancels the rest and is raised) or "return" (the
        exception takes the problem's place in the results).
    defaults: ``solve_grid`` arguments for every problem; a problem's own arguments win. Each
        solve uses one thread (``threads=1``) unless the arguments ask for more.
    """
    if on_error not in ("raise", "return"):
        raise ValueError(f'on_error: expected "raise" or "return", got {on_error!r}')
    if cluster not in (None, "local"):
        raise ValueError(f'cluster: expected "local" or None, got {cluster!r}')
    if sum(x is not None for x in (client, executor, cluster)) > 1:
        raise ValueError("client, executor, cluster: give at most one of them")
    if progress is not None and not callable(progress):
        raise TypeError("progress: expected a callable or None")
    unknown = set(defaults) - _SOLVE_ARGUMENTS
    if unknown:
        raise TypeError(f"solve_many: unknown solve_grid arguments {sorted(unknown)}")
    if isinstance(problems, (dict, str, bytes, os.PathLike)):
        raise TypeError(f"problems: expected a list of problems (dicts of solve_grid arguments "
                        f"or .npz paths), got a single {type(problems).__name__}; "
                        f"wrap it in a list")
    items = [os.fspath(p) if isinstance(p, os.PathLike) else p for p in problems]
    _check(items, defaults)
    if not items:
        return []
    if executor is not None:
        return _run_on_executor(executor, items, defaults, progress, on_error)
    if client is not None:
        return _run_on_client(client, items, defaults, progress, on_error)
    if cluster == "local":
        return _run_on_local_cluster(items, defaults, progress, on_error)
    return _run_on_threads(items, defaults, progress, on_error)
