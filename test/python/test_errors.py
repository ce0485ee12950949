"""Every refused input is a Python exception naming the argument, never a dead interpreter:
each case runs in a child process, so an escape to a process exit or abort fails it."""

import os
import subprocess
import sys
import textwrap

import pytest

import kovarn

PRELUDE = textwrap.dedent("""
    import numpy as np
    import kovarn
    u = np.zeros((3, 4, 3))
    nan, inf = float("nan"), float("inf")
    def cost(value):
        v = np.zeros((3, 4, 3))
        v[2, 1, 0] = value
        return v
""")

# (call, exception type, parts of the message)
CASES = {
    "unary 2-D": ("kovarn.solve_grid(np.zeros((3, 4)))", "ValueError", ["unary", "3 dimensions"]),
    "unary without labels": ("kovarn.solve_grid(np.zeros((3, 4, 0)))", "ValueError",
                             ["unary", "at least 1 label"]),
    "unary without rows": ("kovarn.solve_grid(np.zeros((0, 4, 2)))", "ValueError", ["unary"]),
    "unary complex": ("kovarn.solve_grid(np.zeros((2, 2, 2), complex))", "TypeError", ["unary"]),
    "unary NaN": ("kovarn.solve_grid(cost(nan))", "ValueError",
                  ["unary", "(y=2, x=1, label=0)", "nan"]),
    "unary +inf": ("kovarn.solve_grid(cost(inf))", "ValueError", ["unary", "inf"]),
    "unary -inf": ("kovarn.solve_grid(cost(-inf))", "ValueError", ["unary", "-inf"]),
    "costs summing to infinity": ("kovarn.solve_grid(np.full((3, 4, 2), 1e308))", "ValueError",
                                  ["unary", "sum"]),
    "pairwise name": ("kovarn.solve_grid(u, 'ising')", "ValueError", ["pairwise", "ising"]),
    "pairwise table shape": ("kovarn.solve_grid(u, np.zeros((2, 2)))", "ValueError",
                             ["pairwise", "(3, 3)"]),
    "pairwise asymmetric": ("kovarn.solve_grid(u, np.arange(9.0).reshape(3, 3))", "ValueError",
                            ["pairwise", "symmetric", "kovarn.Model"]),
    "pairwise NaN": ("kovarn.solve_grid(u, np.full((3, 3), nan))", "ValueError",
                     ["pairwise", "nan"]),
    "truncation NaN": ("kovarn.solve_grid(u, kovarn.TruncatedLinear(nan))", "ValueError",
                       ["pairwise", "truncation"]),
    "truncation negative": ("kovarn.solve_grid(u, kovarn.TruncatedQuadratic(-2))", "ValueError",
                            ["pairwise", "truncation"]),
    "weight infinite": ("kovarn.solve_grid(u, weight=inf)", "ValueError", ["weight", "inf"]),
    "weight negative for TRW-S": ("kovarn.solve_grid(u, kovarn.TruncatedLinear(2), weight=-1)",
                                  "ValueError", ["weight", "non-negative"]),
    "weight negative for max-product BP": (
        "kovarn.solve_grid(u, kovarn.TruncatedQuadratic(2), weight=-1, method='maxprodbp')",
        "ValueError", ["weight"]),
    "edge weights shape": ("kovarn.solve_grid(u, edge_weights=(np.ones((3, 4)), np.ones((2, 4))))",
                           "ValueError", ["edge_weights", "(3, 3)"]),
    "edge weights not a pair": ("kovarn.solve_grid(u, edge_weights=np.ones((3, 3)))",
                                "ValueError", ["edge_weights"]),
    "edge weight negative": (
        "kovarn.solve_grid(u, edge_weights=(-np.ones((3, 3)), np.ones((2, 4))))", "ValueError",
        ["edge_weights", "horizontal", ">= 0"]),
    "edge weight NaN": (
        "kovarn.solve_grid(u, edge_weights=(np.ones((3, 3)), np.full((2, 4), nan)))",
        "ValueError", ["edge_weights", "vertical", "nan"]),
    "init shape": ("kovarn.solve_grid(u, init=np.zeros((4, 3), int))", "ValueError",
                   ["init", "(3, 4)"]),
    "init out of range": ("kovarn.solve_grid(u, init=np.full((3, 4), 3))", "ValueError",
                          ["init", "[0, 3)"]),
    "init negative": ("kovarn.solve_grid(u, init=np.full((3, 4), -1))", "ValueError", ["init"]),
    "init floats": ("kovarn.solve_grid(u, init=np.zeros((3, 4)))", "TypeError", ["init"]),
    "unknown method": ("kovarn.solve_grid(u, method='graphcut')", "ValueError",
                       ["method", "graphcut"]),
    "max_iter negative": ("kovarn.solve_grid(u, max_iter=-1)", "ValueError", ["max_iter"]),
    "max_iter too large": ("kovarn.solve_grid(u, max_iter=2**40)", "ValueError", ["max_iter"]),
    "seed too large": ("kovarn.solve_grid(u, seed=2**32)", "ValueError", ["seed"]),
    "tol negative": ("kovarn.solve_grid(u, tol=-0.5)", "ValueError", ["tol"]),
    "callback not callable": ("kovarn.solve_grid(u, callback=3)", "TypeError", ["callback"]),
    "callback raises": ("kovarn.solve_grid(u, callback=lambda *a: 1 / 0)", "ZeroDivisionError",
                        []),
    "memory limit": ("kovarn.solve_grid(u, max_memory=1000)", "MemoryError", ["1000 bytes"]),
    "more pixels than the optimisers index": (
        "kovarn.solve_grid(np.broadcast_to(np.zeros(1), (65536, 65536, 2)), max_memory=2**62)",
        "ValueError", ["unary", "pixels"]),
    "costs too large to copy": (
        "kovarn.solve_grid(np.broadcast_to(np.zeros(1), (40000, 40000, 64)), max_memory=2**40)",
        "MemoryError",
        ["copy of the costs"]),
    "sizes that overflow": ("kovarn.estimate_memory((2**32, 2**32, 2), 'trws')", "ValueError",
                            ["overflows"]),
    "estimate of an unknown method": ("kovarn.estimate_memory((2, 2, 2), 'sa')", "ValueError",
                                      ["method"]),
    "energy labels shape": ("kovarn.grid_energy(np.zeros((3, 3), int), u)", "ValueError",
                            ["labels"]),
    "energy labels out of range": ("kovarn.grid_energy(np.full((3, 4), 5), u)", "ValueError",
                                   ["labels"]),
    "maxflow shapes": ("kovarn.maxflow_grid(np.ones((2, 2)), np.ones((2, 2)), np.ones((2, 2)), "
                       "np.ones((1, 2)))", "ValueError", ["right", "(2, 1)"]),
    "maxflow negative edge": ("kovarn.maxflow_grid(np.ones((2, 2)), np.ones((2, 2)), "
                              "-np.ones((2, 1)), np.ones((1, 2)))", "ValueError",
                              ["right", ">= 0"]),
    "maxflow NaN": ("kovarn.maxflow_grid(np.full((2, 2), nan), np.ones((2, 2)), np.ones((2, 1)), "
                    "np.ones((1, 2)))", "ValueError", ["source", "nan"]),
    "maxflow edges shape": ("kovarn.maxflow_grid(np.ones((2, 2, 2)), np.ones((2, 2, 2)), "
                            "edges=np.ones((2, 2, 2, 2)), neighbours=6)", "ValueError",
                            ["edges", "(2, 2, 2, 3)"]),
    "maxflow neighbours": ("kovarn.maxflow_grid(np.ones((2, 2)), np.ones((2, 2)), "
                           "edges=np.ones((2, 2, 2)), neighbours=5)", "ValueError",
                           ["neighbours"]),
    "maxflow negative volume edge": ("kovarn.maxflow_grid(np.ones((2, 2, 2)), np.ones((2, 2, 2)), "
                                     "edges=-np.ones((2, 2, 2, 3)), neighbours=6)", "ValueError",
                                     ["edges", ">= 0"]),
    "model without labels": ("kovarn.Model([2, 0])", "ValueError", ["numbers_of_labels"]),
    "model variable out of range": ("kovarn.Model([2, 2]).add_factor([0, 2], np.zeros((2, 2)))",
                                    "ValueError", ["variables"]),
    "model variable twice": ("kovarn.Model([2, 2]).add_factor([1, 1], np.zeros((2, 2)))",
                             "ValueError", ["variables", "twice"]),
    "model table shape": ("kovarn.Model([2, 3]).add_factor([1, 0], np.zeros((2, 3)))",
                          "ValueError", ["table", "(3, 2)"]),
    "model table NaN": ("kovarn.Model([2]).add_factor([0], [0, nan])", "ValueError", ["table"]),
    "model labels out of range": ("kovarn.Model([2, 2]).evaluate([0, 2])", "ValueError",
                                  ["labels", "variable 1"]),
    "model unknown method": ("kovarn.Model([2]).solve('lbp')", "ValueError", ["method"]),
    "model without variables": ("kovarn.Model([])", "ValueError", ["numbers_of_labels"]),
    "model of order 3 for TRW-S": (
        "m = kovarn.Model([2, 2, 2]); m.add_factor([0, 1, 2], np.zeros((2, 2, 2))); m.solve('trws')",
        "ValueError", ["method", "trws", "order 3"]),
    "model of mixed label counts for expansion": (
        "m = kovarn.Model([2, 3]); m.add_factor([0, 1], np.zeros((2, 3))); m.solve('expansion')",
        "ValueError", ["method", "expansion"]),
    "UAI file missing": ("kovarn.read_uai('no-such-model.uai')", "FileNotFoundError", []),
    "UAI file malformed": (
        "open('bad.uai', 'w').write('MARKOV\\n2\\n2 x\\n'); kovarn.read_uai('bad.uai')",
        "ValueError", ["bad.uai:3"]),
    "model too large for bruteforce": ("kovarn.Model([10] * 9).solve('bruteforce')", "ValueError",
                                       ["bruteforce"]),
    # Arguments pybind would refuse with "incompatible arguments" or "Unable to cast".
    "model label count of 2^64": ("kovarn.Model([2**64])", "ValueError", ["numbers_of_labels"]),
    "model max_iter of 2^64": ("kovarn.Model([2]).solve('icm', max_iter=2**64)", "ValueError",
                               ["max_iter"]),
    "estimate of 2^64 labels": ("kovarn.estimate_memory((2, 2, 2**64), 'trws')", "ValueError",
                                ["shape"]),
    "callback answering a string": ("kovarn.solve_grid(u, callback=lambda *a: 'stop')",
                                    "TypeError", ["callback", "str"]),
    "model callback answering a string": (
        "kovarn.Model([2, 2]).solve('bp', callback=lambda *a: 'stop')", "TypeError",
        ["callback", "str"]),
    # Memory estimated from the label counts before the optimiser is built.
    "model too large for BP": ("kovarn.Model([10**13]).solve('bp')", "MemoryError",
                               ["method: bp", "not enough memory", "bytes needed"]),
    "grid-only method on a higher-order model": (
        "m = kovarn.Model([2, 2, 2]); m.add_factor([0, 1, 2], np.zeros((2, 2, 2))); "
        "m.solve('bps')", "ValueError", ["method: bps", 'try "bp" or "icm"']),
    # The user's path, not a temporary file's; nothing left behind.
    "write_uai into a missing folder": (
        "kovarn.Model([2]).write_uai('no-such-folder/m.uai')", "OSError",
        ["no-such-folder/m.uai: cannot be written"]),
    "write_uai onto a folder": ("import os; os.mkdir('d'); kovarn.Model([2]).write_uai('d')",
                                "OSError", ["d: cannot be written (it is a folder)"]),
    "UAI text malformed, no internal prefix": (
        "kovarn._kovarn.Model.from_uai('MARKOV\\n1\\n0\\n', 'x.uai')", "ValueError", ["x.uai"]),
}


@pytest.mark.parametrize("name", CASES)
def test_refused_in_a_child_process(name, tmp_path):
    call, expected, parts = CASES[name]
    script = PRELUDE + textwrap.dedent(f"""
        try:
            {call}
        except BaseException as e:
            print(type(e).__name__)
            print(e)
        else:
            print("no exception")
    """)
    # The child imports the package this process imported, from a scratch folder.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kovarn.__file__)))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=60, cwd=tmp_path, env=env)
    assert child.returncode == 0, child.stderr
    kind, _, message = child.stdout.partition("\n")
    assert kind == expected, child.stdout
    for part in parts:
        assert part in message, message
    assert "Kovarn error" not in message, message
    assert os.listdir(tmp_path) in ([], ["bad.uai"], ["d"]), os.listdir(tmp_path)
