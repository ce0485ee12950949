"""solve_grid, grid_energy, maxflow_grid and contrast_weights against independent oracles."""

import itertools
import os
import pickle
import signal
import threading
import time

import numpy as np
import pytest

import kovarn
from oracle import METHODS, PAIRWISE, energies, optimum


def random_problem(rng, h=3, w=3, labels=3, weighted=True):
    unary = rng.integers(0, 40, size=(h, w, labels)) / 8.0
    edge_weights = None
    if weighted:
        edge_weights = (rng.integers(0, 8, size=(h, w - 1)) / 4.0,
                        rng.integers(0, 8, size=(h - 1, w)) / 4.0)
    return unary, edge_weights


@pytest.mark.parametrize("kind", PAIRWISE)
def test_every_method_against_exhaustive_search(rng, kind):
    pairwise = PAIRWISE[kind]
    for _ in range(3):
        unary, edge_weights = random_problem(rng)
        best, _ = optimum(unary, pairwise, 0.75, edge_weights)
        for method in METHODS:
            r = kovarn.solve_grid(unary, pairwise, weight=0.75, edge_weights=edge_weights,
                                  method=method, seed=3)
            assert r.method == method
            assert r.labels.shape == (3, 3) and r.labels.dtype == np.int32
            assert r.energy == pytest.approx(energies([r.labels], unary, pairwise, 0.75,
                                                      edge_weights)[0], abs=1e-9)
            assert r.energy >= best - 1e-9
            if method == "trws":
                assert r.bound is not None and r.bound <= best + 1e-9
                assert r.bound <= r.energy + 1e-9
            else:
                assert r.bound is None
            assert r.iterations >= 1 and r.seconds >= 0.0


def test_two_label_expansion_is_exact(rng):
    for _ in range(5):
        unary, edge_weights = random_problem(rng, 4, 3, 2)
        best, _ = optimum(unary, "potts", 1.5, edge_weights)
        r = kovarn.solve_grid(unary, "potts", weight=1.5, edge_weights=edge_weights,
                              method="expansion")
        assert r.energy == pytest.approx(best, abs=1e-9)


def test_grid_energy_equals_the_energy_summed_here(rng):
    for kind, pairwise in PAIRWISE.items():
        unary, edge_weights = random_problem(rng, 4, 5, 3)
        labels = rng.integers(0, 3, size=(4, 5))
        expected = energies([labels], unary, pairwise, 2.0, edge_weights)[0]
        got = kovarn.grid_energy(labels, unary, pairwise, weight=2.0, edge_weights=edge_weights)
        assert got == pytest.approx(expected, abs=1e-9), kind
        r = kovarn.solve_grid(unary, pairwise, weight=2.0, edge_weights=edge_weights)
        assert kovarn.grid_energy(r.labels, unary, pairwise, weight=2.0,
                                  edge_weights=edge_weights) == pytest.approx(r.energy, abs=1e-9)


def test_memory_order_and_dtype_do_not_change_the_result(rng):
    unary = rng.integers(0, 100, size=(6, 7, 4))
    original = unary.copy()
    expected = kovarn.solve_grid(unary.astype(np.float64), kovarn.TruncatedLinear(2), weight=9)
    variants = {
        "fortran": np.asfortranarray(unary.astype(np.float64)),
        "int64": unary,
        "uint8": unary.astype(np.uint8),
        "float32": unary.astype(np.float32),
        "reversed view": np.ascontiguousarray(unary[::-1, ::-1, ::-1].astype(np.float64))[::-1, ::-1, ::-1],
        "transposed view": np.ascontiguousarray(np.transpose(unary, (2, 0, 1)).astype(float)).transpose(1, 2, 0),
    }
    for name, u in variants.items():
        r = kovarn.solve_grid(u, kovarn.TruncatedLinear(2), weight=9)
        np.testing.assert_array_equal(r.labels, expected.labels, err_msg=name)
        assert r.energy == expected.energy, name
    np.testing.assert_array_equal(unary, original)


