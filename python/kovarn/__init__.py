"""Discrete energy minimisation on pixel grids and factor graphs, on numpy arrays.

``solve_grid`` minimises a grid energy given as an (H, W, L) cost array with one call;
``kovarn.batch.solve_many`` solves many such problems on all cores or on a dask cluster.
``Model`` holds any factor graph. Pixel (y, x) is variable ``x + W * y``.
"""

from dataclasses import dataclass
import numbers
import os
import textwrap

import numpy as np

from . import _kovarn

__version__ = "0.1.0"

__all__ = [
    "GridResult",
    "Model",
    "ModelResult",
    "TruncatedLinear",
    "TruncatedQuadratic",
    "check_grid",
    "contrast_weights",
    "estimate_memory",
    "grid_energy",
    "lattice_offsets",
    "maxflow_grid",
    "read_uai",
    "solve_grid",
]

# The method lists of the compiled method tables, shared with the command-line solver.
_GRID_METHODS = tuple(_kovarn.grid_methods())
_MODEL_METHODS = tuple(name for name, _ in _kovarn.model_methods())


@dataclass(frozen=True)
class TruncatedLinear:
    """Pairwise cost min(|a - b|, truncation); ``float('inf')`` for no truncation."""

    truncation: float


@dataclass(frozen=True)
class TruncatedQuadratic:
    """Pairwise cost min((a - b)**2, truncation); ``float('inf')`` for no truncation."""

    truncation: float


@dataclass(eq=False)
class GridResult:
    """Result of ``solve_grid``.

    ``labels``: (H, W) int32, the labelling of least energy seen; ``energy``: its energy;
    ``bound``: a lower bound of the optimum (TRW-S) or None; ``iterations``: steps made;
    ``converged``: the method's own stopping rule fired; ``seconds``: wall-clock time;
    ``method``: the method's name; ``stop_reason``: why it ended, one of "converged",
    "max_iter", "time_limit", "callback" (it answered False), "interrupt" (Ctrl-C: the result
    attached to the KeyboardInterrupt) or "error" (the callback raised: attached likewise).
    """

    labels: np.ndarray
    energy: float
    bound: object
    iterations: int
    converged: bool
    seconds: float
    method: str
    stop_reason: str = "max_iter"


@dataclass(eq=False)
class ModelResult:
    """Result of ``Model.solve``.

    ``labels``: one per variable, the labelling of least energy seen; ``energy``: its energy,
    summed in double on the model; ``bound``: a lower bound of the optimum or None;
    ``optimum``: the labelling is proven optimal; ``iterations``: steps made; ``algorithm``:
    what ran (for instance "trws (grid engine, Potts)"); ``time_limit_reached``: the time limit
    stopped the solve; ``converged``: the method's own rule ended it (or the gap, or a proof of
    optimality); ``seconds``: wall-clock time; ``proven``: the share of variables proven to take
    their label in an optimum, for the methods that prove any ("qpbo", "exact"), else None;
    ``stop_reason``: as ``GridResult.stop_reason``.
    """

    labels: np.ndarray
    energy: float
    bound: object
    optimum: bool = False
    iterations: int = 0
    algorithm: str = ""
    time_limit_reached: bool = False
    converged: bool = False
    seconds: float = 0.0
    proven: object = None
    stop_reason: str = "max_iter"


def _real_array(value, name, ndim=None):
    """``value`` as an ndarray of a real or integer dtype, unchanged; TypeError/ValueError."""
    array = np.asarray(value)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected a real or integer array, got dtype {array.dtype}")
    if ndim is not None and array.ndim != ndim:
        raise ValueError(f"{name}: expected {ndim} dimensions, got shape {array.shape}")
    return array


def _unary_array(unary):
    """(H, W, L) float64 with strides in whole elements: the caller's array when it already is."""
    array = _real_array(unary, "unary", 3)
    if array.dtype != np.float64 or any(s % 8 for s in array.strides):
        array = array.astype(np.float64)
    for axis, what in ((0, "rows"), (1, "columns")):
        if array.shape[axis] < 1:
            raise ValueError(f"unary: expected at least 1 of {what}, got shape {array.shape}")
    if array.shape[2] < 1:
        raise ValueError(f"unary: expected at least 1 label, got shape {array.shape}")
    return array


