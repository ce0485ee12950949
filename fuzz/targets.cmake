# The fuzz targets, one line each: kovarn_fuzz_target(name source libraries...).
# fuzz/CMakeLists.txt builds each as a libFuzzer program; test/fuzz replays the corpus in
# fuzz/corpus/<name> through it in every build.
kovarn_fuzz_target(mrflib_fuzz mrflib_fuzz.cpp kovarn::mrflib)
kovarn_fuzz_target(uai_fuzz uai_fuzz.cpp kovarn::core)
kovarn_fuzz_target(solve_fuzz solve_fuzz.cpp kovarn_solve_parts)