def test_seed_reproduces_the_moves(rng):
    unary = rng.random((16, 16, 6)) * 4
    for method in ("expansion", "swap"):
        first = kovarn.solve_grid(unary, kovarn.TruncatedQuadratic(4), method=method, seed=11)
        again = kovarn.solve_grid(unary, kovarn.TruncatedQuadratic(4), method=method, seed=11)
        np.testing.assert_array_equal(first.labels, again.labels)
        assert first.energy == again.energy


def test_init_is_the_start_of_the_local_methods(rng):
    unary, _ = random_problem(rng)
    best, labels = optimum(unary, "potts", 1.0)
    for method in ("icm", "expansion", "swap"):
        r = kovarn.solve_grid(unary, "potts", method=method, init=labels)
        np.testing.assert_array_equal(r.labels, labels)
        assert r.energy == pytest.approx(best)


def test_every_method_starts_from_each_pixels_cheapest_label(rng):
    # Two regions of labels 2 and 4 seen through noise, no pixel of label 0: from label 0
    # everywhere ICM is held back (a single change pays up to four edges), from the cheapest
    # labels it can only improve on them.
    truth = np.full((12, 10), 2)
    truth[:, 5:] = 4
    seen = truth + rng.normal(0.0, 0.6, truth.shape)
    unary = (seen[:, :, None] - np.arange(5)) ** 2
    cheapest = np.argmin(unary, axis=2)
    start = kovarn.grid_energy(cheapest, unary, weight=5.0)
    for method in METHODS:
        r = kovarn.solve_grid(unary, weight=5.0, method=method, max_iter=0)
        np.testing.assert_array_equal(r.labels, cheapest, err_msg=method)
        assert r.energy == pytest.approx(start)
    icm = kovarn.solve_grid(unary, weight=5.0, method="icm")
    assert icm.energy <= start and icm.energy == pytest.approx(
        kovarn.grid_energy(icm.labels, unary, weight=5.0))
    zero = np.zeros(truth.shape, dtype=int)
    given = kovarn.solve_grid(unary, weight=5.0, method="icm", init=zero, max_iter=0)
    np.testing.assert_array_equal(given.labels, zero)
    from_zero = kovarn.solve_grid(unary, weight=5.0, method="icm", init=zero)
    assert icm.energy < from_zero.energy


def test_callback_sees_every_step_and_stops_on_false(rng):
    unary = rng.random((8, 8, 3))
    seen = []

    def callback(step, energy, bound):
        seen.append((step, energy, bound))
        return step < 3

    r = kovarn.solve_grid(unary, method="trws", max_iter=10, callback=callback)
    assert [s for s, _, _ in seen] == [1, 2, 3]
    assert r.iterations == 3 and not r.converged
    assert all(b is not None and b <= e + 1e-9 for _, e, b in seen)
    # A callback returning None goes on.
    r = kovarn.solve_grid(unary, method="bps", max_iter=4, callback=lambda *a: None)
    assert r.iterations == 4


def test_tolerance_stops_trws(rng):
    unary = rng.random((10, 10, 4))
    loose = kovarn.solve_grid(unary, kovarn.TruncatedLinear(2), method="trws", tol=10.0)
    assert loose.converged and loose.iterations == 1
    assert kovarn.solve_grid(unary, method="bps", max_iter=7).iterations == 7


def test_ctrl_c_raises_keyboard_interrupt(rng):
    unary = rng.random((30, 30, 4))
    steps = []

    def interrupt(step, energy, bound):
        steps.append(step)
        if step == 1:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        kovarn.solve_grid(unary, method="trws", max_iter=1000, callback=interrupt)
    assert steps[0] == 1 and len(steps) <= 2


def test_ctrl_c_without_a_callback_stops_a_long_solve(rng):
    # SIGINT from another thread while the main thread is inside the optimiser.
    unary = rng.random((40, 40, 8))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            kovarn.solve_grid(unary, method="bps", max_iter=2**31 - 1)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 30