def _pairwise(pairwise, labels):
    """(kind, truncation, table) of a pairwise argument for ``labels`` labels."""
    if isinstance(pairwise, str):
        if pairwise == "potts":
            return "potts", 0.0, None
        raise ValueError(f'pairwise: unknown kind "{pairwise}"; expected "potts", '
                         "kovarn.TruncatedLinear, kovarn.TruncatedQuadratic or an (L, L) array")
    if isinstance(pairwise, (TruncatedLinear, TruncatedQuadratic)):
        kind = "linear" if isinstance(pairwise, TruncatedLinear) else "quadratic"
        if not isinstance(pairwise.truncation, numbers.Real):
            raise TypeError("pairwise: the truncation must be a real number")
        return kind, float(pairwise.truncation), None
    table = _real_array(pairwise, "pairwise", 2)
    if table.shape != (labels, labels):
        raise ValueError(f"pairwise: expected an ({labels}, {labels}) table, got {table.shape}")
    table = table.astype(np.float64)
    if np.all(np.isfinite(table)) and not np.array_equal(table, table.T):
        raise ValueError("pairwise: the table is not symmetric; an asymmetric pairwise term "
                         "needs a general factor graph: use kovarn.Model")
    return "table", 0.0, table


def _edge_weights(edge_weights, height, width):
    """(wh, wv) as float64 arrays of shapes (H, W-1) and (H-1, W), or (None, None)."""
    if edge_weights is None:
        return None, None
    try:
        wh, wv = edge_weights
    except (TypeError, ValueError):
        raise ValueError("edge_weights: expected a pair (wh, wv)") from None
    wh = _real_array(wh, "edge_weights", 2)
    wv = _real_array(wv, "edge_weights", 2)
    if wh.shape != (height, width - 1) or wv.shape != (height - 1, width):
        raise ValueError(f"edge_weights: expected shapes {(height, width - 1)} and "
                         f"{(height - 1, width)}, got {wh.shape} and {wv.shape}")
    return wh.astype(np.float64), wv.astype(np.float64)


def _weight(weight):
    if not isinstance(weight, numbers.Real):
        raise TypeError(f"weight: expected a real number, got {type(weight).__name__}")
    return float(weight)


# The largest count the compiled module takes (a size_t).
_SIZE_MAX = 2**64 - 1


def _count(value, name, low=0, high=None):
    """An integer argument in [low, high]; TypeError or ValueError naming it."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    value = int(value)
    if value < low or (high is not None and value > high):
        bounds = f"[{low}, {high}]" if high is not None else f">= {low}"
        raise ValueError(f"{name}: expected an integer {bounds}, got {value}")
    return value


def _labelling(value, name, height, width, labels):
    """An (H, W) integer labelling in [0, L) as int32; TypeError or ValueError naming it."""
    lab = np.asarray(value)
    if lab.dtype.kind not in "iu":
        raise TypeError(f"{name}: expected an integer array, got dtype {lab.dtype}")
    if lab.shape != (height, width):
        raise ValueError(f"{name}: expected shape {(height, width)}, got {lab.shape}")
    if lab.size and (lab.min() < 0 or lab.max() >= labels):
        raise ValueError(f"{name}: labels must lie in [0, {labels}), got {lab.min()} .. {lab.max()}")
    return lab.astype(np.int32)


def _non_negative(value, name):
    """None, or a finite real number >= 0 as a float; ValueError naming it."""
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Real)
                              or not value >= 0 or not np.isfinite(value)):
        raise ValueError(f"{name}: expected a finite number >= 0 or None, got {value!r}")
    return None if value is None else float(value)


def _threads(threads):
    """The thread count of the compiled solves: None (every core this process may use) is 0."""
    return 0 if threads is None else _count(threads, "threads", 0, 4096)


def _keeping_best(solve, result_of):
    """result_of(solve()). Ctrl-C or an exception of the callback stops the compiled solve, which
    attaches its best labelling so far to the exception: it becomes the exception's ``result``."""
    try:
        return result_of(solve())
    except BaseException as e:
        partial = getattr(e, "_kovarn_result", None)
        if isinstance(partial, dict):
            del e._kovarn_result
            e.result = result_of(partial)
        raise


def _method(method, known):
    if method not in known:
        raise ValueError(f'method: unknown method "{method}"; expected one of {", ".join(known)}')
    return method


