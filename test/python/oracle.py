"""Helpers of the kovarn tests: energies summed with numpy and an exhaustive-search oracle."""

import itertools

import numpy as np
import kovarn


def pair_table(pairwise, labels):
    """The (L, L) cost table of a pairwise argument of solve_grid, computed here."""
    a, b = np.meshgrid(np.arange(labels), np.arange(labels), indexing="ij")
    if isinstance(pairwise, str):
        return (a != b).astype(float)
    if isinstance(pairwise, kovarn.TruncatedLinear):
        return np.minimum(np.abs(a - b), pairwise.truncation).astype(float)
    if isinstance(pairwise, kovarn.TruncatedQuadratic):
        return np.minimum((a - b) ** 2, pairwise.truncation).astype(float)
    return np.asarray(pairwise, dtype=float)


def energies(labellings, unary, pairwise, weight=1.0, edge_weights=None):
    """Energies of a stack (N, H, W) of labellings, summed with numpy."""
    lab = np.asarray(labellings)
    h, w, labels = unary.shape
    table = weight * pair_table(pairwise, labels)
    wh, wv = edge_weights if edge_weights is not None else (np.ones((h, w - 1)), np.ones((h - 1, w)))
    ys, xs = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    total = unary[ys, xs, lab].sum(axis=(1, 2))
    total = total + (wh * table[lab[:, :, :-1], lab[:, :, 1:]]).sum(axis=(1, 2))
    total = total + (wv * table[lab[:, :-1, :], lab[:, 1:, :]]).sum(axis=(1, 2))
    return total


def optimum(unary, pairwise, weight=1.0, edge_weights=None):
    """(least energy, one labelling attaining it) by enumerating every labelling."""
    h, w, labels = unary.shape
    every = np.array(list(itertools.product(range(labels), repeat=h * w))).reshape(-1, h, w)
    e = energies(every, unary, pairwise, weight, edge_weights)
    best = int(np.argmin(e))
    return float(e[best]), every[best]


PAIRWISE = {
    "potts": "potts",
    "linear": kovarn.TruncatedLinear(2.0),
    "quadratic": kovarn.TruncatedQuadratic(3.0),
    "table": np.array([[0.0, 1.0, 2.5], [1.0, 0.0, 0.5], [2.5, 0.5, 0.0]]),
}
METHODS = ["trws", "bps", "maxprodbp", "icm", "expansion", "swap"]
