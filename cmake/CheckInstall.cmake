# Builds and installs kovarn into a prefix of its own below WORK_DIR (tests, benchmarks, the
# self-test, the examples and the Python module off), then builds
# examples/consumer against the installed package and runs it. Fails on the first step that fails.
# Each run takes a folder of its own; a passing run removes it, a failing one keeps it.
include(${CMAKE_CURRENT_LIST_DIR}/RunFolder.cmake)
function(run_step)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${ARGV}")
  endif()
endfunction()
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release -DKOVARN_BUILD_TESTS=OFF -DKOVARN_BUILD_SELFTEST=OFF
  -DKOVARN_BUILD_EXAMPLES=OFF -DKOVARN_BUILD_PYTHON=OFF
  -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/prefix)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 4)
run_step(${CMAKE_COMMAND} --install ${WORK_DIR}/build)
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${WORK_DIR}/consumer -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run_step(${WORK_DIR}/consumer/consumer)
file(REMOVE_RECURSE ${WORK_DIR})
