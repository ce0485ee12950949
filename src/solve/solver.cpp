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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "footprint.hpp"
#include "io/output.hpp"
#include "kovarn/grid/from_model.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/progress.hpp"
#include "methods.hpp"
#include "uaifile.hpp"

namespace kovarn_solve {
namespace {

// A file that cannot be read or written (exit status 2).
class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

std::string plain(const std::exception& e) { return Context::plain(e); }

// Whether the output is a device or a FIFO, written in place; fails (InputError) when it
// cannot be written at all.
bool outputInPlace(const std::string& path) {
    try {
        kovarn_io::checkOutput(path);
        return kovarn_io::writtenInPlace(path);
    } catch (const kovarn_io::OutputError& e) {
        throw InputError(e.what());
    }
}

void writeResultFile(const std::string& path, const Labels& x) {
    std::ostringstream text;
    kovarn::uai::writeResult(text, x);
    try {
        kovarn_io::writeOutput(path, text.str());
    } catch (const kovarn_io::OutputError& e) {
        throw InputError(e.what());
    }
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
    const Model gm = kovarn_uaifile::readModel(options.model, options.read, &info);
    // Zero potentials are constraints unless --zero-cost makes them costs; evidence always is.
    const double hardCost = info.hard && info.zeroPotentials > 0
        ? info.hardCost
        : std::numeric_limits<double>::infinity();
    kovarn::uai::Evidence evidence;
    if (options.evidence) {
        evidence = kovarn_uaifile::readEvidence(*options.evidence);
    }
    // Observed variables are fixed and removed, labels that zero potentials forbid removed; the
    // optimisers see what remains. The conditioning lists every label of every variable: its
    // memory is checked first.
    checkMemory(16.0 * modelSizes(gm).labels, "conditioning the model");
    const kovarn::Conditioned<Model> conditioned =
        kovarn::uai::applyEvidence(gm, evidence, hardCost);
    const Model& reduced = conditioned.model;
    const std::optional<kovarn::grid::ModelGrid> layout = kovarn::grid::modelGrid(gm);

    std::optional<std::string> path = options.output;
    if (!path && options.competition) {
        path = fileName(options.model) + ".MPE";
    }
    Request request;
    static_cast<Settings&>(request) = options;
    const std::size_t every = printEvery(options);
    request.progress = [&](const kovarn::Progress& p) {
        if (every != 0 && p.step % every == 0) {
            kovarn::printProgress(err, p);
        }
        return true;
    };
    // The output file is checked before anything is solved. A regular (or new) file is written
    // when the optimiser starts and after every improvement, each time replaced whole, so that it
    // always holds a complete result and a run refused before it starts leaves none; a device or
    // a FIFO is written once, at the end.
    const bool inPlace = path && outputInPlace(*path);
    request.hardCost = hardCost;
    request.improved = [&](const Labels& y, double) {
        if (path && !inPlace) {
            writeResultFile(*path, conditioned.expand(y));
        }
    };
    const Clock::time_point start = Clock::now();
    Outcome run;
    Labels labels = conditioned.fixed;
    if (conditioned.infeasible) {
        // Nothing to solve: the labelling printed keeps the observations, 0 elsewhere.
        for (std::size_t& x : labels) {
            x = x == kovarn::Conditioned<Model>::npos ? 0 : x;
        }
        for (const kovarn::uai::Evidence::Observation& o : evidence.observations) {
            labels[o.variable] = o.label;
        }
        run.algorithm = "none: " + conditioned.reason;
        run.infeasible = true;
        if (path) {
            writeResultFile(*path, labels);
        }
    } else {
        if (row->native == nullptr && layout && !kovarn::grid::modelGrid(reduced)) {
            throw NotApplicable(std::string("-a ") + row->name +
                                ": the model is a grid, but the evidence and zero potentials "
                                "leave one that is not (observed variables are removed); try "
                                "-a trws or -a bp");
        }
        run = solveModel(reduced, request);
        labels = conditioned.expand(run.labels);
        if (inPlace) {
            writeResultFile(*path, labels);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const double energy = energyOf(gm, labels);
    const bool zero = kovarn::uai::takesZeroPotential(gm, info, labels);
    // A labelling that takes a zero potential is never claimed optimal, and its reason says
    // whether a labelling without one is known not to exist.
    const bool optimum = run.optimum && !zero;
    out << "model      " << modelLine(gm, layout) << '\n';
    if (!evidence.observations.empty() || conditioned.removedLabels > 0) {
        out << "reduced    " << conditioned.variableOf.size() << " free variables, "
            << conditioned.removedLabels << " labels removed by zero potentials\n";
    }
    out << "algorithm  " << run.algorithm << '\n';
    out << std::setprecision(10) << "energy     " << energy << '\n';
    if (run.bound && !zero) {
        const double gap = kovarn::relativeGap(energy, *run.bound);
        out << "bound      " << *run.bound << '\n';
        out << std::fixed << std::setprecision(2) << "gap        " << 100.0 * std::fmax(gap, 0.0)
            << "%\n";
    }
    out << std::fixed << std::setprecision(3) << "time       " << seconds << " s\n";
    out << "iterations " << run.iterations << '\n';
    if (run.proven) {
        out << std::setprecision(1) << "proven     " << 100.0 * *run.proven
            << "% of the variables\n";
    }
    out.unsetf(std::ios_base::floatfield);
    if (run.timeLimitReached) {
        out << "TIME LIMIT\n";
    }
    if (optimum) {
        out << "OPTIMUM\n";
    }
    if (zero || conditioned.infeasible) {
        // Proven: by the conditioning, the search, or an optimum that pays a hard cost (every
        // labelling that takes no zero potential costs less than the hard cost).
        const bool proven = conditioned.infeasible || run.infeasible || (run.optimum && info.hard);
        out << "INFEASIBLE "
            << (proven          ? "proven"
                    : info.hard ? "none found within the limit"
                                : "(zero potentials priced by --zero-cost)")
            << '\n';
    }
    if (!path) {
        out << labels.size();
        for (const std::size_t x : labels) {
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
    } catch (const kovarn::grid::MemoryError& e) {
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
