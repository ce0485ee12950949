"""kovarn.read_uai of gzip-compressed files, and Model.solve with evidence, against enumeration
of the labellings that keep the evidence."""

import gzip
import itertools

import numpy as np
import pytest

import kovarn


def mixed_model(rng):
    """Mixed label counts, factors of order 0 to 3, scopes listed out of order."""
    model = kovarn.Model([2, 3, 2, 4, 3])
    model.add_factor([], 0.5)
    for v in range(5):
        model.add_factor([v], rng.uniform(0.0, 2.0, size=model.numbers_of_labels[v]))
    for row in ([1, 0], [3, 2], [4, 1], [2, 4, 0], [3, 1, 4]):
        shape = tuple(model.numbers_of_labels[v] for v in row)
        model.add_factor(row, rng.uniform(0.0, 3.0, size=shape))
    return model


def same_factors(a, b):
    assert len(a) == len(b) and a.numbers_of_labels == b.numbers_of_labels
    for f in range(len(a)):
        assert a.scope(f).tolist() == b.scope(f).tolist()
        np.testing.assert_array_equal(a.table(f), b.table(f))


@pytest.mark.parametrize("name", ["m.uai", "m.LG"])
def test_a_compressed_file_reads_as_the_plain_one(rng, tmp_path, name):
    model = mixed_model(rng)
    plain = tmp_path / name
    model.write_uai(plain)
    packed = tmp_path / (name + ".gz")
    packed.write_bytes(gzip.compress(plain.read_bytes()))
    same_factors(kovarn.read_uai(packed), kovarn.read_uai(plain))
    labels = [1, 2, 0, 3, 1]
    assert kovarn.read_uai(packed).evaluate(labels) == pytest.approx(model.evaluate(labels),
                                                                     abs=1e-9)


def test_compressed_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        kovarn.read_uai(tmp_path / "none.uai.gz")
    packed = gzip.compress(b"MARKOV\n1\n2\n1\n1 0\n2\n0.5 0.25\n")
    # Cut in the data or in the trailer: either would read as a shorter, often valid, file.
    for cut, words in ((len(packed) - 4, "truncated"), (25, "truncated")):
        (tmp_path / "cut.uai.gz").write_bytes(packed[:cut])
        with pytest.raises(ValueError, match=f"cut.uai.gz: .*{words}"):
            kovarn.read_uai(tmp_path / "cut.uai.gz")
    damaged = bytearray(packed)
    damaged[12:16] = b"\xff\xff\xff\xff"
    (tmp_path / "damaged.uai.gz").write_bytes(bytes(damaged))
    with pytest.raises(ValueError, match="damaged.uai.gz: .*gzip"):
        kovarn.read_uai(tmp_path / "damaged.uai.gz")
    malformed = tmp_path / "bad.uai.gz"
    malformed.write_bytes(gzip.compress(b"MARKOV\n2\n2 x\n"))
    with pytest.raises(ValueError, match="bad.uai:3"):
        kovarn.read_uai(malformed)


def best_keeping(model, evidence):
    """The least energy over the labellings that keep the evidence."""
    ranges = [[evidence[v]] if v in evidence else range(n)
              for v, n in enumerate(model.numbers_of_labels)]
    return min(model.evaluate(list(x)) for x in itertools.product(*ranges))


def grid_model(rng):
    return kovarn.Model.from_grid(rng.uniform(0.0, 3.0, size=(2, 3, 3)), "potts", weight=1.5)


MODELS = {"mixed": (mixed_model, ["bp", "icm", "auto", "bruteforce"]),
          "grid": (grid_model, ["trws", "bp", "icm", "expansion", "auto", "bruteforce"])}


@pytest.mark.parametrize("name", MODELS)
def test_evidence_is_never_contradicted(rng, name):
    make, methods = MODELS[name]
    model = make(rng)
    counts = model.numbers_of_labels
    for observed in (0, 1, 3, len(counts)):
        variables = rng.choice(len(counts), observed, replace=False)
        evidence = {int(v): int(rng.integers(counts[v])) for v in variables}
        best = best_keeping(model, evidence)
        for method in methods:
            r = model.solve(method, evidence=evidence)
            assert len(r.labels) == len(counts)
            assert all(r.labels[v] == x for v, x in evidence.items()), (method, evidence)
            assert r.energy == pytest.approx(model.evaluate(r.labels), abs=1e-12)
            assert r.energy >= best - 1e-9
            if r.bound is not None:
                assert r.bound <= best + 1e-9
            if method == "bruteforce" or r.optimum:
                assert r.energy == pytest.approx(best, abs=1e-9), (method, evidence)


def test_evidence_files_as_the_command_line_takes_them(rng, tmp_path):
    model = mixed_model(rng)
    evidence = {3: 2, 0: 1}
    expected = model.solve("bruteforce", evidence=evidence)
    text = "2 3 2 0 1\n"
    (tmp_path / "m.evid").write_text(text)
    (tmp_path / "m.evid.gz").write_bytes(gzip.compress(text.encode()))
    for name in ("m.evid", "m.evid.gz"):
        r = model.solve("bruteforce", evidence=tmp_path / name)
        assert r.labels.tolist() == expected.labels.tolist() and r.energy == expected.energy
    (tmp_path / "two.evid").write_text("2 3 2\n3 1\n")
    with pytest.raises(ValueError, match="two.evid:2.*variable 3"):
        model.solve("icm", evidence=tmp_path / "two.evid")
    with pytest.raises(FileNotFoundError):
        model.solve("icm", evidence=tmp_path / "none.evid")


@pytest.mark.parametrize("evidence, error, words", [
    ({5: 0}, ValueError, ["evidence", "variable 5"]),
    ({1: 3}, ValueError, ["evidence", "label 3"]),
    ({-1: 0}, ValueError, ["evidence"]),
    ({0: 1.0}, TypeError, ["evidence"]),
    ([(0, 1)], TypeError, ["evidence", "dict"]),
])
def test_bad_evidence(rng, evidence, error, words):
    with pytest.raises(error) as caught:
        mixed_model(rng).solve("icm", evidence=evidence)
    for word in words:
        assert word in str(caught.value)


def test_a_start_keeps_the_evidence(rng):
    model = mixed_model(rng)
    start = [1, 2, 0, 3, 1]
    r = model.solve("icm", evidence={0: 1, 3: 3}, init=start)
    assert r.labels[0] == 1 and r.labels[3] == 3
    assert r.energy <= model.evaluate(start) + 1e-12
    with pytest.raises(ValueError, match="init.*evidence"):
        model.solve("icm", evidence={0: 0}, init=start)
