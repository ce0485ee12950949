"""The README's Python example: denoising a two-tone picture, then a model read from a UAI file."""

import os

import numpy as np

import kovarn

# Denoise a 120 x 160 two-tone image into 8 grey levels.
rng = np.random.default_rng(0)
clean = np.zeros((120, 160), dtype=int)
clean[30:90, 40:120] = 7
noisy = clean + rng.normal(0.0, 2.0, clean.shape)
levels = np.arange(8)
unary = (noisy[:, :, None] - levels) ** 2  # (H, W, L): cost of level l at (y, x)

r = kovarn.solve_grid(unary, kovarn.TruncatedLinear(2), weight=4.0, method="trws", tol=1e-4)
print(f"energy {r.energy:.1f} >= bound {r.bound:.1f} after {r.iterations} iterations")
print("pixels off:", int((levels[r.labels] != clean).sum()))

# Contrast-sensitive Potts smoothing with alpha-expansion; the seed fixes the label order.
wh, wv = kovarn.contrast_weights(noisy)
r = kovarn.solve_grid(unary, "potts", weight=20.0, edge_weights=(wh, wv), method="expansion", seed=1)
print(f"expansion: energy {r.energy:.1f}, pixels off {int((levels[r.labels] != clean).sum())}")

# Any factor graph: the small network of examples/data, solved by the default method (with a bound) and by BP.
model = kovarn.read_uai(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                                     "network.uai"))
best = model.solve("auto")
bp = model.solve("bp", max_iter=50)
print(f"network: auto {best.energy:.4f} (bound {best.bound:.4f}), bp {bp.energy:.4f}")
