"""kovarn.Model: table orientation, evaluation and solving against hand-computed answers and
exhaustive search."""

import itertools
import os
import stat
import subprocess
import sys

import numpy as np
import pytest

import kovarn
from oracle import optimum

MODEL_METHODS = ["trws", "bp", "icm", "expansion", "swap", "bruteforce"]


def enumerate_model(model):
    """The least energy of a small model, every labelling evaluated by the model in double."""
    counts = model.numbers_of_labels
    return min(model.evaluate(list(x)) for x in itertools.product(*(range(n) for n in counts)))


def square(unary, pair):
    model = kovarn.Model([2] * 4)
    for v in range(4):
        model.add_factor([v], unary)
    for e in ((0, 1), (0, 2), (1, 3), (2, 3)):
        model.add_factor(list(e), np.asarray(pair).reshape(2, 2))
    return model


def chain():
    model = kovarn.Model([2] * 3)
    for v, unary in enumerate(([0.0, 10.0], [1.5, 0.0], [0.0, 0.1])):
        model.add_factor([v], unary)
    for v in range(2):
        model.add_factor([v, v + 1], 1.0 - np.eye(2))
    return model


# The bridge's reproducers: a chain, a table within 0.009 of Potts, costs beyond the float
# maximum (whose largest values sum to 1.2e39).
REPRODUCERS = {
    "chain": (chain, 1.1),
    "near potts": (lambda: square([0.0, 0.005], [1000.0, 1001.0, 1001.0, 999.991]), 3999.984),
    "float max": (lambda: square([3e38, 1e38], [0.0, 1.0, 1.0, 0.0]), 4e38),
}


@pytest.mark.parametrize("name", REPRODUCERS)
def test_reproducers_hold_their_claims_in_every_method(name):
    make, best = REPRODUCERS[name]
    model = make()
    assert enumerate_model(model) == pytest.approx(best, rel=1e-12)
    slack = 1e-12 * best
    for method in kovarn.Model.methods:
        for native in (False, True):
            try:
                r = model.solve(method, native=native)
            except ValueError:
                continue
            assert r.energy == model.evaluate(r.labels), (method, native)
            assert r.energy >= best - slack
            if r.bound is not None:
                assert r.bound <= best + slack, (method, native, r.algorithm)
            if r.optimum:
                assert r.energy == pytest.approx(best, rel=1e-12), (method, native)
    r = model.solve("trws")
    assert "grid engine" in r.algorithm and r.optimum
    assert r.energy == pytest.approx(best, rel=1e-12)
    if name == "float max":
        with pytest.raises(ValueError, match="1.2e\\+39"):
            model.solve("maxprodbp")


def test_methods_come_from_the_compiled_table():
    assert set(MODEL_METHODS) <= set(kovarn.Model.methods)
    assert {"auto", "bps", "maxprodbp"} <= set(kovarn.Model.methods)
    assert len(set(kovarn.Model.methods)) == len(kovarn.Model.methods)


def test_evaluate_follows_the_listed_variable_order():
    # Axis 0 belongs to the first listed variable: t[a, b] with a the label of 0, b that of 1.
    t = np.array([[4.0, 1.0, 3.0], [2.0, 5.0, 0.5]])
    forward = kovarn.Model([2, 3])
    forward.add_factor([0, 1], t)
    backward = kovarn.Model([2, 3])
    backward.add_factor([1, 0], t.T)
    for model in (forward, backward):
        assert model.evaluate([0, 1]) == 1.0
        assert model.evaluate([1, 0]) == 2.0
        assert model.evaluate([1, 2]) == 0.5
        r = model.solve("bruteforce")
        np.testing.assert_array_equal(r.labels, [1, 2])
        # An exhaustive search proves its labelling optimal: the bound is its energy.
        assert r.energy == 0.5 and r.bound == 0.5 and r.optimum


@pytest.mark.parametrize("method", MODEL_METHODS)
def test_asymmetric_pair_on_a_one_by_two_grid(method):
    # The least entry lies off the diagonal at (0, 1); its mirror (1, 0) costs 6.
    t = np.array([[5.0, 0.0, 4.0], [6.0, 7.0, 2.0], [3.0, 9.0, 8.0]])
    for variables, table in (([0, 1], t), ([1, 0], t.T)):
        model = kovarn.Model([3, 3])
        model.add_factor([0], [0.0, 0.0, 0.0])
        model.add_factor([1], [0.0, 0.0, 0.0])
        model.add_factor(variables, table)
        r = model.solve(method)
        assert r.energy == model.evaluate(r.labels)
        if method == "icm":
            # From (0, 0) variable 0 takes the best of column 0, label 2 (3); then variable 1
            # the best of row 2, label 0; (2, 0) is a local minimum.
            np.testing.assert_array_equal(r.labels, [2, 0], err_msg=str(variables))
            assert r.energy == 3.0
            continue
        if method in ("expansion", "swap"):
            # The table is not metric: each move is solved exactly, and both (0, 1) and ICM's
            # (2, 0) are minima of every expansion and swap move; which one is reached depends
            # on the label order.
            assert [list(r.labels), r.energy] in ([[0, 1], 0.0], [[2, 0], 3.0]), variables
            continue
        np.testing.assert_array_equal(r.labels, [0, 1], err_msg=str(variables))
        assert r.energy == 0.0
        if method == "trws":
            assert r.bound <= r.energy


