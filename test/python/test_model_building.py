"""Building a kovarn.Model from numpy arrays: add_factors, from_grid and reading factors back,
against energies summed here from the arrays themselves."""

import numpy as np
import pytest

import kovarn


def summed_energy(labels, variables, tables, shared):
    """The energy of labels under factors given as (F, k) variables and their tables."""
    total = 0.0
    for f, row in enumerate(variables):
        table = tables if shared else tables[f]
        total += float(table[tuple(labels[row])])
    return total


def random_rows(rng, counts, factors, order):
    """(F, k) rows of distinct variables in random order."""
    return np.array([rng.choice(len(counts), order, replace=False) for _ in range(factors)])


@pytest.mark.parametrize("order", [0, 1, 2, 3])
def test_per_factor_tables_match_add_factor_and_the_arrays(rng, order):
    counts = [2, 3, 4, 2, 3]
    rows = random_rows(rng, counts, 12, order)
    tables = [rng.normal(size=tuple(counts[v] for v in row)) for row in rows]
    one_by_one = kovarn.Model(counts)
    for row, table in zip(rows, tables):
        one_by_one.add_factor(row.tolist(), table)
    # Per-factor tables of one shape need the same label counts in every row's columns.
    by_shape = {}
    for f, table in enumerate(tables):
        by_shape.setdefault(table.shape, []).append(f)
    bulk = kovarn.Model(counts)
    order_added = []
    for shape, members in by_shape.items():
        bulk.add_factors(rows[members].reshape(len(members), order),
                         np.stack([tables[f] for f in members]))
        order_added += members
    assert len(bulk) == len(one_by_one) == len(rows)
    for position, f in enumerate(order_added):
        assert bulk.scope(position).tolist() == sorted(rows[f].tolist())
        np.testing.assert_array_equal(bulk.table(position), one_by_one.table(f))
    for _ in range(20):
        labels = np.array([rng.integers(n) for n in counts])
        expected = sum(float(tables[f][tuple(labels[rows[f]])]) for f in range(len(rows)))
        assert bulk.evaluate(labels) == pytest.approx(expected, abs=1e-12)
        assert one_by_one.evaluate(labels) == pytest.approx(expected, abs=1e-12)


def test_a_shared_table_serves_every_row_order(rng):
    counts = [3] * 6
    rows = random_rows(rng, counts, 40, 3)
    table = rng.normal(size=(3, 3, 3))
    model = kovarn.Model(counts)
    model.add_factors(rows, table)
    integer = kovarn.Model(counts)
    integer.add_factors(rows[:, :2], np.arange(9).reshape(3, 3))
    for f, row in enumerate(rows):
        # Read back over the sorted scope: the shared table transposed to it.
        np.testing.assert_array_equal(model.table(f), np.transpose(table, np.argsort(row)))
    for _ in range(20):
        labels = rng.integers(3, size=6)
        assert model.evaluate(labels) == pytest.approx(
            summed_energy(labels, rows, table, True), abs=1e-12)
        assert integer.evaluate(labels) == summed_energy(labels, rows[:, :2],
                                                         np.arange(9).reshape(3, 3), True)


def test_constant_factors_and_no_factors():
    model = kovarn.Model([2, 2])
    model.add_factors(np.zeros((3, 0), dtype=int), np.array([1.0, 2.0, 4.5]))
    model.add_factors(np.zeros((2, 0), dtype=int), 0.25)
    model.add_factors(np.zeros((0, 2), dtype=int), np.zeros((2, 2)))
    assert len(model) == 5
    assert model.scope(0).tolist() == [] and model.table(2) == 4.5
    assert model.evaluate([1, 0]) == 8.0


M = "m = kovarn.Model([2, 2, 3]); "
# (statement, exception, words its message must hold)
ERRORS = {
    "variables of one dimension": ("m.add_factors([0, 1], np.zeros((2, 2)))", ValueError,
                                   ["variables", "(F, k)"]),
    "variables of floats": ("m.add_factors([[0.0, 1.0]], np.zeros((2, 2)))", TypeError,
                            ["variables", "integer"]),
    "variable out of range": ("m.add_factors([[0, 1], [1, 3]], np.zeros((2, 2)))", ValueError,
                              ["factor 1", "variable 3"]),
    "negative variable": ("m.add_factors([[0, 1], [0, 1], [-1, 0]], np.zeros((2, 2)))",
                          ValueError, ["factor 2", "variable -1"]),
    "variable twice": ("m.add_factors([[0, 1], [1, 1]], np.zeros((2, 2)))", ValueError,
                       ["factor 1", "twice"]),
    "shared table of the wrong shape": ("m.add_factors([[0, 1], [1, 2]], np.zeros((2, 2)))",
                                        ValueError, ["factor 1", "(2, 3)", "(2, 2)"]),
    "tables of the wrong count": ("m.add_factors([[0, 1], [1, 0]], np.zeros((3, 2, 2)))",
                                  ValueError, ["2 tables", "(3, 2, 2)"]),
    "tables of the wrong dimensions": ("m.add_factors([[0, 1]], np.zeros((1, 2, 2, 2)))",
                                       ValueError, ["tables", "2 dimensions"]),
    "per-factor table of the wrong shape": (
        "m.add_factors([[0, 1], [0, 2]], np.zeros((2, 2, 2)))", ValueError,
        ["factor 1", "(2, 3)"]),
    "NaN in one table": (
        "t = np.zeros((3, 2, 2)); t[2, 1, 0] = np.nan; m.add_factors([[0, 1]] * 3, t)",
        ValueError, ["factor 2", "finite"]),
    "infinite shared table": ("m.add_factors([[0, 1]] * 3, [[0, np.inf], [0, 0]])", ValueError,
                              ["tables", "finite"]),
    "table of strings": ("m.add_factors([[0]], np.array(['a', 'b']))", TypeError, ["tables"]),
    "add_factor's own message": ("m.add_factor([1, 2], np.zeros((2, 2)))", ValueError,
                                 ["table", "(2, 3)"]),
}


