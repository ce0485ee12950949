"""Peak memory of kovarn.read_uai against the size of the file (never run as a test). From the
worktree root, after a Release build:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/uai_read_bench.py

Two files are written to a temporary folder by Model.write_uai: a 300 x 300 grid of 4 labels
(many small tables) and 60 factors of order 3 over 40 labels (few large tables), each also
gzip-compressed. Each is read in a fresh process, which reports the growth of its peak resident
size while reading and the resident size the model keeps afterwards, both against the size of
the (uncompressed) file; medians of RUNS processes, and the time of a read.
"""

import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import kovarn

RUNS = 3

# The peak comes from VmHWM, the high-water mark of this process's own memory: getrusage's
# ru_maxrss would count the parent's resident size at the fork.
CHILD = r"""
import sys, time
import kovarn

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

start = status("VmRSS")
t = time.perf_counter()
model = kovarn.read_uai(sys.argv[1])
seconds = time.perf_counter() - t
print(status("VmHWM") - start, status("VmRSS") - start, seconds, len(model))
"""


def files(folder):
    rng = np.random.default_rng(5)
    grid = kovarn.Model.from_grid(rng.uniform(0.0, 5.0, size=(300, 300, 4)),
                                  kovarn.TruncatedLinear(2.0), weight=0.7)
    dense = kovarn.Model([40] * 12)
    rows = np.array([rng.choice(12, 3, replace=False) for _ in range(60)])
    dense.add_factors(rows, rng.uniform(0.0, 5.0, size=(60, 40, 40, 40)))
    for name, model in (("grid.uai", grid), ("dense.uai", dense)):
        path = os.path.join(folder, name)
        model.write_uai(path)
        with open(path, "rb") as source, gzip.open(path + ".gz", "wb", compresslevel=6) as target:
            shutil.copyfileobj(source, target)
        yield name, path


def measure(path):
    out = subprocess.run([sys.executable, "-c", CHILD, path], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[0]), int(out[1]), float(out[2])


def main():
    with tempfile.TemporaryDirectory() as folder:
        for name, path in files(folder):
            size = os.path.getsize(path)
            print(f"{name}: {size / 2**20:.1f} MiB")
            for shown, target in (("plain", path), ("gzip", path + ".gz")):
                runs = [measure(target) for _ in range(RUNS)]
                peak, kept, seconds = (statistics.median(r[i] for r in runs) for i in range(3))
                print(f"  {shown:5s}  peak growth {peak / size:5.2f} x the file, model keeps "
                      f"{kept / size:5.2f} x, read in {seconds:6.3f} s (medians of {RUNS})")


if __name__ == "__main__":
    main()