def test_grid_model_against_exhaustive_search(rng):
    h, w, labels = 3, 3, 3
    unary = rng.integers(0, 16, size=(h, w, labels)) / 4.0
    potts = 1.25 * (1 - np.eye(labels))
    model = kovarn.Model([labels] * (h * w))
    for y in range(h):
        for x in range(w):
            p = x + w * y
            model.add_factor([p], unary[y, x])
            if x + 1 < w:
                model.add_factor([p + 1, p], potts)
            if y + 1 < h:
                model.add_factor([p, p + w], potts)
    best, labelling = optimum(unary, "potts", 1.25)
    assert model.evaluate(labelling.ravel()) == pytest.approx(best)
    assert model.solve("bruteforce").energy == pytest.approx(best)
    for method in MODEL_METHODS:
        r = model.solve(method)
        assert r.energy == pytest.approx(model.evaluate(r.labels))
        assert r.energy >= best - 1e-6
        grid = kovarn.grid_energy(r.labels.reshape(h, w), unary, "potts", weight=1.25)
        assert grid == pytest.approx(r.energy)


def test_uai_files_round_trip(tmp_path):
    path = tmp_path / "pair.uai"
    # Scope (0, 1), table listed with the last variable fastest: p(a, b) = values[3 * a + b].
    path.write_text("MARKOV\n2\n2 3\n1\n2 0 1\n6\n 1 2 3 4 5 6\n")
    model = kovarn.read_uai(path)
    assert model.numbers_of_labels == [2, 3]
    for a in range(2):
        for b in range(3):
            assert model.evaluate([a, b]) == pytest.approx(-np.log(3 * a + b + 1), abs=1e-6)
    t = np.array([[5.0, 0.0, 4.0], [6.0, 7.0, 2.0]])
    original = kovarn.Model([2, 3])
    original.add_factor([1, 0], t.T)
    original.add_factor([0], [0.5, -1.0])
    for name in ("copy.uai", "copy.LG"):
        original.write_uai(tmp_path / name)
        back = kovarn.read_uai(str(tmp_path / name))
        assert back.numbers_of_labels == [2, 3]
        for a in range(2):
            for b in range(3):
                assert back.evaluate([a, b]) == pytest.approx(original.evaluate([a, b]), abs=1e-5)
        # t[0, 1] + 0.5 = 0.5 is the least energy.
        np.testing.assert_array_equal(back.solve("bruteforce").labels, [0, 1])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy.LG", "copy.uai", "pair.uai"]


def test_write_uai_keeps_modes_links_and_fifos(tmp_path):
    model = kovarn.Model([2])
    model.add_factor([0], [0.0, 1.0])
    # A new file gets 0666 less the umask, set in a child so that this process keeps its own.
    child = subprocess.run(
        [sys.executable, "-c", "import os, kovarn; os.umask(0o027); "
         f"kovarn.Model([2]).write_uai({str(tmp_path / 'new.uai')!r})"],
        env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kovarn.__file__))),
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert (tmp_path / "new.uai").stat().st_mode & 0o777 == 0o640
    # An existing file keeps its mode; a link keeps pointing at the file it wrote.
    (tmp_path / "old.uai").write_text("old")
    (tmp_path / "old.uai").chmod(0o604)
    (tmp_path / "link.uai").symlink_to("old.uai")
    model.write_uai(tmp_path / "link.uai")
    assert (tmp_path / "link.uai").is_symlink()
    assert (tmp_path / "old.uai").stat().st_mode & 0o777 == 0o604
    assert kovarn.read_uai(tmp_path / "old.uai").evaluate([1]) == pytest.approx(1.0, abs=1e-6)
    # A FIFO is written in place, to a reader in a child process with a time limit.
    fifo = tmp_path / "pipe.uai"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["timeout", "20", "cat", str(fifo)], stdout=subprocess.PIPE)
    model.write_uai(fifo)
    text = reader.communicate(timeout=30)[0].decode()
    assert text.startswith("MARKOV") and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "link.uai", "new.uai", "old.uai", "pipe.uai"]


def test_roof_duality_methods_on_a_frustrated_cycle(rng):
    # Five binary variables on an odd cycle, every pair preferring different labels: not
    # submodular. exact proves the enumerated optimum; qpbo and fusion never go below it.
    model = kovarn.Model([2] * 5)
    for v in range(5):
        model.add_factor([v], rng.uniform(-0.5, 0.5, size=2))
        model.add_factor([v, (v + 1) % 5], np.array([[1.0, 0.0], [0.0, 1.0]]))
    best = model.solve("bruteforce").energy
    exact = model.solve("exact")
    assert exact.optimum and exact.energy == pytest.approx(best, rel=1e-12)
    for method in ("qpbo", "fusion"):
        r = model.solve(method)
        assert r.energy == model.evaluate(r.labels)
        assert r.energy >= best - 1e-12
    with pytest.raises(ValueError, match="qpbo"):
        kovarn.Model([3, 3]).solve("qpbo")


def test_len_repr_and_public_names():
    model = kovarn.Model([2, 3, 3])
    model.add_factor([0], np.zeros(2))
    model.add_factor([1, 2], np.ones((3, 3)))
    assert len(model) == 2
    assert repr(model) == "<kovarn.Model: 3 variables, 2 factors, largest order 2, 2 to 3 labels>"
    names = dir(kovarn)
    assert "Model" in names and "solve_grid" in names and "batch" in names
    assert not {"np", "os", "numbers", "dataclass"} & set(names)
