"""How solves end and what they keep: time limits, callbacks answering False, Ctrl-C and
exceptions of the callback all return (or attach) the best labelling seen; starts, tolerances
and thread counts of solve_grid and Model.solve."""

import itertools
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kovarn
from oracle import METHODS


def enumerate_model(model):
    """The least energy of a small model, every labelling evaluated by the model in double."""
    counts = model.numbers_of_labels
    return min(model.evaluate(list(x)) for x in itertools.product(*(range(n) for n in counts)))


def loopy_model(side, labels, rng, potts=False):
    """A side x side 4-connected grid; random pairwise tables unless potts."""
    model = kovarn.Model([labels] * (side * side))
    for v in range(side * side):
        model.add_factor([v], rng.random(labels))
        if v % side + 1 < side:
            model.add_factor([v, v + 1], 1 - np.eye(labels) if potts else rng.random((labels,) * 2))
        if v + side < side * side:
            model.add_factor([v, v + side],
                             1 - np.eye(labels) if potts else rng.random((labels,) * 2))
    return model


def tiny_models(rng):
    """Small models of several shapes: a chain, a frustrated triangle, a 2 x 3 grid with random
    tables, mixed label counts with a third-order factor."""
    chain = kovarn.Model([3] * 4)
    for v in range(4):
        chain.add_factor([v], rng.random(3))
    for v in range(3):
        chain.add_factor([v, v + 1], rng.random((3, 3)))
    triangle = kovarn.Model([2] * 3)
    for v in range(3):
        triangle.add_factor([v], rng.uniform(-0.3, 0.3, 2))
        triangle.add_factor([v, (v + 1) % 3], np.eye(2))
    grid = loopy_model(2, 3, rng)
    mixed = kovarn.Model([2, 3, 4])
    mixed.add_factor([0, 1, 2], rng.random((2, 3, 4)))
    mixed.add_factor([2, 0], rng.random((4, 2)))
    return {"chain": chain, "triangle": triangle, "grid": grid, "third order": mixed}


def test_auto_and_the_exact_methods_equal_enumeration(rng):
    # auto proves the optimum by its bound, or with a time limit by the search in the time left
    # (the frustrated triangle needs it); without one it may end above the optimum, unclaimed.
    for name, model in tiny_models(rng).items():
        best = enumerate_model(model)
        for method, limit in (("auto", None), ("auto", 10.0), ("exact", None),
                              ("bruteforce", None)):
            r = model.solve(method, time_limit=limit)
            assert r.energy == model.evaluate(r.labels), (name, method)
            assert r.energy >= best - 1e-12, (name, method)
            if r.bound is not None:
                assert r.bound <= best + 1e-9, (name, method)
            if limit is not None or method != "auto" or name != "triangle":
                assert r.optimum, (name, method, limit, r.algorithm)
            if r.optimum:
                assert r.energy == pytest.approx(best, rel=1e-12, abs=1e-12), (name, method)
                assert r.converged and r.stop_reason == "converged", (name, method, r)
            assert r.seconds >= 0.0
        proven = model.solve("exact").proven
        assert proven is None or 0.0 <= proven <= 1.0
    # Roof duality proves every variable of a submodular binary model: the share is 1.
    attractive = kovarn.Model([2] * 5)
    for v in range(5):
        attractive.add_factor([v], rng.uniform(-1.0, 1.0, 2))
        if v:
            attractive.add_factor([v - 1, v], 1.0 - np.eye(2))
    r = attractive.solve("qpbo")
    assert r.proven == 1.0 and r.optimum
    assert r.energy == pytest.approx(enumerate_model(attractive), rel=1e-12)
    assert model.solve("icm").proven is None


