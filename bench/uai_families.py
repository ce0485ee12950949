#!/usr/bin/env python3
"""Benchmark families of UAI models, kovarn-solve against toulbar2 on the same files.

  uai_families.py generate DIR          writes the fixed-seed set of models (and evidence)
  uai_families.py run DIR [--solver P] [--time 20] [--only NAME...] [--reference-time R]
                                        runs `kovarn-solve -a auto -t T` and toulbar2 with the
                                        same time limit on every model, prints a Markdown table;
                                        where neither proves the optimum, toulbar2 runs again
                                        for R seconds (default 0: not) to find it for the gap

Energies are -ln(potential) summed over the factors, evaluated here from the files for both
solvers' labellings, so the two columns compare the same numbers. A model is proven when
kovarn-solve prints OPTIMUM, or toulbar2 reports its optimum within the limit; the gap column is
kovarn's (energy - optimum) / max(|optimum|, 1) against the best proven optimum of the run (or of
the longer reference run, marked "ref").
"""

import argparse
import math
import os
import re
import subprocess
import sys
import random
import time


# ----------------------------------------------------------------------------------------------
# Models: (kind, label counts, factors [(scope, table)], evidence {var: label}); a table is a flat
# list of potentials over the scope, the last variable fastest (the file's order).


def write_uai(path, kind, cards, factors):
    with open(path, "w") as out:
        out.write(f"{kind}\n{len(cards)}\n{' '.join(map(str, cards))}\n{len(factors)}\n")
        for scope, _ in factors:
            out.write(f"{len(scope)} {' '.join(map(str, scope))}\n")
        for _, table in factors:
            out.write(f"\n{len(table)}\n{' '.join(repr(float(x)) for x in table)}\n")


def write_evidence(path, evidence):
    with open(path, "w") as out:
        items = sorted(evidence.items())
        out.write(f"{len(items)} " + " ".join(f"{v} {l}" for v, l in items) + "\n")


def grid_edges(w, h):
    edges = []
    for y in range(h):
        for x in range(w):
            p = x + w * y
            if x + 1 < w:
                edges.append((p, p + 1))
            if y + 1 < h:
                edges.append((p, p + w))
    return edges


def random_edges(rng, n, count):
    edges = set()
    while len(edges) < count:
        u, v = sorted(rng.sample(range(n), 2))
        edges.add((u, v))
    return sorted(edges)


def pairwise_model(rng, cards, edges, unary_scale, cost):
    """Unary costs unary_scale * N(0, 1); cost(rng, a, b) the energy of labels (a, b)."""
    factors = []
    for v, k in enumerate(cards):
        factors.append(((v,), [math.exp(-unary_scale * rng.gauss(0, 1)) for _ in range(k)]))
    for u, v in edges:
        table = []
        for a in range(cards[u]):
            for b in range(cards[v]):
                table.append(math.exp(-cost(rng, a, b)))
        factors.append(((u, v), table))
    return factors


def frustrated_potts(rng, w, h, k):
    cards = [k] * (w * h)
    weights = {}

    def cost(rng, a, b):
        # One coupling of either sign per edge, drawn when its first entry is.
        if (a, b) == (0, 0):
            weights["j"] = rng.uniform(-1.0, 1.0)
        return 0.0 if a == b else weights["j"]

    return cards, pairwise_model(rng, cards, grid_edges(w, h), 0.5, cost)


def image_grid(rng, w, h, k):
    # A noisy picture of k flat stripes, Potts smoothing: the relaxation is usually tight.
    cards = [k] * (w * h)
    factors = []
    for p in range(w * h):
        observed = (p % w) * k // w + rng.gauss(0, 0.6)
        factors.append(((p,), [math.exp(-(observed - l) ** 2) for l in range(k)]))
    potts = [1.0 if a == b else math.exp(-0.8) for a in range(k) for b in range(k)]
    for u, v in grid_edges(w, h):
        factors.append(((u, v), potts))
    return cards, factors


def dense(rng, n, k):
    cards = [k] * n
    edges = [(i, j) for i in range(n) for j in range(i + 1, n)]
    return cards, pairwise_model(rng, cards, edges, 1.0, lambda r, a, b: 0.6 * r.gauss(0, 1))


