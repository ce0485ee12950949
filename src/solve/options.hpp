#pragma once
// Command line of kovarn-solve: "kovarn-solve [options] MODEL [EVIDENCE]" and the competition
// form "kovarn-solve MODEL EVIDENCE QUERY TASK". Parsing only checks the syntax and the ranges
// of the values; files are opened later.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "kovarn/io/uai.hpp"
#include "methods.hpp"

namespace kovarn_solve {

// A command line that cannot be run (exit status 2).
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

enum class Verbosity { QUIET, NORMAL, VERBOSE };

// The solve settings (algorithm, iterations, time limit, gap, seed, threads, native) and the
// rest of the command line.
struct Options : Settings {
    std::optional<std::string> output;
    Verbosity verbosity = Verbosity::NORMAL;
    kovarn::uai::ReadOptions read;

    std::string model;
    std::optional<std::string> evidence;
    // Competition form: the task named after the query file.
    bool competition = false;
    std::string task;

    bool help = false;
    bool version = false;
};

// Parses argv[1..argc). infTime is the value of INF_TIME, or null when it is not set; it is
// the default time limit. Throws UsageError naming the argument at fault.
Options parseOptions(int argc, const char* const* argv, const char* infTime);

// The text of --help.
std::string usage();

} // namespace kovarn_solve