def test_model_starts_from_init_and_never_ends_above_it(rng):
    model = loopy_model(3, 3, rng)
    best = enumerate_model(model)
    optimal = min(itertools.product(range(3), repeat=9), key=lambda x: model.evaluate(list(x)))
    for method in ("icm", "expansion", "swap", "fusion"):
        for native in (False, True):
            r = model.solve(method, init=optimal, native=native)
            np.testing.assert_array_equal(r.labels, optimal, err_msg=method)
    worse = [2] * 9
    for method in kovarn.Model.methods:
        for native in (False, True):
            try:
                r = model.solve(method, init=worse, native=native, max_iter=3)
            except ValueError:
                continue
            assert best - 1e-9 <= r.energy <= model.evaluate(worse), (method, native)
    with pytest.raises(ValueError, match="init: expected 9 labels"):
        model.solve("icm", init=[0] * 8)
    with pytest.raises(ValueError, match="init: label 3 of variable 4"):
        model.solve("icm", init=[0, 0, 0, 0, 3, 0, 0, 0, 0])


def test_tolerance_and_gap_are_one_rule(rng):
    model = loopy_model(4, 3, rng)
    for native in (False, True):
        loose = model.solve("trws", tol=10.0, max_iter=50, native=native)
        assert loose.iterations == 1 and loose.converged and loose.stop_reason == "converged"
        assert model.solve("trws", gap=10.0, native=native).iterations == 1
    with pytest.raises(ValueError, match="tol, gap"):
        model.solve("trws", tol=0.1, gap=0.2)
    with pytest.raises(ValueError, match="tol"):
        model.solve("trws", tol=-1.0)


def test_a_callback_answering_false_keeps_the_best_labelling(rng):
    unary = rng.random((20, 20, 6)) * 4

    def stopping(seen):
        def callback(step, energy, bound):
            seen.append(energy)
            return step < 4
        return callback

    for method in METHODS:
        seen = []
        r = kovarn.solve_grid(unary, kovarn.TruncatedLinear(2), weight=0.7, method=method,
                              max_iter=50, callback=stopping(seen))
        assert r.stop_reason in ("callback", "converged"), method
        if r.stop_reason == "callback":
            assert r.iterations == 4 and len(seen) == 4
        assert r.energy == pytest.approx(
            kovarn.grid_energy(r.labels, unary, kovarn.TruncatedLinear(2), weight=0.7))
        assert r.energy <= min(seen) + 1e-9, method
    for method, native, potts in (("bp", True, False), ("trws", True, False),
                                  ("icm", True, False), ("bps", False, True)):
        model = loopy_model(12, 4, rng, potts)
        seen = []
        r = model.solve(method, max_iter=50, native=native, callback=stopping(seen))
        assert r.stop_reason == "callback" and r.iterations == 4, (method, r.stop_reason)
        assert r.energy == model.evaluate(r.labels)
        assert r.energy <= min(seen) + 1e-9 * abs(min(seen)), method


def test_an_exception_of_the_callback_carries_the_best_labelling(rng):
    unary = rng.random((10, 10, 4))

    def failing(step, energy, bound):
        if step == 2:
            raise LookupError("from the callback")

    with pytest.raises(LookupError, match="from the callback") as caught:
        kovarn.solve_grid(unary, method="bps", max_iter=10, callback=failing)
    partial = caught.value.result
    assert isinstance(partial, kovarn.GridResult) and partial.stop_reason == "error"
    assert partial.iterations == 2
    assert partial.energy == pytest.approx(kovarn.grid_energy(partial.labels, unary))
    model = loopy_model(5, 3, rng)
    with pytest.raises(LookupError) as caught:
        model.solve("bp", native=True, callback=failing)
    partial = caught.value.result
    assert isinstance(partial, kovarn.ModelResult) and partial.stop_reason == "error"
    assert partial.energy == model.evaluate(partial.labels)
    # A callback answering neither a truth value nor None is a TypeError, carrying it too.
    with pytest.raises(TypeError, match="callback") as caught:
        kovarn.solve_grid(unary, callback=lambda *a: "yes")
    assert caught.value.result.stop_reason == "error"


def test_time_limit_stops_within_a_step(rng):
    unary = rng.random((200, 200, 16))
    one = kovarn.solve_grid(unary, method="bps", max_iter=1, threads=1)
    limit = 0.3
    r = kovarn.solve_grid(unary, method="bps", max_iter=2**31 - 1, time_limit=limit, threads=1)
    assert r.stop_reason == "time_limit" and not r.converged
    assert limit <= r.seconds <= limit + 2 * one.seconds + 0.5
    assert r.iterations >= 1
    model = loopy_model(30, 8, rng)
    r = model.solve("bp", max_iter=10**6, native=True, time_limit=limit)
    assert r.time_limit_reached and r.stop_reason == "time_limit"
    assert r.seconds <= limit + 1.0 and r.energy == model.evaluate(r.labels)
    with pytest.raises(ValueError, match="time_limit"):
        kovarn.solve_grid(unary, time_limit=-1)


