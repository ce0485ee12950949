"""Writes the small UAI models the README's examples run on, into this script's folder (or the
folder given as its argument).

denoise.uai: a 16 x 12 picture with 4 grey levels on a 4-connected grid (squared-difference data
costs, truncated linear smoothness); denoise.evid fixes its top-left pixel, denoise.query names
it. network.uai: 30 variables with 2 to 4 labels and random factors of order 1 to 3.
The files are written through kovarn.Model.write_uai; the same seed gives the same files.

    PYTHONPATH=build/release/python python3 examples/data/make_models.py
"""

import os
import sys

import numpy as np

import kovarn

HERE = os.path.dirname(os.path.abspath(__file__))


def denoise(rng):
    height, width, levels = 12, 16, 4
    clean = np.zeros((height, width), dtype=int)
    clean[3:9, 4:12] = 3
    clean[5:7, 6:10] = 1
    noisy = clean + rng.normal(0.0, 0.8, clean.shape)
    model = kovarn.Model([levels] * (height * width))
    grey = np.arange(levels)
    smooth = 1.5 * np.minimum(np.abs(grey[:, None] - grey[None, :]), 2)
    for y in range(height):
        for x in range(width):
            v = x + width * y
            model.add_factor([v], (noisy[y, x] - grey) ** 2)
            if x + 1 < width:
                model.add_factor([v, v + 1], smooth)
            if y + 1 < height:
                model.add_factor([v, v + width], smooth)
    return model


def network(rng):
    labels = rng.integers(2, 5, size=30)
    model = kovarn.Model(labels.tolist())
    for v in range(30):
        model.add_factor([v], rng.random(labels[v]))
    for order, count in ((2, 40), (3, 20)):
        for _ in range(count):
            vs = rng.choice(30, size=order, replace=False)
            model.add_factor(vs.tolist(), rng.random(tuple(labels[vs])) * 2)
    return model


def main(folder):
    rng = np.random.default_rng(2026)
    denoise(rng).write_uai(os.path.join(folder, "denoise.uai"))
    with open(os.path.join(folder, "denoise.evid"), "w") as out:
        out.write("1 0 0\n")  # one observed variable: pixel (0, 0) at level 0
    with open(os.path.join(folder, "denoise.query"), "w") as out:
        out.write("1 0\n")
    network(rng).write_uai(os.path.join(folder, "network.uai"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else HERE)