def test_result_pickles(rng):
    r = kovarn.solve_grid(rng.random((3, 4, 2)))
    back = pickle.loads(pickle.dumps(r))
    np.testing.assert_array_equal(back.labels, r.labels)
    assert (back.energy, back.bound, back.iterations, back.converged, back.method) == (
        r.energy, r.bound, r.iterations, r.converged, r.method)


def test_memory_limit_is_the_estimate():
    # A C-order float64 array is read in place except by the moves; a Fortran-order one is
    # copied, 8 bytes per pixel and label more, as is a shape given alone.
    borrowed = np.zeros((20, 10, 5))
    copied = np.asfortranarray(borrowed)
    for method in METHODS:
        need = kovarn.estimate_memory(borrowed, method)
        assert need > 20 * 10 * 5
        copy = 8 * 20 * 10 * 5
        assert kovarn.estimate_memory(copied, method) == need + (
            0 if method in ("expansion", "swap") else copy)
        assert kovarn.estimate_memory((20, 10, 5), method) == kovarn.estimate_memory(copied,
                                                                                      method)
        for unary in (borrowed, copied):
            limit = kovarn.estimate_memory(unary, method)
            with pytest.raises(MemoryError, match=str(limit)):
                kovarn.solve_grid(unary, method=method, max_memory=limit - 1)
            kovarn.solve_grid(unary, method=method, max_memory=limit)


def test_borrowed_costs_give_the_result_of_copied_ones(rng):
    unary = rng.random((9, 7, 4))
    # The same costs in layouts that are copied: Fortran order, and a view with negative strides.
    others = (np.asfortranarray(unary), np.ascontiguousarray(unary[:, ::-1])[:, ::-1])
    for method in METHODS:
        r = kovarn.solve_grid(unary, kovarn.TruncatedLinear(2.0), weight=0.3, method=method,
                              max_iter=5)
        for other in others:
            o = kovarn.solve_grid(other, kovarn.TruncatedLinear(2.0), weight=0.3, method=method,
                                  max_iter=5)
            np.testing.assert_array_equal(r.labels, o.labels)
            assert (r.energy, r.bound) == (o.energy, o.bound)


def test_maxflow_is_the_minimum_cut(rng):
    for h, w in ((1, 1), (2, 3), (3, 3)):
        source = rng.integers(-3, 9, size=(h, w)).astype(float)
        sink = rng.integers(-3, 9, size=(h, w)).astype(float)
        right = rng.integers(0, 6, size=(h, w - 1)).astype(float)
        down = rng.integers(0, 6, size=(h - 1, w)).astype(float)

        def cost(side):
            c = np.where(side, sink, source).sum()
            c += (right * (side[:, 1:] != side[:, :-1])).sum()
            return c + (down * (side[1:, :] != side[:-1, :])).sum()

        best = min(cost(np.array(bits, dtype=bool).reshape(h, w))
                   for bits in itertools.product((False, True), repeat=h * w))
        segments, flow = kovarn.maxflow_grid(source, sink, right, down)
        assert segments.dtype == np.bool_ and segments.shape == (h, w)
        assert flow == pytest.approx(best)
        assert cost(segments) == pytest.approx(best)


def test_contrast_weights():
    image = np.array([[0.0, 1.0, 1.0], [0.0, 3.0, 1.0]])
    wh, wv = kovarn.contrast_weights(image, beta=0.5)
    np.testing.assert_allclose(wh, np.exp(-0.5 * np.array([[1.0, 0.0], [9.0, 4.0]])))
    np.testing.assert_allclose(wv, np.exp(-0.5 * np.array([[0.0, 4.0, 0.0]])))
    colour = np.stack([image, 2 * image], axis=2)
    wh, wv = kovarn.contrast_weights(colour)
    squares = np.array([1.0, 0.0, 9.0, 4.0, 0.0, 4.0, 0.0]) * 5
    beta = 1.0 / (2.0 * squares.mean())
    np.testing.assert_allclose(wh, np.exp(-beta * squares[:4].reshape(2, 2)))
    np.testing.assert_allclose(wv, np.exp(-beta * squares[4:].reshape(1, 3)))
    wh, wv = kovarn.contrast_weights(np.ones((2, 2)))
    np.testing.assert_array_equal(wh, np.ones((2, 1)))


