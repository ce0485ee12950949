// The solver options every grid example takes (--algorithm, --iterations, --seed, --trace) and
// one solve through the grid API that writes the per-step trace.
#pragma once

#include <cstddef>
#include <string>

#include "kovarn/grid/solve.hpp"

namespace kovarn_examples {

struct SolveSettings {
    SolveSettings(kovarn::grid::Method m, std::size_t steps) : method(m), iterations(steps) {}

    kovarn::grid::Method method;
    std::size_t iterations;
    unsigned seed = 1;
    std::string trace; // CSV file of step, seconds, energy, bound; none when empty
};

// The option lines of the usage texts.
extern const char* const solveUsage;

// Consumes the solver option at argv[i] (and its value); false when argv[i] is none of them.
// Throws UsageError for a bad value.
bool parseSolveOption(int argc, char** argv, int& i, SolveSettings& settings);

// Solves with the settings. ICM starts from each pixel's cheapest label (the problem's start is
// set to it): from a constant start it rarely moves, since every single change pays the
// smoothness of four edges at once. The trace, when asked for, holds one row per step with the
// seconds since the solve began; it is written whole after the solve (ImageError if that fails).
kovarn::grid::Result runSolve(kovarn::grid::Problem& problem, const SolveSettings& settings);

} // namespace kovarn_examples
