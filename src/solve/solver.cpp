// kovarn-solve's run. Everything the user gives is checked before an optimiser is built: the
// model and evidence by the reader, applicability and costs by the one solve of the method table
// (methods.hpp), so no input reaches a process-ending path of the MRF library. Energies are
// summed in double from the model's tables, whichever engine found the labelling.
#include "solver.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovarn/grid/from_model.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/progress.hpp"
#include "methods.hpp"

namespace kovarn_solve {
namespace {

// A file that cannot be read or written (exit status 2).
class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

std::string plain(const std::exception& e) { return Context::plain(e); }

// Whether x pays a hard cost (a zero potential or violated evidence) anywhere.
bool paysHardCost(const Model& gm, const Labels& x, double hardCost) {
    Labels local;
    for (std::size_t j = 0; j < gm.numberOfFactors(); ++j) {
        local.assign(std::max<std::size_t>(1, gm[j].numberOfVariables()), 0);
        for (std::size_t i = 0; i < gm[j].numberOfVariables(); ++i) {
            local[i] = x[gm[j].variableIndex(i)];
        }
        if (gm[j](local.begin()) >= hardCost) {
            return true;
        }
    }
    return false;
}

std::size_t printEvery(const Options& options) {
    switch (options.verbosity) {
    case Verbosity::QUIET:
        return 0;
    case Verbosity::VERBOSE:
        return 1;
    default:
        return 10;
    }
}

std::string modelLine(const Model& gm, const std::optional<kovarn::grid::ModelGrid>& layout) {
    std::size_t largestOrder = 0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        largestOrder = std::max(largestOrder, gm[f].numberOfVariables());
    }
    std::size_t fewest = gm.numberOfLabels(0);
    std::size_t most = fewest;
    for (std::size_t v = 1; v < gm.numberOfVariables(); ++v) {
        fewest = std::min(fewest, gm.numberOfLabels(v));
        most = std::max(most, gm.numberOfLabels(v));
    }
    std::string line = layout
        ? "grid " + std::to_string(layout->width) + " x " + std::to_string(layout->height)
        : std::string("general");
    line += "; " + std::to_string(gm.numberOfVariables()) + " variables, " +
        std::to_string(gm.numberOfFactors()) + " factors, largest order " +
        std::to_string(largestOrder) + ", ";
    line += fewest == most ? std::to_string(most) + " labels"
                           : std::to_string(fewest) + " to " + std::to_string(most) + " labels";
    return line;
}

std::string fileName(const std::string& path) {
    if (path == "-") {
        return "stdin";
    }
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int solve(const Options& options, std::ostream& out, std::ostream& err) {
    if (options.competition && options.task != "MPE") {
        throw NotApplicable("task '" + options.task + "' is not supported, only MPE");
    }
    const AlgorithmRow* row = findAlgorithm(options.algorithm);
    if (row == nullptr) {
        throw NotApplicable("unknown algorithm '" + options.algorithm + "'");
    }
    kovarn::uai::ReadInfo info;
    Model gm = kovarn::uai::readModel(options.model, options.read, &info);
    bool hard = info.zeroPotentials > 0;
    if (options.evidence) {
        const kovarn::uai::Evidence evidence = kovarn::uai::readEvidence(*options.evidence);
        kovarn::uai::applyEvidence(gm, evidence, info.hardCost);
        hard = hard || !evidence.observations.empty();
    }
    const std::optional<kovarn::grid::ModelGrid> layout = kovarn::grid::modelGrid(gm);

    std::optional<std::string> path = options.output;
    if (!path && options.competition) {
        path = fileName(options.model) + ".MPE";
    }
    Request request;
    request.algorithm = options.algorithm;
    request.iterations = options.iterations;
    request.timeLimit = options.timeLimit;
    request.gap = options.gap;
    request.seed = options.seed;
    request.threads = options.threads;
    request.native = options.native;
    const std::size_t every = printEvery(options);
    request.progress = [&](const kovarn::Progress& p) {
        if (every != 0 && p.step % every == 0) {
            kovarn::printProgress(err, p);
        }
        return true;
    };
    // The output file is written when the optimiser starts and after every improvement, through
    // a temporary file, so that it is always a complete result and a run refused before it
    // starts leaves none.
    request.improved = [&](const Labels& x, double) {
        if (!path) {
            return;
        }
        try {
            kovarn::uai::writeResult(*path, x);
        } catch (const kovarn::RuntimeError& e) {
            throw InputError(plain(e));
        }
    };
    const Clock::time_point start = Clock::now();
    const Outcome run = solveModel(gm, request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const double energy = run.energy;
    out << "model      " << modelLine(gm, layout) << '\n';
    out << "algorithm  " << run.algorithm << '\n';
    out << std::setprecision(10) << "energy     " << energy << '\n';
    if (run.bound) {
        const double gap = kovarn::relativeGap(energy, *run.bound);
        out << "bound      " << *run.bound << '\n';
        out << std::fixed << std::setprecision(2) << "gap        " << 100.0 * std::fmax(gap, 0.0)
            << "%\n";
    }
    out << std::fixed << std::setprecision(3) << "time       " << seconds << " s\n";
    out << "iterations " << run.iterations << '\n';
    out.unsetf(std::ios_base::floatfield);
    if (run.timeLimitReached) {
        out << "TIME LIMIT\n";
    }
    if (run.optimum) {
        out << "OPTIMUM\n";
    }
    if (hard && paysHardCost(gm, run.labels, info.hardCost)) {
        out << "INFEASIBLE\n";
    }
    if (!path) {
        out << run.labels.size();
        for (const std::size_t x : run.labels) {
            out << ' ' << x;
        }
        out << '\n';
    }
    return run.timeLimitReached ? TIME_LIMIT : SOLVED;
}

} // namespace

int run(const Options& options, std::ostream& out, std::ostream& err) {
    try {
        return solve(options, out, err);
    } catch (const kovarn::uai::ParseError& e) {
        err << "kovarn-solve: " << e.message() << '\n';
        return INPUT_ERROR;
    } catch (const InputError& e) {
        err << "kovarn-solve: " << e.what() << '\n';
        return INPUT_ERROR;
    } catch (const NotApplicable& e) {
        err << "kovarn-solve: " << e.what() << '\n';
        return NOT_APPLICABLE;
    } catch (const std::bad_alloc&) {
        err << "kovarn-solve: not enough memory for this model and algorithm\n";
        return NOT_APPLICABLE;
    } catch (const std::exception& e) {
        err << "kovarn-solve: " << plain(e) << '\n';
        return INPUT_ERROR;
    }
}

} // namespace kovarn_solve
