"""The models under examples/data are what their script makes, and the Python example runs."""

import os
import subprocess
import sys

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
DATA = os.path.join(EXAMPLES, "data")
FILES = ("denoise.uai", "denoise.evid", "denoise.query", "network.uai")


def test_the_script_remakes_the_committed_models(tmp_path):
    subprocess.run([sys.executable, os.path.join(DATA, "make_models.py"), str(tmp_path)],
                   check=True)
    for name in FILES:
        with open(os.path.join(DATA, name), "rb") as committed:
            assert (tmp_path / name).read_bytes() == committed.read(), name


def test_the_python_example_runs(tmp_path):
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, "example.py")], cwd=tmp_path,
                         check=True, capture_output=True, text=True).stdout
    assert out.count("\n") == 4 and "network: auto" in out