def test_module_is_documented():
    assert kovarn.__version__
    for name in kovarn.__all__:
        assert getattr(kovarn, name).__doc__, name
    for name in ("add_factor", "evaluate", "solve", "write_uai"):
        assert getattr(kovarn.Model, name).__doc__, name


@pytest.mark.parametrize("shape", [(1, 3), (3, 1)])
def test_chain_reproducer_in_every_method(shape):
    # Energies x0 (0, 10), x1 (1.5, 0), x2 (0, 0.1) with Potts: optimum 1.1 at 0 1 1.
    unary = np.array([[0.0, 10.0], [1.5, 0.0], [0.0, 0.1]]).reshape(shape + (2,))
    best, labelling = optimum(unary, "potts")
    assert best == pytest.approx(1.1) and list(labelling.ravel()) == [0, 1, 1]
    for method in METHODS:
        r = kovarn.solve_grid(unary, "potts", method=method)
        assert r.energy == pytest.approx(energies([r.labels], unary, "potts")[0], abs=1e-12)
        assert r.energy >= best - 1e-12
        if r.bound is not None:
            assert r.bound <= best + 1e-12
    r = kovarn.solve_grid(unary, "potts", method="trws")
    assert r.converged and r.energy == pytest.approx(best, abs=1e-12)


def test_max_product_refuses_sums_beyond_the_float_maximum():
    unary = np.tile([3e38, 1e38], (2, 2, 1))
    with pytest.raises(ValueError, match="float"):
        kovarn.solve_grid(unary, "potts", method="maxprodbp")
    r = kovarn.solve_grid(unary, "potts", method="trws")
    assert r.energy == pytest.approx(4e38) and list(r.labels.ravel()) == [1, 1, 1, 1]


def test_maxflow_of_a_volume_is_the_minimum_cut(rng):
    for shape, neighbours in (((2, 2, 2), 26), ((2, 3, 2), 6), ((3, 3), 8), ((1, 2, 3), 4)):
        offsets = kovarn.lattice_offsets(neighbours)
        source = rng.integers(-3, 9, size=shape).astype(float)
        sink = rng.integers(-3, 9, size=shape).astype(float)
        edges = rng.integers(0, 6, size=shape + (len(offsets),)).astype(float)
        volume = (1,) * (3 - len(shape)) + shape

        def cost(side):
            c = np.where(side, sink, source).sum()
            for index in np.ndindex(*volume):
                for k, step in enumerate(offsets):
                    other = tuple(i + s for i, s in zip(index, step))
                    if all(0 <= o < n for o, n in zip(other, volume)):
                        a = side.reshape(volume)[index] != side.reshape(volume)[other]
                        c += a * edges.reshape(volume + (len(offsets),))[index + (k,)]
            return c

        best = min(cost(np.array(bits, dtype=bool).reshape(shape))
                   for bits in itertools.product((False, True), repeat=source.size))
        segments, flow = kovarn.maxflow_grid(source, sink, edges=edges, neighbours=neighbours)
        assert segments.dtype == np.bool_ and segments.shape == shape
        assert flow == best
        assert cost(segments) == best
    # The 2-D arrays of 4 neighbours as edges give the same cut.
    source, sink = rng.integers(0, 9, size=(2, 3, 3)).astype(float)
    edges = rng.integers(0, 6, size=(3, 3, 2)).astype(float)
    segments, flow = kovarn.maxflow_grid(source, sink, edges[:, :-1, 0], edges[:-1, :, 1])
    by_edges = kovarn.maxflow_grid(source, sink, edges=edges, neighbours=4)
    np.testing.assert_array_equal(segments, by_edges[0])
    assert flow == by_edges[1]
