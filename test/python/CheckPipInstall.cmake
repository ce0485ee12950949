# `pip install .` builds the same module: copies the package sources into WORK_DIR, installs
# them offline into a fresh virtual environment that sees the system's packages, and imports
# and runs the module from outside the source tree.
# Inputs: SOURCE_DIR, WORK_DIR, PYTHON. Each run takes a folder of its own below WORK_DIR; a
# passing run removes it, a failing one keeps it.
include(${SOURCE_DIR}/cmake/RunFolder.cmake)
file(MAKE_DIRECTORY ${WORK_DIR}/source)
foreach(item include src python pyproject.toml setup.py README.md)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${WORK_DIR}/source)
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
run(${WORK_DIR}/venv/bin/python -m pip install --quiet --no-build-isolation --no-index ${WORK_DIR}/source)
run(${WORK_DIR}/venv/bin/python -c
  "import kovarn, numpy as np; r = kovarn.solve_grid(np.eye(3)[:, :, None] * [0.0, 2.0]); assert r.energy == kovarn.grid_energy(r.labels, np.eye(3)[:, :, None] * [0.0, 2.0]); assert '/venv/' in kovarn._kovarn.__file__, kovarn._kovarn.__file__; print(kovarn.__version__, kovarn._kovarn.__file__)")
# The type information editors complete the API from is installed next to the module.
run(${WORK_DIR}/venv/bin/python -c
  "import kovarn, os; d = os.path.dirname(kovarn.__file__); missing = [f for f in ('py.typed', '_kovarn.pyi') if not os.path.isfile(os.path.join(d, f))]; assert not missing, missing")
file(REMOVE_RECURSE ${WORK_DIR})
