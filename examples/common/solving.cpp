/*
 * Turns command-line solver options into settings, refuses a problem too large for memory, and
 * runs one solve with progress and an optional trace. SolveSettings links these steps:
 * parseSolveOption fills it one argument at a time, while checkMemory and runSolve only read it.
 * checkMemory has to be called before the program allocates its cost arrays, because runSolve
 * neither calls it nor knows of those arrays.
 */
#include "solving.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "image.hpp"
#include "kovarn/utilities/progress.hpp"
#include "progress.hpp"

namespace kovarn_examples {

// A const at namespace scope has internal linkage by default; the extern declaration in
// solving.hpp, included above, is what lets other source files link to this one.
const char* const solveUsage =
    "  --algorithm A     trws, bps, maxprodbp, icm, expansion or swap, each starting from\n"
    "                    every pixel's cheapest label\n"
    "  --iterations N    at most N steps (iterations, sweeps or move cycles)\n"
    "  --seed S          seed of the synthetic input and of the move order\n"
    "  -j, --threads N   threads of trws, bps and maxprodbp (default 0: every core this\n"
    "                    process may use; the result is the same for every count)\n"
    "  --trace FILE.csv  step, seconds, energy and bound after every step\n"
    "  --max-memory MIB  refuse a problem that needs more (default: the memory available)\n"
    "  -q, --quiet       no progress on standard error\n";

// Tests argv[i] against each option in turn, so a repeated option overwrites its earlier value. On
// false both i and settings are untouched, and the caller can try its own options on the same
// argument.
bool parseSolveOption(int argc, char** argv, int& i, SolveSettings& settings) {
    const std::string arg = argv[i];
    if (arg == "--algorithm" || arg == "-a") {
        const std::string name = optionValue(argc, argv, i);
        try {
            settings.method = kovarn::grid::methodFromName(name);
        } catch (const kovarn::grid::InvalidArgument&) {
            throw UsageError("--algorithm: unknown method '" + name +
                             "' (trws, bps, maxprodbp, icm, expansion, swap)");
        }
    } else if (arg == "--iterations") {
        settings.iterations = parseCount(arg, optionValue(argc, argv, i), 1000000);
        // Zero has to be refused separately because parseCount is given only an upper limit; for
        // --threads zero is a valid value.
        if (settings.iterations == 0) {
            throw UsageError("--iterations: must be at least 1");
        }
    } else if (arg == "--seed") {
        settings.seed = parseSeed(arg, optionValue(argc, argv, i));
    } else if (arg == "-j" || arg == "--threads") {
        settings.threads = parseCount(arg, optionValue(argc, argv, i), 4096);
    } else if (arg == "--trace") {
        settings.trace = optionValue(argc, argv, i);
    } else if (arg == "--max-memory") {
        // The largest MiB count whose conversion to bytes still fits in size_t, so the shift by 20
        // loses no bits: 512 becomes 536870912.
        const std::size_t largest = std::numeric_limits<std::size_t>::max() >> 20;
        settings.maxMemory = parseCount(arg, optionValue(argc, argv, i), largest) << 20;
    } else if (arg == "-q" || arg == "--quiet") {
        settings.quiet = true;
    } else {
        return false;
    }
    return true;
}

void checkMemory(std::size_t width, std::size_t height, std::size_t labels,
                 const SolveSettings& settings, std::size_t arrays) {
    const kovarn::grid::Method method = settings.method;
    const std::size_t solve = kovarn::grid::estimateMemory(width, height, labels, method,
                                                           kovarn::grid::CostStorage::Copied);
    const std::size_t limit = std::numeric_limits<std::size_t>::max();
    const std::size_t costs = width * height * labels; // estimateMemory checked this product
    // The order of the tests matters: the first bounds the product costs * sizeof(double) *
    // arrays, so the second can compute it without wrapping. 640 x 480 pixels with 16 labels give
    // 4915200 costs, or 37.5 MiB for each extra array. On overflow the need is set to the largest
    // size_t instead of a small wrapped number.
    const bool overflows = arrays != 0 &&
        (costs > limit / sizeof(double) / arrays ||
         solve > limit - costs * sizeof(double) * arrays);
    const std::size_t needed = overflows ? limit : solve + costs * sizeof(double) * arrays;
    // Tests whether a limit was given, not its value, so an explicit limit of 0 still counts as a
    // limit.
    const std::size_t available =
        settings.maxMemory ? *settings.maxMemory : kovarn::grid::availableMemory();
    if (needed > available) {
        std::ostringstream message;
        message << width << " x " << height << " pixels with " << labels << " labels need about "
                << needed / (1 << 20) << " MiB (" << kovarn::grid::methodName(method)
                << "), more than the " << available / (1 << 20) << " MiB "
                << (settings.maxMemory ? "allowed" : "available");
        throw kovarn::grid::MemoryError(message.str());
    }
}

kovarn::grid::Result runSolve(kovarn::grid::Problem& problem, const SolveSettings& settings,
                              const std::string& what) {
    kovarn::grid::Options options;
    options.iterations = settings.iterations;
    options.seed = settings.seed;
    options.threads = settings.threads;
    options.memoryLimit = settings.maxMemory;
    std::ostringstream trace;
    trace.precision(17);
    trace << "step,seconds,energy,bound\n";
    ProgressLine line(settings.quiet);
    const std::string prefix = what + kovarn::grid::methodName(settings.method) + " ";
    // Captures the local stream, line and prefix by reference, which is valid because solve runs
    // inside this function. Trace rows are gathered even when quiet.
    options.progress = [&](const kovarn::grid::Progress& p) {
        if (!settings.trace.empty()) {
            trace << p.step << "," << p.seconds << "," << p.energy << ",";
            // A step without a bound leaves the last field empty, so each row still has four
            // columns.
            if (p.bound) {
                trace << *p.bound;
            }
            trace << "\n";
        }
        if (!line.quiet()) {
            std::ostringstream text;
            kovarn::printProgress(text, p);
            std::string shown = text.str();
            if (!shown.empty() && shown.back() == '\n') {
                shown.pop_back();
            }
            line.show(prefix + shown);
        }
        return true;
    };
    // Checked before the solve, so that a path checkOutput rejects does not cost a whole run.
    if (!settings.trace.empty()) {
        checkOutput(settings.trace);
    }
    kovarn::grid::Result result = kovarn::grid::solve(problem, settings.method, options);
    line.finish();
    // The optimisers need not end on their best labelling (message passing oscillates).
    if (result.bestEnergy < result.energy) {
        // The move empties bestLabels, so it is filled again from labels and both fields stay
        // usable. If the last energy is 120 and the best 115, the result reports 115, while the
        // trace's last row keeps its own value.
        result.labels = std::move(result.bestLabels);
        result.energy = result.bestEnergy;
        result.bestLabels = result.labels;
    }
    if (!settings.trace.empty()) {
        writeFile(settings.trace, trace.str());
    }
    return result;
}

} // namespace kovarn_examples
