#pragma once
// kovarn-solve's run: reads the model and evidence, picks the optimiser, shows progress on the
// error stream, keeps the output file complete, and prints the summary.

#include <iosfwd>

#include "options.hpp"

namespace kovarn_solve {

enum ExitStatus { SOLVED = 0, INPUT_ERROR = 2, NOT_APPLICABLE = 3, TIME_LIMIT = 4 };

// Runs the solver; the summary and the result line go to out, progress lines and diagnostics
// to err. Returns the exit status.
int run(const Options& options, std::ostream& out, std::ostream& err);

} // namespace kovarn_solve
