"""Writes the real-picture inputs of the README's measurements from the sample pictures that
Debian's python3-skimage package installs (nothing is downloaded): the astronaut portrait with
seed scribbles, a noisy colour copy of the cat picture, and the motorcycle stereo pair (as it is
and at half size) with its true disparities as 16-bit PNG files (disparity x 256, 0 where
unknown).

usage: /usr/bin/python3 examples/photos/make_inputs.py OUTDIR
"""

import importlib.util
import os
import sys

import numpy as np
from PIL import Image, ImageDraw


def sample_folder():
    found = importlib.util.find_spec("skimage")
    if found is None or found.origin is None:
        sys.exit("make_inputs.py: needs the python3-skimage package (its sample pictures)")
    return os.path.join(os.path.dirname(found.origin), "data")


def shrink(pixels, factor):
    """Means of factor x factor blocks (the picture cropped to whole blocks)."""
    h = pixels.shape[0] // factor * factor
    w = pixels.shape[1] // factor * factor
    blocks = pixels[:h, :w].reshape((h // factor, factor, w // factor, factor) + pixels.shape[2:])
    return blocks.mean(axis=(1, 3))


def scribble(draw, points, colour):
    draw.line(points, fill=colour, width=5, joint="curve")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    data = sample_folder()

    # Segmentation: one object scribble down the astronaut; background scribbles around her and
    # down the flag.
    astronaut = Image.open(os.path.join(data, "astronaut.png")).convert("RGB")
    astronaut.save(os.path.join(out, "astronaut.png"))
    seeds = Image.new("RGB", astronaut.size)
    draw = ImageDraw.Draw(seeds)
    scribble(draw, [(228, 40), (222, 120), (215, 205), (200, 300), (150, 420)], (255, 0, 0))
    scribble(draw, [(30, 120), (100, 30), (160, 6), (300, 6), (340, 60), (405, 40), (410, 160),
                    (470, 300), (400, 440)], (0, 0, 255))
    scribble(draw, [(45, 150), (10, 500)], (0, 0, 255))
    seeds.save(os.path.join(out, "astronaut-seeds.png"))

    # Denoising: Gaussian noise of 25 grey levels on every channel, a fixed seed.
    cat = np.asarray(Image.open(os.path.join(data, "chelsea.png")).convert("RGB"), dtype=float)
    noise = np.random.default_rng(1).normal(0.0, 25.0, cat.shape)
    Image.fromarray(cat.astype(np.uint8)).save(os.path.join(out, "cat.png"))
    noisy = np.clip(np.rint(cat + noise), 0, 255).astype(np.uint8)
    Image.fromarray(noisy).save(os.path.join(out, "cat-noisy.png"))

    # Stereo: the pair as it is and at half size (means of 2 x 2 pixels, disparities halved),
    # the truth as a 16-bit picture (known at half size where all four pixels are known).
    truth = np.load(os.path.join(data, "motorcycle_disp.npz"))["arr_0"].astype(float)
    for name, factor in (("motorcycle", 1), ("motorcycle-half", 2)):
        for side in ("left", "right"):
            picture = Image.open(os.path.join(data, "motorcycle_%s.png" % side)).convert("RGB")
            pixels = shrink(np.asarray(picture, dtype=float), factor)
            Image.fromarray(np.rint(pixels).astype(np.uint8)).save(
                os.path.join(out, "%s-%s.png" % (name, side)))
        scaled = shrink(truth, factor) / factor
        known = np.isfinite(scaled)
        encoded = np.rint(np.where(known, scaled, 0) * 256).astype(np.uint16)
        Image.fromarray(encoded).save(os.path.join(out, "%s-truth.png" % name))


if __name__ == "__main__":
    main()
