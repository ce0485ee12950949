// The solver options every grid example takes (--algorithm, --iterations, --seed, -j, --trace,
// --max-memory, -q) and one solve through the grid API that shows its progress and writes the
// per-step trace.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kovarn/grid/solve.hpp"

namespace kovarn_examples {

struct SolveSettings {
    SolveSettings(kovarn::grid::Method m, std::size_t steps) : method(m), iterations(steps) {}

    kovarn::grid::Method method;
    std::size_t iterations;
    unsigned seed = 1;
    std::size_t threads = 0; // of the message passers; 0: every core the process may use
    std::string trace;       // CSV file of step, seconds, energy, bound; none when empty
    bool quiet = false;      // no progress line on standard error
    // Bytes the program's arrays and the solve may take together; unset: the memory available.
    std::optional<std::size_t> maxMemory;
};

// The option lines of the usage texts.
extern const char* const solveUsage;

// Consumes the solver option at argv[i] (and its value); false when argv[i] is none of them.
// Throws UsageError for a bad value.
bool parseSolveOption(int argc, char** argv, int& i, SolveSettings& settings);

// Throws kovarn::grid::MemoryError (a std::bad_alloc) before anything is allocated when the
// program's cost arrays (`arrays` copies of width x height x labels doubles beside the
// problem's), the problem's costs and the estimate of the settings' solve together exceed
// settings.maxMemory or, without it, the memory available.
void checkMemory(std::size_t width, std::size_t height, std::size_t labels,
                 const SolveSettings& settings, std::size_t arrays);

// Solves with the settings, from the problem's start (each pixel's cheapest label unless the
// problem has initial labels). The trace, when asked for, holds one row per step with the
// seconds since the solve began; it is written whole after the solve (ImageError if that fails).
// Progress (step, energy, bound and gap, seconds) goes to standard error after every step unless
// quiet, each line starting with `what`. The result's labels and energy are those of the best
// labelling seen.
kovarn::grid::Result runSolve(kovarn::grid::Problem& problem, const SolveSettings& settings,
                              const std::string& what = "");

} // namespace kovarn_examples