def _grid_arguments(unary, pairwise="potts", weight=1.0, edge_weights=None, method="trws",
                    max_iter=100, tol=0.0, init=None, seed=0, time_limit=None, threads=None):
    """The checked arguments of the compiled solve_grid up to init, and the seed, time limit and
    thread count."""
    u = _unary_array(unary)
    height, width, labels = u.shape
    kind, truncation, table = _pairwise(pairwise, labels)
    wh, wv = _edge_weights(edge_weights, height, width)
    _method(method, _GRID_METHODS)
    max_iter = _count(max_iter, "max_iter", 0, 2**31 - 1)
    seed = _count(seed, "seed", 0, 2**32 - 1)
    if not isinstance(tol, numbers.Real):
        raise TypeError(f"tol: expected a real number, got {type(tol).__name__}")
    init_labels = None if init is None else _labelling(init, "init", height, width, labels)
    return (u, kind, truncation, table, _weight(weight), wh, wv, method, max_iter, float(tol),
            init_labels), (seed, _non_negative(time_limit, "time_limit"), _threads(threads))


def check_grid(unary, pairwise="potts", *, weight=1.0, edge_weights=None, method="trws",
               max_iter=100, tol=0.0, init=None, seed=0, time_limit=None, threads=None):
    """Raises what ``solve_grid`` with these arguments would raise before solving.

    The memory check is left out: it belongs to the process that solves.
    """
    head, (seed, time_limit, threads) = _grid_arguments(
        unary, pairwise, weight, edge_weights, method, max_iter, tol, init, seed, time_limit,
        threads)
    _kovarn.check_grid(*head, seed, time_limit, threads)


def solve_grid(unary, pairwise="potts", *, weight=1.0, edge_weights=None, method="trws",
               max_iter=100, tol=0.0, init=None, callback=None, seed=0, max_memory=None,
               time_limit=None, threads=None):
    """Minimises a grid energy and returns a ``GridResult``.

    The energy of a labelling l is sum over pixels of unary[y, x, l(y, x)] plus, over every pair
    of 4-neighbours, weight * w * pairwise(l1, l2), with w the edge's weight (1 without
    ``edge_weights``).

    unary: (H, W, L) array of any real or integer dtype and memory order (read, never modified).
    pairwise: "potts", ``TruncatedLinear(t)``, ``TruncatedQuadratic(t)`` or a symmetric (L, L)
        array.
    weight: factor of every pairwise term.
    edge_weights: (wh, wv), wh (H, W-1) for (y, x)-(y, x+1), wv (H-1, W) for (y, x)-(y+1, x),
        finite and >= 0.
    method: "trws", "bps", "maxprodbp", "icm", "expansion" or "swap".
    max_iter: most steps (iterations, sweeps, or move sweeps over the labels).
    tol: TRW-S stops once (energy - bound) <= tol * max(|energy|, 1).
    init: (H, W) starting labelling in [0, L); default: each pixel's cheapest label (the lowest
        on a tie). icm, expansion and swap move from the start; trws, bps and maxprodbp compute
        their labelling from their messages at every step, the start counting only as the first
        candidate for the best labelling. Every method's result is never worse than its start.
    callback: ``callback(step, energy, bound)`` after every step, with the GIL held; returning
        False stops the solve, which returns its best labelling so far (``stop_reason``
        "callback").
    seed: fixes the label order of expansion and swap (0 <= seed < 2**32).
    max_memory: bytes the solve may allocate (default: the memory available to the process).
    time_limit: seconds; the solve ends after the step that passes it (a step is never cut).
    threads: threads of trws, bps and maxprodbp (default None: every core this process may
        use); the result is bit-identical for every count. The other methods use one.

    Raises ValueError naming the argument for wrong shapes, NaN or infinite costs, negative
    weights an optimiser cannot take, labels out of range and unknown methods; MemoryError,
    before anything is built, when ``estimate_memory`` exceeds the limit. Ctrl-C raises
    KeyboardInterrupt after the current step, with the best labelling so far as its ``result``
    (a ``GridResult``); an exception raised by the callback carries it likewise. The GIL is
    released while the optimiser runs.
    """
    head, (seed, time_limit, threads) = _grid_arguments(
        unary, pairwise, weight, edge_weights, method, max_iter, tol, init, seed, time_limit,
        threads)
    if max_memory is not None:
        max_memory = _count(max_memory, "max_memory", 0, _SIZE_MAX)
    if callback is not None and not callable(callback):
        raise TypeError("callback: expected a callable or None")
    # Checked before the costs are copied, the copy (when there is one) included.
    need = estimate_memory(head[0], method)
    limit = _kovarn.available_memory() if max_memory is None else max_memory
    if need > limit:
        copy = "" if _borrowed(head[0], method) else " with the copy of the costs"
        raise MemoryError(f"solve_grid: {method} on {head[0].shape} needs about {need} bytes"
                          f"{copy}, more than the {limit} bytes allowed")
    return _keeping_best(
        lambda: _kovarn.solve_grid(*head, callback, seed, max_memory, time_limit, threads),
        lambda out: GridResult(**out))


