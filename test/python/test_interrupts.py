"""Ctrl-C stops every long solve within about a second with KeyboardInterrupt, and a model being
solved is never changed under it. Each case runs in a child process with a time limit, so that
a hang or a crash fails the case instead of the test run."""

import subprocess
import sys
import textwrap

import pytest

# Sends SIGINT after a delay, runs the call and prints the seconds from the signal to the
# KeyboardInterrupt; exits 1 when the call ends without one.
INTERRUPTED = """
import os, signal, sys, threading, time
import numpy as np
import kovarn

def loopy_model(side, labels, rng, potts=False):
    model = kovarn.Model([labels] * (side * side))
    for v in range(side * side):
        model.add_factor([v], rng.random(labels))
        for w in (v + 1, v + side):
            if (w == v + 1 and w % side) or (w == v + side and w < side * side):
                pair = 1 - np.eye(labels) if potts else rng.random((labels, labels))
                model.add_factor([v, w], pair)
    return model

rng = np.random.default_rng(3)
{setup}
delay = 0.5
threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    {call}
except KeyboardInterrupt:
    print(time.monotonic() - start - delay)
    sys.exit(0)
sys.exit(1)
"""

CASES = {
    "solve_grid": ("unary = rng.random((200, 200, 16))",
                   "kovarn.solve_grid(unary, method='bps', max_iter=2**31 - 1)"),
    "Model.solve bp": ("model = loopy_model(60, 4, rng)",
                       "model.solve('bp', max_iter=10**6, native=True)"),
    "Model.solve trws": ("model = loopy_model(60, 4, rng)",
                         "model.solve('trws', max_iter=10**6, native=True)"),
    "Model.solve on the grid engine": ("model = loopy_model(60, 4, rng, potts=True)",
                                       "model.solve('bps', max_iter=10**6)"),
    "Model.solve icm over 2^40 labels": ("model = kovarn.Model([2**40])",
                                         "model.solve('icm')"),
    "solve_grid swap over many labels": ("unary = rng.random((40, 40, 1500))",
                                         "kovarn.solve_grid(unary, method='swap', max_iter=10**6)"),
    "solve_many on threads": ("from kovarn import batch; unary = rng.random((200, 200, 16))",
                              "batch.solve_many([dict(unary=unary)] * 8, method='bps', "
                              "max_iter=2**31 - 1)"),
    "maxflow_grid": ("n = 1500; s, t = rng.random((n, n)), rng.random((n, n)); "
                     "r, d = rng.random((n, n - 1)), rng.random((n - 1, n))",
                     "kovarn.maxflow_grid(s, t, r, d)"),
}


def run_child(source, timeout=120):
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_a_long_solve_within_a_second(case):
    setup, call = CASES[case]
    child = run_child(INTERRUPTED.format(setup=setup, call=call))
    assert child.returncode == 0, child.stdout + child.stderr
    assert float(child.stdout.split()[-1]) < 1.5, child.stdout


def test_a_model_being_solved_is_not_changed_under_it():
    source = textwrap.dedent("""
        import threading, time
        import numpy as np
        import kovarn
        side = 30
        model = kovarn.Model([4] * (side * side))
        rng = np.random.default_rng(1)
        for v in range(side * side):
            if v % side + 1 < side:
                model.add_factor([v, v + 1], rng.random((4, 4)))
            if v + side < side * side:
                model.add_factor([v, v + side], rng.random((4, 4)))
        solved = []
        worker = threading.Thread(
            target=lambda: solved.append(model.solve('bp', max_iter=10**6, time_limit=2,
                                                     native=True)))
        worker.start()
        time.sleep(0.3)
        refused = 0
        for v in range(200):
            try:
                model.add_factor([v], rng.random(4))
            except RuntimeError as e:
                assert "being solved" in str(e), e
                refused += 1
        worker.join()
        assert refused == 200 and len(solved) == 1, (refused, solved)
        # Once the solve is over the model takes factors again.
        model.add_factor([0], rng.random(4))
        assert model.solve('icm').labels.shape == (side * side,)
        print("ok")
    """)
    child = run_child(source)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stdout + child.stderr


def test_ctrl_c_stops_solve_many_on_its_own_cluster(tmp_path):
    # The workers' solves cannot see the signal: the worker processes are ended at once. The
    # script guards its main part, as the cluster's worker processes import it.
    script = tmp_path / "many.py"
    script.write_text(textwrap.dedent("""
        import os, signal, sys, threading, time
        import numpy as np
        from kovarn import batch
        if __name__ == "__main__":
            unary = np.random.default_rng(3).random((200, 200, 16))
            delay = 5.0
            threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
            start = time.monotonic()
            try:
                batch.solve_many([dict(unary=unary)] * 2, cluster="local", method="bps",
                                 max_iter=2**31 - 1)
            except KeyboardInterrupt:
                print(time.monotonic() - start - delay)
                sys.exit(0)
            sys.exit(1)
    """))
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    assert float(child.stdout.split()[-1]) < 1.5, child.stdout
