"""Bad pixels (more than one disparity off where the truth is known) and seconds of every
kovarn-stereo algorithm on the motorcycle pair that make_inputs.py writes.

usage: /usr/bin/python3 examples/photos/stereo_table.py KOVARN_STEREO INDIR NAME D [OPTION ...]
NAME is motorcycle or motorcycle-half, D the disparity count (64, 32); options after D go to
kovarn-stereo, e.g. --data census.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

ALGORITHMS = os.environ.get("ALGORITHMS", "trws bps maxprodbp icm expansion swap").split()


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    program, folder, name, disparities = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    extra = sys.argv[5:]
    truth = np.asarray(Image.open(os.path.join(folder, name + "-truth.png"))) / 256.0
    known = truth > 0
    scale = 255 // (disparities - 1)
    print("| algorithm | bad pixels > 1 | seconds |")
    print("|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        for algorithm in ALGORITHMS:
            out = os.path.join(scratch, algorithm + ".png")
            start = time.monotonic()
            subprocess.run([program, os.path.join(folder, name + "-left.png"),
                            os.path.join(folder, name + "-right.png"), out,
                            "--disparities", str(disparities), "--algorithm", algorithm, "-q",
                            "--colour", os.path.join(folder, "%s-%s.png" % (name, algorithm))]
                           + extra, check=True)
            seconds = time.monotonic() - start
            disparity = np.asarray(Image.open(out)).astype(float) / scale
            bad = np.abs(disparity - truth)[known] > 1
            print("| %s | %.1f %% | %.1f |" % (algorithm, 100.0 * bad.mean(), seconds), flush=True)


if __name__ == "__main__":
    main()