def grid_energy(labels, unary, pairwise="potts", *, weight=1.0, edge_weights=None):
    """Energy of an (H, W) labelling under the energy ``solve_grid`` minimises (same arguments)."""
    u = _unary_array(unary)
    height, width, count = u.shape
    kind, truncation, table = _pairwise(pairwise, count)
    wh, wv = _edge_weights(edge_weights, height, width)
    lab = _labelling(labels, "labels", height, width, count)
    return _kovarn.grid_energy(lab, u, kind, truncation, table,
                               _weight(weight), wh, wv)


def lattice_offsets(neighbours):
    """The forward neighbours of a pixel for ``neighbours`` 4, 8, 6 or 26, as (dz, dy, dx).

    The order of ``edges[..., k]`` in ``maxflow_grid``; the other neighbours are their opposites.
    4 and 8 join the pixels of one plane only. ValueError for any other count.
    """
    offsets = _kovarn.lattice_offsets(_count(neighbours, "neighbours", 0, 26))
    if not offsets:
        raise ValueError(f"neighbours: expected 4, 8, 6 or 26, got {neighbours}")
    return offsets


def maxflow_grid(source, sink, right=None, down=None, *, edges=None, neighbours=None,
                 max_memory=None):
    """Binary segmentation by one minimum s-t cut; returns ``(segments, flow)``.

    source, sink: (H, W) terminal capacities (finite; a negative one moves to the other
    terminal). right: (H, W-1) capacities of (y, x)-(y, x+1); down: (H-1, W) of (y, x)-(y+1, x);
    both finite, >= 0 and used in both directions. A volume, or more neighbours: source and sink
    of shape (D, H, W) (or (H, W)), no right and down, but ``edges`` of shape
    ``source.shape + (neighbours // 2,)``: ``edges[..., k]`` joins a pixel and its neighbour at
    the k-th offset of ``lattice_offsets(neighbours)`` (entries whose neighbour lies outside are
    not used). ``segments`` is a bool array of source's shape, True on the source side (what the
    source reaches in the final residual network); ``flow`` is the maximum flow, the capacity of
    the cut.
    """
    if max_memory is not None:
        max_memory = _count(max_memory, "max_memory", 0, _SIZE_MAX)
    if edges is not None:
        if right is not None or down is not None:
            raise ValueError("edges: give right and down, or edges, not both")
        per = len(lattice_offsets(neighbours))
        s = _real_array(source, "source")
        if s.ndim not in (2, 3):
            raise ValueError(f"source: expected 2 or 3 dimensions, got shape {s.shape}")
        arrays = []
        for value, name, shape in ((source, "source", s.shape), (sink, "sink", s.shape),
                                   (edges, "edges", s.shape + (per,))):
            a = _real_array(value, name)
            if a.shape != shape:
                raise ValueError(f"{name}: expected shape {shape}, got {a.shape}")
            depth = s.shape[0] if s.ndim == 3 else 1
            arrays.append(a.astype(np.float64).reshape((depth,) + s.shape[-2:] + shape[s.ndim:]))
        segments, flow = _kovarn.maxflow_volume(*arrays, neighbours, max_memory)
        return segments.reshape(s.shape), flow
    if right is None or down is None:
        raise ValueError("right, down: give both, or edges")
    s = _real_array(source, "source", 2)
    height, width = s.shape
    arrays = []
    for value, name, shape in ((source, "source", (height, width)), (sink, "sink", (height, width)),
                               (right, "right", (height, width - 1)),
                               (down, "down", (height - 1, width))):
        a = _real_array(value, name, 2)
        if a.shape != shape:
            raise ValueError(f"{name}: expected shape {shape}, got {a.shape}")
        arrays.append(a.astype(np.float64))
    return _kovarn.maxflow_grid(*arrays, max_memory)


