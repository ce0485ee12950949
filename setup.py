"""Builds the extension kovarn._kovarn from the C++ sources; the metadata is in pyproject.toml.

Offline, in a virtual environment that sees the system's numpy and pybind11:
    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .
"""

from glob import glob

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

# Compile jobs: KOVARN_BUILD_JOBS, 4 by default.
ParallelCompile("KOVARN_BUILD_JOBS", default=4).install()

SOURCES = sorted(["python/src/module.cpp", "src/solve/methods.cpp"] + glob("src/grid/*.cpp")
                 + glob("src/io/*.cpp") + glob("src/external/mrf/*.cpp"))

setup(
    ext_modules=[
        Pybind11Extension(
            "kovarn._kovarn",
            SOURCES,
            include_dirs=["include", "src/external/mrf/include", "src/solve", "src/uaifile", "src"],
            # .uai.gz files.
            libraries=["z"],
            cxx_std=17,
            # As CMake compiles the MRF library: assertions on (part of its contract), no
            # contraction of floating-point expressions.
            extra_compile_args=["-UNDEBUG", "-ffp-contract=off"],
        )
    ],
    cmdclass={"build_ext": build_ext},
)