def sparse(rng, n, degree):
    cards = [rng.randint(2, 5) for _ in range(n)]
    edges = random_edges(rng, n, degree * n // 2)
    return cards, pairwise_model(rng, cards, edges, 1.0, lambda r, a, b: 1.5 * r.gauss(0, 1))


def protein(rng, n, lo, hi, degree):
    cards = [rng.randint(lo, hi) for _ in range(n)]
    edges = random_edges(rng, n, degree * n // 2)
    return cards, pairwise_model(rng, cards, edges, 1.0, lambda r, a, b: r.gauss(0, 1) ** 2)


def bayes(rng, n, parents_range, zero_share, observed_share):
    # Variables in topological order; each CPT's scope lists the parents first, the child last.
    cards = [rng.randint(2, 3) for _ in range(n)]
    factors = []
    for v in range(n):
        count = min(v, rng.randint(*parents_range))
        parents = sorted(rng.sample(range(v), count))
        rows = 1
        for p in parents:
            rows *= cards[p]
        table = []
        for _ in range(rows):
            row = [rng.gammavariate(0.7, 1.0) + 1e-6 for _ in range(cards[v])]
            keep = row.index(max(row))
            row = [0.0 if i != keep and rng.random() < zero_share else x
                   for i, x in enumerate(row)]
            total = sum(row)
            table.extend(x / total for x in row)
        factors.append((tuple(parents + [v]), table))
    # Evidence: a sample of the network, so that it has a labelling of positive probability.
    sample = []
    for v in range(n):
        scope, table = factors[v]
        row = 0
        for p in scope[:-1]:
            row = row * cards[p] + sample[p]
        probabilities = table[row * cards[v]:(row + 1) * cards[v]]
        sample.append(rng.choices(range(cards[v]), weights=probabilities)[0])
    evidence = {v: sample[v] for v in range(n) if rng.random() < observed_share}
    return cards, factors, evidence


def families():
    """The fixed-seed set: (name, builder) with builder() -> (kind, cards, factors, evidence)."""

    def markov(build, *args):
        def run():
            cards, factors = build(*args)
            return "MARKOV", cards, factors, {}
        return run

    def bn(seed, n, parents, zeros, observed):
        def run():
            cards, factors, evidence = bayes(random.Random(seed), n, parents, zeros, observed)
            return "BAYES", cards, factors, evidence
        return run

    R = random.Random
    return [
        ("ising_10", markov(frustrated_potts, R(1), 10, 10, 2)),
        ("ising_20", markov(frustrated_potts, R(2), 20, 20, 2)),
        ("potts3_10", markov(frustrated_potts, R(3), 10, 10, 3)),
        ("potts4_12", markov(frustrated_potts, R(4), 12, 12, 4)),
        ("image_30", markov(image_grid, R(5), 30, 30, 4)),
        ("dense_20", markov(dense, R(6), 20, 3)),
        ("dense_30", markov(dense, R(7), 30, 2)),
        ("sparse_60", markov(sparse, R(8), 60, 3)),
        ("sparse_150", markov(sparse, R(9), 150, 3)),
        ("bayes_50", bn(10, 50, (2, 3), 0.0, 0.0)),
        ("bayes_100_zeros_evidence", bn(11, 100, (2, 4), 0.3, 0.1)),
        ("bayes_200", bn(12, 200, (2, 3), 0.1, 0.1)),
        ("protein_20", markov(protein, R(13), 20, 10, 30, 3)),
        ("protein_30", markov(protein, R(14), 30, 10, 60, 2)),
    ]


def generate(directory):
    os.makedirs(directory, exist_ok=True)
    for name, build in families():
        kind, cards, factors, evidence = build()
        write_uai(os.path.join(directory, name + ".uai"), kind, cards, factors)
        if evidence:
            write_evidence(os.path.join(directory, name + ".uai.evid"), evidence)
        print(name, len(cards), "variables", len(factors), "factors")


# ----------------------------------------------------------------------------------------------
# Reading back and evaluating.


def read_uai(path):
    tokens = open(path).read().split()
    pos = 1
    n = int(tokens[pos])
    cards = [int(t) for t in tokens[pos + 1:pos + 1 + n]]
    pos += 1 + n
    scopes = []
    count = int(tokens[pos])
    pos += 1
    for _ in range(count):
        k = int(tokens[pos])
        scopes.append([int(t) for t in tokens[pos + 1:pos + 1 + k]])
        pos += 1 + k
    tables = []
    for _ in scopes:
        size = int(tokens[pos])
        tables.append([float(t) for t in tokens[pos + 1:pos + 1 + size]])
        pos += 1 + size
    return cards, scopes, tables


def energy(model, labels):
    cards, scopes, tables = model
    e = 0.0
    for scope, table in zip(scopes, tables):
        offset = 0
        for v in scope:
            offset = offset * cards[v] + labels[v]
        p = table[offset]
        e += math.inf if p <= 0 else -math.log(p)
    return e


def run_kovarn(solver, path, evidence, limit):
    command = [solver, "-q", "-a", "auto", "-t", str(limit), path] + ([evidence] if evidence else [])
    start = time.monotonic()
    out = subprocess.run(command, capture_output=True, text=True).stdout
    seconds = time.monotonic() - start
    lines = out.strip().splitlines()
    labels = [int(x) for x in lines[-1].split()[1:]] if lines else None
    return labels, "OPTIMUM" in out, seconds


def run_toulbar2(path, evidence, limit, bayes_model, scratch):
    path = os.path.abspath(path)
    evidence = os.path.abspath(evidence) if evidence else None
    solution = os.path.join(os.path.abspath(scratch), os.path.basename(path) + ".tb2sol")
    command = ["toulbar2", path] + ([evidence] if evidence else [])
    command += [f"-timer={int(limit)}", f"-w={solution}"]
    if bayes_model:
        command += ["-B=1", "-O=-3"]
    start = time.monotonic()
    out = subprocess.run(command, capture_output=True, text=True, cwd=scratch).stdout
    seconds = time.monotonic() - start
    labels = None
    if os.path.exists(solution):
        labels = [int(x) for x in open(solution).read().split()]
        os.remove(solution)
    return labels, re.search(r"^Optimum:", out, re.M) is not None, seconds


def run(directory, solver, limit, only, reference_time):
    rows = []
    scratch = os.path.join(directory, "scratch")
    os.makedirs(scratch, exist_ok=True)
    names = [n for n, _ in families() if not only or n in only]
    for name in names:
        path = os.path.join(directory, name + ".uai")
        evidence = path + ".evid" if os.path.exists(path + ".evid") else None
        model = read_uai(path)
        bayes_model = open(path).read(5) == "BAYES"
        observed = {}
        if evidence:
            t = [int(x) for x in open(evidence).read().split()]
            observed = {t[1 + 2 * i]: t[2 + 2 * i] for i in range(t[0])}
        k_labels, k_proven, k_seconds = run_kovarn(solver, path, evidence, limit)
        t_labels, t_proven, t_seconds = run_toulbar2(path, evidence, limit, bayes_model, scratch)
        k_energy = energy(model, k_labels) if k_labels else math.inf
        t_energy = energy(model, t_labels) if t_labels and len(t_labels) == len(model[0]) \
            else math.inf
        k_keeps = k_labels is not None and all(k_labels[v] == l for v, l in observed.items())
        best = min(k_energy, t_energy) if (k_proven or t_proven) else None
        reference = False
        if best is None and reference_time > 0:
            r_labels, r_proven, _ = run_toulbar2(path, evidence, reference_time, bayes_model,
                                                 scratch)
            if r_proven and r_labels and len(r_labels) == len(model[0]):
                best = min(k_energy, t_energy, energy(model, r_labels))
                reference = True
        gap = (k_energy - best) / max(abs(best), 1.0) if best is not None else None
        rows.append((name, len(model[0]), max(len(s) for s in model[1]),
                     k_energy, k_proven, k_seconds, gap, k_keeps,
                     t_energy, t_proven, t_seconds, reference))
        print(f"{name}: kovarn {k_energy:.4f} {'proven' if k_proven else 'open'} "
              f"{k_seconds:.2f} s; toulbar2 {t_energy:.4f} "
              f"{'proven' if t_proven else 'open'} {t_seconds:.2f} s", file=sys.stderr)
    print(f"| model | variables | order | kovarn energy | kovarn proven in | gap to optimum "
          f"| toulbar2 energy | toulbar2 proven in |")
    print("|---|---|---|---|---|---|---|---|")
    for (name, n, order, ke, kp, ks, gap, keeps, te, tp, ts, reference) in rows:
        gap_text = "n/a" if gap is None else f"{100 * gap:.3f} %" + (" (ref)" if reference else "")
        keep_text = "" if keeps else " (evidence broken)"
        print(f"| {name} | {n} | {order} | {ke:.4f}{keep_text} | "
              f"{f'{ks:.2f} s' if kp else 'open'} | {gap_text} | {te:.4f} | "
              f"{f'{ts:.2f} s' if tp else 'open'} |")
    proven = sum(1 for r in rows if r[4])
    close = sum(1 for r in rows if r[6] is not None and r[6] <= 0.005)
    print(f"\nkovarn proved {proven} of {len(rows)}, toulbar2 {sum(1 for r in rows if r[9])}; "
          f"kovarn within 0.5 % of the optimum on {close} of "
          f"{sum(1 for r in rows if r[6] is not None)} with a known optimum.")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("directory")
    r = sub.add_parser("run")
    r.add_argument("directory")
    r.add_argument("--solver", default="kovarn-solve")
    r.add_argument("--time", type=float, default=20.0)
    r.add_argument("--only", nargs="*")
    r.add_argument("--reference-time", type=float, default=0.0)
    args = parser.parse_args()
    if args.command == "generate":
        generate(args.directory)
    else:
        run(args.directory, args.solver, args.time, args.only, args.reference_time)


if __name__ == "__main__":
    main()
