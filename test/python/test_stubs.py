"""The stub of the compiled core names exactly what the core defines."""

import ast
import os

from kovarn import _kovarn


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_stub_matches_the_compiled_module():
    path = os.path.join(os.path.dirname(_kovarn.__file__), "_kovarn.pyi")
    with open(path) as f:
        tree = ast.parse(f.read())
    functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef)}
               for n in tree.body if isinstance(n, ast.ClassDef)}
    types = ("Model", "Conditioning")
    compiled = public(n for n in dir(_kovarn) if n not in types and callable(getattr(_kovarn, n)))
    assert functions == compiled
    assert set(classes) == set(types)
    for name in types:
        assert public(classes[name]) == public(vars(getattr(_kovarn, name)))
