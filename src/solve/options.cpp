// Command-line parsing of kovarn-solve: options may come before, between or after the
// positional arguments, as "--name value", "--name=value" or "-x value"; "--" ends the options.
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "methods.hpp"

namespace kovarn_solve {
namespace {

// Parses text as a finite number of at least 0, or above 0 when allowZero is false, and throws
// UsageError naming option otherwise. std::from_chars ignores the locale, so the decimal sign is a
// point everywhere, and it skips no leading blanks.
double realValue(const std::string& option, const std::string& text, bool allowZero = true) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // Each test catches a different input: "5s" leaves result.ptr before end, "1e999" sets
    // result.ec to out of range, and "inf" or "nan" parse without error and are stopped only by
    // std::isfinite.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value) ||
        value < 0.0 || (!allowZero && value == 0.0)) {
        throw UsageError(option + ": expected a " + (allowZero ? "non-negative" : "positive") +
                         " number, found '" + text + "'");
    }
    return value;
}

// Parses a whole decimal number from 0 to largest. For an unsigned type std::from_chars accepts no
// minus sign, so "-1" is refused instead of wrapping to a huge value, and a number too large for
// 64 bits is reported through result.ec before the comparison with largest matters.
std::uint64_t integerValue(const std::string& option, const std::string& text,
                           std::uint64_t largest) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value > largest) {
        throw UsageError(option + ": expected an integer from 0 to " + std::to_string(largest) +
                         ", found '" + text + "'");
    }
    return value;
}

} // namespace

std::string usage() {
    std::string text =
        "usage: kovarn-solve [options] MODEL [EVIDENCE]\n"
        "       kovarn-solve MODEL EVIDENCE QUERY MPE\n"
        "Finds a labelling of least energy (the MPE) of a UAI model file (MARKOV or BAYES;\n"
        "log domain when the name ends in .LG; gzip-compressed when it ends in .gz). MODEL '-'\n"
        "reads standard input. Observed variables are fixed and removed, and labels that zero\n"
        "potentials forbid are removed, before any optimiser runs; a labelling that takes a zero\n"
        "potential is reported INFEASIBLE, proven or none found within the limit.\n"
        "\n"
        "options:\n"
        "  -a, --algorithm NAME   one of:\n";
    // The names and summaries come from the method table, so a new row shows up in the help
    // without an edit here.
    for (const AlgorithmRow& row : algorithmRows()) {
        text += "                           " + std::string(row.name) + ": " + row.summary + "\n";
    }
    text += "                         Starts: on the grid engine each pixel's cheapest label,\n"
            "                         in the model library label 0 everywhere.\n"
            "  --native               run the model library's optimisers on grids too\n"
            "  -n, --iterations N     at most N iterations (default 100); auto's TRW-S or SRMP\n"
            "                         stage runs up to 100 N, until the gap closes or its bound\n"
            "                         rises by less than 1e-6 of itself over 50 iterations\n"
            "  -t, --time-limit S     stop after S seconds (default: INF_TIME when set)\n"
            "  --gap G                stop at relative gap G (a fraction: 0.01 is 1%)\n"
            "  --seed S               label order of the moves, drawn from a generator of the\n"
            "                         solve's own seeded with S, on either engine (default 0)\n"
            "  -j, --threads N        threads of trws, bps and maxprodbp on grids (default 1; 0:\n"
            "                         every core this process may use; the result is the same)\n"
            "  -o, --output FILE      write the result to FILE after every improvement\n"
            "  --log-domain           the model file holds logarithms of potentials\n"
            "  --log-base B           base of those logarithms (default e)\n"
            "  --zero-cost C          zero potentials are costs C, not constraints (default: a\n"
            "                         hard cost above every labelling without one)\n"
            "  -q, --quiet            no progress lines\n"
            "  -v, --verbose          a progress line at every step (default: every 10)\n"
            "  --version, --help\n"
            "\n"
            "Energies are summed in double on the model. OPTIMUM is printed only when a bound\n"
            "of the model as given (or an exhaustive search) proves the labelling optimal, the\n"
            "gap within the rounding of that sum.\n"
            "\n"
            "exit status: 0 solved, 2 usage, parse or input/output error, 3 not applicable,\n"
            "4 time limit reached (the best labelling found is still written)\n";
    return text;
}