@pytest.mark.parametrize("name", ERRORS)
def test_refusals_name_the_factor_and_add_nothing(name):
    statement, error, words = ERRORS[name]
    scope = {"kovarn": kovarn, "np": np}
    exec(M + "m.add_factor([0], [1.0, 2.0])", scope)
    with pytest.raises(error) as caught:
        exec(statement, scope)
    for word in words:
        assert word in str(caught.value)
    assert len(scope["m"]) == 1


def test_reading_factors_back():
    model = kovarn.Model([2, 3])
    model.add_factor([1, 0], np.arange(6.0).reshape(3, 2))
    assert model.scope(-1).tolist() == [0, 1]
    np.testing.assert_array_equal(model.table(0), np.arange(6.0).reshape(3, 2).T)
    model.table(0)[0, 0] = 99.0  # a copy
    assert model.evaluate([0, 0]) == 0.0
    for bad in (1, -2):
        with pytest.raises(IndexError, match="factor"):
            model.table(bad)
    with pytest.raises(TypeError, match="factor"):
        model.scope(0.0)
    assert repr(model) == "<kovarn.Model: 2 variables, 1 factors, largest order 2, 2 to 3 labels>"


PAIRWISE = {
    "potts": ("potts", {}),
    "weighted potts": ("potts", {"weight": 2.5}),
    "linear": (kovarn.TruncatedLinear(2.0), {"weight": 0.5}),
    "linear without truncation": (kovarn.TruncatedLinear(float("inf")), {}),
    "quadratic": (kovarn.TruncatedQuadratic(3.0), {}),
    "table": (np.array([[0.0, 1.0, 3.0], [1.0, 0.5, 2.0], [3.0, 2.0, 0.0]]), {"weight": 1.5}),
    "edge weights": ("potts", "edges"),
    "edge weights and a table": (kovarn.TruncatedLinear(1.5), "edges"),
}


@pytest.mark.parametrize("shape", [(3, 4), (1, 5), (4, 1), (1, 1)])
@pytest.mark.parametrize("name", PAIRWISE)
def test_from_grid_gives_grid_energy(rng, name, shape):
    pairwise, options = PAIRWISE[name]
    height, width = shape
    unary = rng.normal(size=(height, width, 3))
    if options == "edges":
        # Repeated weights share a table, distinct ones each get their own.
        options = {"edge_weights": (rng.choice([0.0, 0.5, 2.0], size=(height, width - 1)),
                                    rng.uniform(size=(height - 1, width))), "weight": 3.0}
    model = kovarn.Model.from_grid(unary, pairwise, **options)
    edges = height * (width - 1) + (height - 1) * width
    assert len(model) == height * width + edges
    if edges:
        assert model.scope(height * width).tolist() == ([0, 1] if width > 1 else [0, width])
    for _ in range(10):
        labels = rng.integers(3, size=shape)
        assert model.evaluate(labels.ravel()) == pytest.approx(
            kovarn.grid_energy(labels, unary, pairwise, **options), rel=1e-12, abs=1e-12)


def test_from_grid_refuses_what_grid_energy_refuses():
    unary = np.zeros((2, 2, 2))
    for args, error in (((np.zeros((2, 2)),), ValueError),
                        ((unary, kovarn.TruncatedLinear(-1.0)), ValueError),
                        ((unary, np.array([[0.0, 1.0], [2.0, 0.0]])), ValueError),
                        ((np.full((2, 2, 2), np.nan),), ValueError)):
        with pytest.raises(error):
            kovarn.Model.from_grid(*args)
    with pytest.raises(ValueError, match="edge_weights"):
        kovarn.Model.from_grid(unary, edge_weights=(-np.ones((2, 1)), np.ones((1, 2))))
    with pytest.raises(ValueError, match="overflows"):
        kovarn.Model.from_grid(unary, weight=1e300, edge_weights=(np.full((2, 1), 1e300),
                                                                  np.ones((1, 2))))
