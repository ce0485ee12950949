#!/usr/bin/python3
"""Convergence of every optimiser on kovarn-stereo's synthetic pair.

Runs kovarn-stereo --synthetic with each algorithm and --trace, plots the energy of every
algorithm and the TRW-S lower bound against seconds (log time axis) on one chart, writes it as a
PNG, and prints each algorithm's time to come within 1, 2 and 5 % of the best TRW-S bound, its
final energy, its bad pixels (more than one disparity off, as kovarn-stereo reports them: the
best labelling seen) and its seconds.
"""

import argparse
import csv
import os
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ALGORITHMS = ["trws", "bps", "maxprodbp", "icm", "expansion", "swap"]


def read_trace(path):
    steps = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            bound = float(row["bound"]) if row["bound"] else None
            steps.append((float(row["seconds"]), float(row["energy"]), bound))
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stereo", required=True, help="path of the kovarn-stereo program")
    parser.add_argument("--out", default="convergence.png", help="PNG file to write")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--disparities", type=int, default=32)
    parser.add_argument("--iterations", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    traces = {}
    bad = {}
    with tempfile.TemporaryDirectory() as work:
        for algorithm in ALGORITHMS:
            trace = os.path.join(work, algorithm + ".csv")
            command = [args.stereo, "--synthetic", work, "--size", args.size,
                       "--disparities", str(args.disparities), "--seed", str(args.seed),
                       "--iterations", str(args.iterations), "--algorithm", algorithm,
                       "--trace", trace]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                                 done.stderr.strip()))
            sys.stderr.write("%s: %s" % (algorithm, done.stdout))
            bad[algorithm] = done.stdout.split("bad pixels:")[1].split()[0]
            traces[algorithm] = read_trace(trace)

    bounds = [b for _, _, b in traces["trws"] if b is not None]
    best_bound = max(bounds)

    trws = traces["trws"]
    low = best_bound - 0.02 * abs(best_bound)
    high = max(e for _, e, _ in trws) + 0.1 * abs(best_bound)
    fig, ax = plt.subplots(figsize=(8, 5))
    for algorithm in ALGORITHMS:
        seconds = [s for s, _, _ in traces[algorithm]]
        energies = [e for _, e, _ in traces[algorithm]]
        label = algorithm
        if min(energies) > high:
            label += " (off the chart: %.3g)" % energies[-1]
        ax.plot(seconds, energies, marker=".", label=label)
    ax.plot([s for s, _, b in trws if b is not None], bounds, linestyle="--", color="black",
            label="trws lower bound")
    ax.set_xscale("log")
    ax.set_xlabel("seconds")
    ax.set_ylabel("energy")
    ax.set_ylim(low, high)
    ax.set_title("kovarn-stereo --synthetic, %s, %d disparities" % (args.size, args.disparities))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.out, dpi=100)

    margins = [0.01, 0.02, 0.05]
    print("| algorithm | " + " | ".join("s to within %g %%" % (100 * m) for m in margins)
          + " | final energy | bad pixels | seconds |")
    print("|---" * (len(margins) + 4) + "|")
    for algorithm in ALGORITHMS:
        cells = []
        for margin in margins:
            within = [s for s, e, _ in traces[algorithm]
                      if e <= best_bound + margin * abs(best_bound)]
            cells.append("%.3f" % within[0] if within else "not reached")
        last = traces[algorithm][-1]
        print("| %s | %s | %.6g | %s %% | %.3f |"
              % (algorithm, " | ".join(cells), last[1], bad[algorithm], last[0]))
    print("TRW-S bound: %.6g" % best_bound)


if __name__ == "__main__":
    main()