def test_message_passing_is_bit_identical_for_every_thread_count(rng):
    # 128 x 96 x 8 pixel-labels: enough work for four threads.
    unary = rng.random((96, 128, 8)) * 3
    edge_weights = (rng.random((96, 127)), rng.random((95, 128)))
    for method, pairwise in (("trws", kovarn.TruncatedLinear(3)), ("bps", "potts"),
                             ("maxprodbp", kovarn.TruncatedQuadratic(4))):
        results = [kovarn.solve_grid(unary, pairwise, edge_weights=edge_weights, method=method,
                                     max_iter=4, threads=threads) for threads in (1, 4, None)]
        for r in results[1:]:
            np.testing.assert_array_equal(r.labels, results[0].labels, err_msg=method)
            assert (r.energy, r.bound, r.iterations) == (
                results[0].energy, results[0].bound, results[0].iterations)
    with pytest.raises(TypeError, match="threads"):
        kovarn.solve_grid(unary, threads=1.5)


def test_model_solve_on_several_threads_is_bit_identical(rng):
    # 64 x 64 x 16 on the grid engine (a Potts grid fits it): work for four threads.
    model = kovarn.Model.from_grid(rng.random((64, 64, 16)), "potts", weight=0.5)
    one = model.solve("trws", max_iter=3, threads=1)
    four = model.solve("trws", max_iter=3, threads=4)
    assert "grid engine" in one.algorithm
    np.testing.assert_array_equal(one.labels, four.labels)
    assert (one.energy, one.bound) == (four.energy, four.bound)


# A child process (a crash or a hang fails the case, not the run): Ctrl-C after the third step
# raises KeyboardInterrupt carrying the best labelling seen.
INTERRUPTED = textwrap.dedent("""
    import os, signal
    import numpy as np
    import kovarn
    rng = np.random.default_rng(5)
    seen = []
    def callback(step, energy, bound):
        seen.append(energy)
        if step == 3:
            os.kill(os.getpid(), signal.SIGINT)
    {setup}
    try:
        {call}
    except KeyboardInterrupt as e:
        r = e.result
        assert r.stop_reason == "interrupt", r.stop_reason
        assert r.iterations == 3, r.iterations
        assert abs(r.energy - {energy}) <= 1e-9 * max(1.0, abs(r.energy)), r.energy
        assert r.energy <= min(seen) + 1e-9 * max(1.0, abs(min(seen))), (r.energy, seen)
        print("ok")
""")

INTERRUPTS = {
    "solve_grid": ("unary = rng.random((60, 60, 8))",
                   "kovarn.solve_grid(unary, method='bps', max_iter=10**6, callback=callback)",
                   "kovarn.grid_energy(r.labels, unary)"),
    "Model.solve": ("model = kovarn.Model([3] * 400)\n"
                    "for v in range(400):\n"
                    "    model.add_factor([v], rng.random(3))\n"
                    "    if v % 20 < 19: model.add_factor([v, v + 1], rng.random((3, 3)))\n"
                    "    if v < 380: model.add_factor([v, v + 20], rng.random((3, 3)))",
                    "model.solve('bp', max_iter=10**6, native=True, callback=callback)",
                    "model.evaluate(r.labels)"),
    "Model.solve on the grid engine": (
        "model = kovarn.Model.from_grid(rng.random((40, 40, 6)), kovarn.TruncatedLinear(2))",
        "model.solve('bps', max_iter=10**6, callback=callback)", "model.evaluate(r.labels)"),
}


@pytest.mark.parametrize("case", sorted(INTERRUPTS))
def test_ctrl_c_attaches_the_best_labelling_to_the_keyboard_interrupt(case):
    setup, call, energy = INTERRUPTS[case]
    source = INTERRUPTED.format(setup=setup, call=call, energy=energy)
    child = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stdout + child.stderr
