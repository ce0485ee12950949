"""The README's real-picture figures from the inputs of make_inputs.py and the programs' outputs
in the same folder (see the README for the commands): the astronaut with its scribbles and the
segmented cut-out at half size, and crops of the noisy and the restored cat picture.

usage: /usr/bin/python3 examples/photos/figures.py INDIR OUTDIR
"""

import os
import sys

import numpy as np
from PIL import Image


def load(folder, name):
    return np.asarray(Image.open(os.path.join(folder, name)).convert("RGB"), dtype=float)


def save(pixels, folder, name, half=False):
    picture = Image.fromarray(np.clip(np.rint(pixels), 0, 255).astype(np.uint8))
    if half:
        picture = picture.resize((picture.width // 2, picture.height // 2), Image.BOX)
    picture.save(os.path.join(folder, name), optimize=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    folder, out = sys.argv[1], sys.argv[2]
    astronaut = load(folder, "astronaut.png")
    seeds = load(folder, "astronaut-seeds.png")
    marked = np.where(seeds.sum(axis=2, keepdims=True) > 0, seeds, astronaut)
    save(marked, out, "photo-segment-seeds.png", half=True)
    mask = load(folder, "astronaut-mask.png")[:, :, :1] > 127
    save(np.where(mask, astronaut, 0.2 * astronaut + 0.8 * 255), out, "photo-segment-cutout.png",
         half=True)

    crop = (slice(40, 240), slice(100, 380))
    save(load(folder, "cat-noisy.png")[crop], out, "photo-denoise-noisy.png")
    save(load(folder, "cat-restored.png")[crop], out, "photo-denoise-restored.png")


if __name__ == "__main__":
    main()