def _borrowed(array, method):
    """Whether the compiled solve reads this (H, W, L) cost array in place rather than copying it:
    float64 in C order, for every method but the moves."""
    return (isinstance(array, np.ndarray) and array.dtype == np.float64
            and array.flags.c_contiguous and method not in ("expansion", "swap"))


def estimate_memory(shape, method):
    """Bytes ``solve_grid`` allocates for an (H, W, L) problem with ``method``, an upper estimate.

    ``shape`` is the cost array itself or its shape. Every method but expansion and swap reads a
    float64 array in C order (as numpy makes it by default) in place, so it must not be changed
    while ``solve_grid`` runs; any other array, those two methods, and a shape given alone add a
    float64 copy of the costs (8 bytes per pixel and label). ``solve_grid`` raises MemoryError
    before it allocates anything when this exceeds ``max_memory`` or the memory available to the
    process.
    """
    copied = not _borrowed(shape, method)
    if isinstance(shape, np.ndarray):
        shape = shape.shape
    try:
        height, width, labels = (_count(n, "shape", 1, _SIZE_MAX) for n in shape)
    except TypeError:
        raise TypeError("shape: expected (H, W, L) integers") from None
    except ValueError as e:
        if "shape:" in str(e):
            raise
        raise ValueError("shape: expected (H, W, L)") from None
    _method(method, _GRID_METHODS)
    need = _kovarn.estimate_memory(height, width, labels, method)
    return need + 8 * height * width * labels if copied else need


def contrast_weights(image, beta=None):
    """Edge weights exp(-beta * |dI|^2) of a grey (H, W) or colour (H, W, C) image: ``(wh, wv)``.

    |dI|^2 sums the squared differences over the channels of neighbouring pixels. ``beta``
    defaults to 1 / (2 * mean |dI|^2) over all edges (1 when the image is constant).
    """
    img = _real_array(image, "image").astype(np.float64)
    if img.ndim == 2:
        img = img[:, :, None]
    if img.ndim != 3:
        raise ValueError(f"image: expected (H, W) or (H, W, C), got shape {img.shape}")
    if not np.all(np.isfinite(img)):
        raise ValueError("image: values must be finite")
    dh = np.sum((img[:, 1:] - img[:, :-1]) ** 2, axis=2)
    dv = np.sum((img[1:, :] - img[:-1, :]) ** 2, axis=2)
    if beta is None:
        total = dh.size + dv.size
        mean = (dh.sum() + dv.sum()) / total if total else 0.0
        beta = 1.0 / (2.0 * mean) if mean > 0 else 1.0
    elif not isinstance(beta, numbers.Real) or not np.isfinite(beta) or beta < 0:
        raise ValueError(f"beta: expected a finite number >= 0, got {beta!r}")
    return np.exp(-beta * dh), np.exp(-beta * dv)


def _label_counts(numbers_of_labels):
    """The label counts of a new model as a list of ints, each in [1, 2**64 - 1]."""
    values = numbers_of_labels
    if isinstance(values, np.ndarray) and values.dtype.kind in "iu" and values.ndim == 1:
        plain = values
    elif isinstance(values, (list, tuple)) and all(type(n) is int for n in values):
        plain = np.asarray(values) if values else None
    else:
        plain = None
    # Checked at once when they are plain integers; one by one, with the message naming the
    # first bad one, otherwise.
    if plain is not None and plain.dtype.kind in "iu" and plain.min() >= 1:
        return plain.tolist()
    return [_count(n, "numbers_of_labels", 1, _SIZE_MAX) for n in values]


def _first(bad):
    """Index of the first True of a boolean vector, or None."""
    hits = np.flatnonzero(bad)
    return int(hits[0]) if hits.size else None