// Reads the arguments from left to right, skipping argv[0]; when an option is repeated the later
// value wins. Throws UsageError at the first argument it cannot accept. infTime may be null,
// meaning no default time limit.
Options parseOptions(int argc, const char* const* argv, const char* infTime) {
    Options options;
    // Read before the arguments so that -t can override it. It goes through the same check as -t,
    // so a malformed value is refused even when -t follows.
    if (infTime != nullptr) {
        options.timeLimit = realValue("INF_TIME", infTime);
    }
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" has size 1 and so counts as positional, which is how standard input is named
        // as the model. After "--" even "-x.uai" is taken as a file name.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Holds the text after the first '=' of a long option: "--output=a=b" gives "a=b", and
        // "--gap=" gives an empty string, which still counts as attached. arg is cut to the bare
        // name so that the comparisons and messages below see "--output". Short options are not
        // split, so "-n=5" ends as an unknown option.
        std::optional<std::string> attached;
        if (arg.compare(0, 2, "--") == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                attached = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        // Returns the attached value or else consumes the next argument by advancing the loop's
        // own i, so a branch must call it just once. The next argument is taken whatever it looks
        // like: "-t -5" passes "-5" to realValue, which refuses it.
        auto value = [&]() -> std::string {
            if (attached) {
                return *attached;
            }
            if (i + 1 >= argc) {
                throw UsageError(arg + ": expected a value");
            }
            return argv[++i];
        };
        // Every option without a value calls this first, so that "--quiet=1" is an error and not
        // silently read as "--quiet".
        auto flag = [&]() {
            if (attached) {
                throw UsageError(arg + ": takes no value");
            }
        };
        if (arg == "-a" || arg == "--algorithm") {
            options.algorithm = value();
            // Looked up while parsing, so a misspelt name is a usage error that lists the valid
            // ones, before any model is read.
            if (findAlgorithm(options.algorithm) == nullptr) {
                throw UsageError(arg + ": unknown algorithm '" + options.algorithm +
                                 "', expected one of " + algorithmNames());
            }
        } else if (arg == "-n" || arg == "--iterations") {
            options.iterations =
                integerValue(arg, value(), std::numeric_limits<std::uint32_t>::max());
        } else if (arg == "-t" || arg == "--time-limit") {
            options.timeLimit = realValue(arg, value());
        } else if (arg == "--gap") {
            // Zero is allowed: the solve then stops on the gap only once the bound has met the
            // energy.
            options.gap = realValue(arg, value());
        } else if (arg == "--seed") {
            // The limit passed to integerValue makes this narrowing cast lossless.
            options.seed = static_cast<std::uint32_t>(
                integerValue(arg, value(), std::numeric_limits<std::uint32_t>::max()));
        } else if (arg == "-j" || arg == "--threads") {
            options.threads = integerValue(arg, value(), 4096);
        } else if (arg == "-o" || arg == "--output") {
            options.output = value();
            // Reached by "--output=" or by an empty argument after -o.
            if (options.output->empty()) {
                throw UsageError(arg + ": expected a file name");
            }
        } else if (arg == "--log-domain") {
            flag();
            options.read.domain = kovarn::uai::Domain::LOG;
        } else if (arg == "--log-base") {
            options.read.logBase = realValue(arg, value(), false);
            // Logarithms to base 1 do not exist, since ln 1 is 0; base 0 is already refused by
            // passing false for allowZero.
            if (options.read.logBase == 1.0) {
                throw UsageError(arg + ": the base must not be 1");
            }
        } else if (arg == "--zero-cost") {
            options.read.zeroCost = realValue(arg, value());
        } else if (arg == "--native") {
            flag();
            options.native = true;
        } else if (arg == "-q" || arg == "--quiet") {
            flag();
            // Shares one field with -v, so the last of the two on the command line decides.
            options.verbosity = Verbosity::QUIET;
        } else if (arg == "-v" || arg == "--verbose") {
            flag();
            options.verbosity = Verbosity::VERBOSE;
        } else if (arg == "-h" || arg == "--help") {
            flag();
            options.help = true;
        } else if (arg == "--version") {
            flag();
            options.version = true;
        } else {
            throw UsageError("unknown option '" + arg + "' (see --help)");
        }
    }
    // Returns before the positional arguments are checked, so "--help" works without a model; an
    // invalid option anywhere on the line still throws first.
    if (options.help || options.version) {
        return options;
    }
    if (positional.empty()) {
        throw UsageError("expected a model file (see --help)");
    }
    // One, two or four arguments are valid. Three would be a query without its task, so they are
    // refused rather than guessed at.
    if (positional.size() == 3 || positional.size() > 4) {
        throw UsageError("expected MODEL [EVIDENCE] or MODEL EVIDENCE QUERY TASK, found " +
                         std::to_string(positional.size()) + " arguments");
    }
    options.model = positional[0];
    if (positional.size() >= 2) {
        options.evidence = positional[1];
    }
    // The four-argument form also sets evidence above. The third argument, the query, is accepted
    // but not stored, and the task is copied as given without being compared with "MPE" here.
    if (positional.size() == 4) {
        options.competition = true;
        options.task = positional[3];
    }
    return options;
}

} // namespace kovarn_solve
