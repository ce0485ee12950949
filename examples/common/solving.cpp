#include "solving.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <vector>

#include "cli.hpp"
#include "image.hpp"

namespace kovarn_examples {

const char* const solveUsage =
    "  --algorithm A     trws, bps, maxprodbp, icm, expansion or swap\n"
    "  --iterations N    at most N steps (iterations, sweeps or move cycles)\n"
    "  --seed S          seed of the synthetic input and of the move order\n"
    "  --trace FILE.csv  step, seconds, energy and bound after every step\n";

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
        if (settings.iterations == 0) {
            throw UsageError("--iterations: must be at least 1");
        }
    } else if (arg == "--seed") {
        settings.seed =
            static_cast<unsigned>(parseCount(arg, optionValue(argc, argv, i), 4294967295u));
    } else if (arg == "--trace") {
        settings.trace = optionValue(argc, argv, i);
    } else {
        return false;
    }
    return true;
}

kovarn::grid::Result runSolve(kovarn::grid::Problem& problem, const SolveSettings& settings) {
    if (settings.method == kovarn::grid::Method::ICM) {
        const std::vector<double>& unary = problem.unary();
        const std::size_t labels = problem.labels();
        std::vector<int> start(problem.pixels(), 0);
        for (std::size_t p = 0; p < start.size(); ++p) {
            const auto first = unary.begin() + static_cast<std::ptrdiff_t>(p * labels);
            const auto best = std::min_element(first, first + static_cast<std::ptrdiff_t>(labels));
            start[p] = static_cast<int>(best - first);
        }
        problem.setInitialLabels(start);
    }
    kovarn::grid::Options options;
    options.iterations = settings.iterations;
    options.seed = settings.seed;
    std::ostringstream trace;
    trace.precision(17);
    trace << "step,seconds,energy,bound\n";
    const auto start = std::chrono::steady_clock::now();
    if (!settings.trace.empty()) {
        options.progress = [&](const kovarn::grid::Progress& p) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            trace << p.step << "," << elapsed.count() << "," << p.energy << ",";
            if (p.bound) {
                trace << *p.bound;
            }
            trace << "\n";
            return true;
        };
    }
    if (!settings.trace.empty()) {
        checkOutput(settings.trace);
    }
    kovarn::grid::Result result = kovarn::grid::solve(problem, settings.method, options);
    if (!settings.trace.empty()) {
        writeFile(settings.trace, trace.str());
    }
    return result;
}

} // namespace kovarn_examples