class Model:
    """A factor graph over discrete variables; ``numbers_of_labels[i]`` labels for variable i.

    ``add_factor(variables, table)`` adds a cost table, axis i for the i-th listed variable, and
    ``add_factors`` many at once from numpy arrays; ``Model.from_grid`` builds the model of a grid
    energy. The energy of a labelling is the sum of the factors' entries. Factors are numbered
    from 0 in the order they were added; ``len(model)`` counts them, ``scope(i)`` and ``table(i)``
    read them back.
    """

    def __init__(self, numbers_of_labels):
        counts = _label_counts(numbers_of_labels)
        if not counts:
            raise ValueError("numbers_of_labels: a model needs at least one variable")
        self._set(_kovarn.Model(counts), counts)

    def _set(self, core, counts):
        self._model = core
        self._labels = counts
        self._counts = np.asarray(counts, dtype=np.uint64)

    @property
    def numbers_of_labels(self):
        """The label count of every variable."""
        return list(self._labels)

    def __len__(self):
        """The number of factors."""
        return self._model.number_of_factors()

    def __repr__(self):
        low, high = min(self._labels), max(self._labels)
        labels = f"{low} labels" if low == high else f"{low} to {high} labels"
        return (f"<kovarn.Model: {len(self._labels)} variables, {len(self)} factors, "
                f"largest order {self._model.largest_order()}, {labels}>")

    def scope(self, factor):
        """The variables of factor ``factor``, increasing (the model keeps every scope sorted), as
        an int64 array. ``factor`` counts from 0 in the order of adding, negative from the end;
        IndexError outside."""
        return self._model.scope(self._factor(factor)).astype(np.int64)

    def table(self, factor):
        """A copy of the cost table of factor ``factor``: axis i belongs to ``scope(factor)[i]``.
        A factor added with its variables in another order holds its table transposed to match."""
        return self._model.table(self._factor(factor))

    def _factor(self, factor):
        if isinstance(factor, bool) or not isinstance(factor, numbers.Integral):
            raise TypeError(f"factor: expected an integer, got {type(factor).__name__}")
        count = len(self)
        index = int(factor) + count if factor < 0 else int(factor)
        if not 0 <= index < count:
            raise IndexError(f"factor: {factor} is out of range, the model has {count} factors")
        return index

    def add_factor(self, variables, table):
        """Adds a factor on ``variables`` (distinct, any order) with cost ``table``.

        Axis i of ``table`` belongs to ``variables[i]``; its length is that variable's label
        count. Values must be finite; they are held in double precision.
        """
        vs = [_count(v, "variables", 0, len(self._labels) - 1) for v in variables]
        self._add(np.array([vs], dtype=np.int64).reshape(1, len(vs)), table, "table", True)

    def add_factors(self, variables, tables):
        """Adds F factors at once; nothing is added when one is refused.

        variables: an (F, k) integer array, row f the variables of factor f (distinct, any
            order).
        tables: one table of shape (L1, ..., Lk) shared by all F factors, stored once for every
            order in which the rows list their variables; or an (F, L1, ..., Lk) array, whose
            row f is the table of factor f. Axis i of a table belongs to column i of
            ``variables`` and has that variable's label count.
        Values must be finite; they are held in double precision. Raises what ``add_factor``
        raises, naming the first factor at fault ("factor 7: ...").
        """
        vs = np.asarray(variables)
        if vs.dtype.kind not in "iu" and not (vs.size == 0 and vs.dtype.kind == "f"):
            raise TypeError(f"variables: expected an integer array, got dtype {vs.dtype}")
        if vs.ndim != 2:
            raise ValueError(f"variables: expected an (F, k) array, got shape {vs.shape}")
        self._add(vs, tables, "tables", False)

    def _add(self, vs, tables, name, single):
        """add_factor (single) and add_factors: the shapes of the arguments are checked here,
        their values, each factor's and the storage by the compiled model."""
        t = _real_array(tables, name)
        factors, order = vs.shape
        if t.ndim not in (order, order + 1) or single and t.ndim != order:
            raise ValueError(f"{name}: expected {order} dimensions" +
                             ("" if single else f" (one shared table) or {order + 1}") +
                             f" for {order} variables, got shape {t.shape}")
        if t.ndim == order:
            t = t[np.newaxis]
        elif t.shape[0] != factors:
            raise ValueError(f"{name}: expected {factors} tables for {factors} factors, "
                             f"got shape {t.shape}")
        if vs.dtype.kind == "u":
            # Beyond the int64 range every variable is out of range alike.
            vs = np.minimum(vs, np.iinfo(np.int64).max)
        self._model.add_factors(vs.astype(np.int64, copy=False), t, None, name, not single)

    @classmethod
    def from_grid(cls, unary, pairwise="potts", *, weight=1.0, edge_weights=None):
        """The model of the grid energy ``solve_grid`` minimises, with the same arguments.

        Pixel (y, x) is variable ``x + W * y``; factor p (for p < H * W) is the unary factor of
        variable p, then come the factors of the horizontal edges (y, x)-(y, x+1) and of the
        vertical edges (y, x)-(y+1, x), each row by row. ``model.evaluate(labels.ravel())``
        equals ``grid_energy(labels, ...)`` up to rounding. Without ``edge_weights`` all pairwise
        factors share one table; with them, edges of equal weight share one. Raises what
        ``grid_energy`` raises for the same arguments.
        """
        u = _unary_array(unary)
        height, width, count = u.shape
        kind, truncation, table = _pairwise(pairwise, count)
        wh, wv = _edge_weights(edge_weights, height, width)
        w = _weight(weight)
        pair = _kovarn.grid_pair_table(u, kind, truncation, table, w, wh, wv)
        n = height * width
        model = cls.__new__(cls)
        counts = [count] * n
        model._set(_kovarn.Model(counts), counts)
        ids = np.arange(n, dtype=np.int64).reshape(height, width)
        model._model.add_factors(ids.reshape(n, 1), u.reshape(n, count), None, "unary", True)
        edges = np.concatenate([
            np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()], axis=1),
            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()], axis=1)])
        if wh is None:
            with np.errstate(over="ignore", invalid="ignore"):
                tables = (w * pair)[np.newaxis]
            rows = None
        else:
            distinct, rows = np.unique(np.concatenate([wh.ravel(), wv.ravel()]),
                                       return_inverse=True)
            with np.errstate(over="ignore", invalid="ignore"):
                tables = (w * distinct)[:, None, None] * pair[None]
            rows = rows.reshape(-1).astype(np.int64)
        if not np.all(np.isfinite(tables)):
            raise ValueError("weight: weight times edge weight times pairwise cost overflows")
        model._model.add_factors(edges, tables, rows, "pairwise", False)
        return model

    def evaluate(self, labels):
        """Energy of a labelling (one label per variable)."""
        return self._model.evaluate(self._labelling(labels))

    def solve(self, method="trws", *, max_iter=100, seed=0, time_limit=None, gap=None,
              native=False, callback=None, tol=None, init=None, threads=None, evidence=None):
        """Minimises the energy and returns a ``ModelResult``.

        method: one of ``Model.methods``, the names of the command-line solver's ``-a``, listed
        at the end with the summaries of the same method table (its ``-t`` is ``time_limit``).
        On a 4-connected grid whose pairwise tables fit a smoothness form, a method with a grid
        counterpart runs on the grid engine; ``native=True`` keeps the model library's
        optimiser.

        max_iter: most iterations or sweeps. seed: the label order of the moves (each solve draws
        it from its own generator). time_limit: seconds; the solve ends after the step that
        passes it (ICM and BP also cut a long step). tol: stop once (energy - bound) <=
        tol * max(|energy|, 1), as ``solve_grid``'s tol; ``gap`` is the same rule under its
        older name (give one). callback: ``callback(step, energy, bound)`` after every step, as
        in ``solve_grid``; returning False stops the solve, which returns its best labelling so
        far. threads: threads of the grid engine's trws, bps and maxprodbp (default None: every
        core this process may use; bit-identical results for every count).

        init: the start, one label per variable; it is the first candidate for the best
        labelling, so the result is never worse. Without it the grid engine starts from each
        pixel's cheapest label and the model library's optimisers from label 0; ICM, the moves,
        fusion, qpbo (filling what it leaves unlabelled) and srmp move from the start, trws and
        bp compute their labelling from their messages.

        The energy is summed in double; ``optimum`` is set only when the bound proves it. Ctrl-C
        raises KeyboardInterrupt within about a second, with the best labelling so far as its
        ``result`` (a ``ModelResult``); an exception of the callback carries it likewise. Raises
        ValueError for a model the method cannot take (costs that are not finite or sum beyond
        what the method computes in included).

        evidence: observed labels, as kovarn-solve's ``-e`` takes them: a dict
        ``{variable: label}`` or the path of a UAI evidence file (".gz" for a compressed one).
        The observed variables are fixed and removed before solving, every factor reduced to the
        others, so the labelling returned keeps them; its energy is that of the whole model, and
        the bound and ``optimum`` are over the labellings that keep them. ``init`` is a labelling of
        the whole model that keeps them.
        """
        _method(method, _MODEL_METHODS)
        max_iter = _count(max_iter, "max_iter", 0, _SIZE_MAX)
        seed = _count(seed, "seed", 0, 2**32 - 1)
        time_limit = _non_negative(time_limit, "time_limit")
        gap, tol = _non_negative(gap, "gap"), _non_negative(tol, "tol")
        if gap is not None and tol is not None and gap != tol:
            raise ValueError(f"tol, gap: the same rule, give one (got {tol!r} and {gap!r})")
        if callback is not None and not callable(callback):
            raise TypeError("callback: expected a callable or None")
        start = None if init is None else self._labelling(init, "init")
        core, given = (self._model, None) if evidence is None else self._conditioned(evidence)
        if given is not None and start is not None:
            start = given.reduce(start)
            if start is None:
                raise ValueError("init: the start contradicts the evidence")

        def result(out):
            out = dict(out)
            if given is not None:
                out["labels"] = given.expand(out["labels"])
                out["energy"] = self._model.evaluate(out["labels"])
            out["labels"] = np.asarray(out["labels"], dtype=np.int64)
            return ModelResult(**out)

        return _keeping_best(
            lambda: core.solve(method, max_iter, seed, time_limit, gap if tol is None else tol,
                               bool(native), callback, start, _threads(threads)),
            result)

    def _conditioned(self, evidence):
        """(the reduced core model, its map back) of ``solve``'s evidence."""
        if isinstance(evidence, (str, bytes, os.PathLike)):
            return self._model.condition_on_file(_readable(evidence))
        if not isinstance(evidence, dict):
            raise TypeError("evidence: expected a dict {variable: label} or the path of an "
                            f"evidence file, got {type(evidence).__name__}")
        pairs = [(_count(v, "evidence", 0, _SIZE_MAX), _count(x, "evidence", 0, _SIZE_MAX))
                 for v, x in evidence.items()]
        return self._model.condition("evidence", pairs)

    #: The names ``solve`` takes, from the compiled method table.
    methods = _MODEL_METHODS

    # The table's summaries, in its order; the command line's default is auto, solve's is trws.
    solve.__doc__ += "\n        Methods:\n\n" + "".join(
        textwrap.fill(f"{name}: {summary.replace(' (the default)', '')}", 96,
                      initial_indent=" " * 10, subsequent_indent=" " * 12) + "\n"
        for name, summary in _kovarn.model_methods())

    def write_uai(self, path):
        """Writes the model as a UAI MARKOV file: potentials exp(-energy), or their natural
        logarithms when ``path`` ends in ".LG". A regular file appears whole or not at all
        (replaced through a temporary file in its folder, keeping its mode; a new one gets the
        umask's permissions); a symbolic link writes its target; a device or FIFO is written in
        place. OSError naming ``path`` when it cannot be written."""
        path = os.fsdecode(os.fspath(path))
        text = self._model.uai_text(path.upper().endswith(".LG"))
        _kovarn.write_file(path, text)

    @classmethod
    def _wrap(cls, core):
        model = cls.__new__(cls)
        model._set(core, list(core.numbers_of_labels()))
        return model

    def _labelling(self, labels, name="labels"):
        lab = np.asarray(labels)
        if lab.dtype.kind not in "iu":
            raise TypeError(f"{name}: expected integers, got dtype {lab.dtype}")
        if lab.shape != (len(self._labels),):
            raise ValueError(f"{name}: expected {len(self._labels)} labels, got shape {lab.shape}")
        bad = _first((lab < 0) | (lab.astype(np.uint64) >= self._counts))
        if bad is not None:
            raise ValueError(f"{name}: label {int(lab[bad])} of variable {bad} is not in "
                             f"[0, {self._labels[bad]})")
        return lab.tolist()


def read_uai(path):
    """Reads a UAI model file (MARKOV or BAYES) into a ``Model``; energies are -ln(potential),
    or the negated values of a log-domain file (name ending in ".LG"). A name ending in ".gz" is
    a gzip-compressed file, read as the file without ".gz" (".uai.gz", ".LG.gz"). A zero
    potential becomes a hard cost above the energy of every labelling that avoids all zeros. The
    text is parsed straight into the model's storage. Raises OSError if the file cannot be read
    and ValueError, naming the line, if it is malformed."""
    return Model._wrap(_kovarn.Model.from_uai_file(_readable(path)))


def _readable(path):
    """``path`` as a str, once it opens for reading: OSError as ``open`` raises it if not."""
    path = os.fsdecode(os.fspath(path))
    with open(path, "rb"):
        pass
    return path


# Imported last: it uses the functions above.
from . import batch  # noqa: E402


def __dir__():
    # The public names only: not the modules this one imports for its own use.
    return sorted(__all__ + ["batch", "__version__"])
