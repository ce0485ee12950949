// kovarn-solve's run. Everything the user gives is checked before an optimiser is built: the
// model and evidence by the reader, applicability here and by the optimisers' constructors
// (which throw), so no input reaches a process-ending path of the MRF library. Energies are
// summed in double from the model's tables, whichever engine found the labelling.
#include "solver.hpp"

#include <chrono>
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

#include "algorithms.hpp"
#include "gridform.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/minimizer.hpp"

#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/external/alphabetaswap.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/trws.hpp"
#include "kovarn/inference/visitors.hpp"

namespace kovarn_solve {
namespace {

using Model = kovarn::uai::Model;
using Labels = std::vector<std::size_t>;
using Clock = std::chrono::steady_clock;

const double kInfinity = std::numeric_limits<double>::infinity();

// A run this model or build cannot do (exit status 3).
class NotApplicable : public std::runtime_error {
public:
    explicit NotApplicable(const std::string& message) : std::runtime_error(message) {}
};

// A file that cannot be read or written (exit status 2).
class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

// An exception's text without the library's "Kovarn error: " prefix.
std::string plain(const std::exception& e) {
    const std::string text = e.what();
    const std::string prefix = "Kovarn error: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls f(factor, value) for every factor at labelling x.
template<class F>
void forEachFactorValue(const Model& gm, const Labels& x, F f) {
    Labels local;
    for (std::size_t j = 0; j < gm.numberOfFactors(); ++j) {
        local.assign(std::max<std::size_t>(1, gm[j].numberOfVariables()), 0);
        for (std::size_t i = 0; i < gm[j].numberOfVariables(); ++i) {
            local[i] = x[gm[j].variableIndex(i)];
        }
        f(j, gm[j](local.begin()));
    }
}

double energyOf(const Model& gm, const Labels& x) {
    double sum = 0.0;
    forEachFactorValue(gm, x, [&](std::size_t, float v) { sum += v; });
    return sum;
}

// Whether x pays a hard cost (a zero potential or violated evidence) anywhere.
bool paysHardCost(const Model& gm, const Labels& x, double hardCost) {
    bool pays = false;
    forEachFactorValue(
        gm, x, [&](std::size_t, float v) { pays = pays || v >= static_cast<float>(hardCost); });
    return pays;
}

// The best labelling seen, written to the output file (if any) through a temporary file when
// the optimiser starts and after every improvement, so that the file is always a complete
// result and a run refused before it starts leaves none.
class BestLabelling {
public:
    BestLabelling(const Model& gm, std::optional<std::string> path)
        : gm_(gm), path_(std::move(path)), labels_(gm.numberOfVariables(), 0),
          energy_(energyOf(gm, labels_)) {}

    // Called once the optimiser is built; an unwritable output fails here, before the solve.
    void start() {
        if (!started_) {
            started_ = true;
            write();
        }
    }

    void offer(const Labels& x) {
        const double e = energyOf(gm_, x);
        if (e < energy_) {
            labels_ = x;
            energy_ = e;
            write();
        }
    }

    const Labels& labels() const { return labels_; }
    double energy() const { return energy_; }
    const std::optional<std::string>& path() const { return path_; }

private:
    void write() const {
        if (!path_ || !started_) {
            return;
        }
        try {
            kovarn::uai::writeResult(*path_, labels_);
        } catch (const kovarn::RuntimeError& e) {
            throw InputError(plain(e));
        }
    }

    const Model& gm_;
    std::optional<std::string> path_;
    Labels labels_;
    double energy_;
    bool started_ = false;
};

// What a run reports beyond the labelling.
struct Run {
    std::string algorithm;
    std::optional<double> bound;
    std::size_t iterations = 0;
    bool timeLimitReached = false;
    bool exact = false;
};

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

// Passes every step to the timing visitor (progress lines and the stopping rules) and offers
// each improved labelling to the output.
template<class INF>
class SolveVisitor {
public:
    SolveVisitor(kovarn::TimingVisitor<INF>& timing, BestLabelling& best)
        : timing_(timing), best_(best) {}

    void begin(const INF& inf) { timing_.begin(inf); }
    bool operator()(const INF& inf) {
        const bool goOn = timing_(inf);
        keep(inf);
        return goOn;
    }
    void end(const INF& inf) {
        timing_.end(inf);
        keep(inf);
    }

    template<class A, class B>
    void begin(const INF& inf, const A&, const B&) {
        begin(inf);
    }
    template<class A, class B>
    bool operator()(const INF& inf, const A&, const B&) {
        return (*this)(inf);
    }
    template<class A, class B>
    void end(const INF& inf, const A&, const B&) {
        end(inf);
    }

private:
    void keep(const INF& inf) {
        if (inf.value() < best_.energy()) {
            Labels x;
            inf.arg(x);
            best_.offer(x);
        }
    }

    kovarn::TimingVisitor<INF>& timing_;
    BestLabelling& best_;
};

template<class INF>
Run runVisited(INF& inf, const Options& options, double timeLimit, BestLabelling& best,
               std::ostream& err) {
    kovarn::TimingVisitor<INF> timing(printEvery(options), timeLimit, options.gap.value_or(0.0),
                                      err);
    SolveVisitor<INF> visitor(timing, best);
    best.start();
    inf.infer(visitor);
    Run run;
    run.iterations = timing.steps().size();
    run.timeLimitReached = timing.stopReason() == kovarn::TimingVisitor<INF>::TIME_LIMIT;
    const double bound = inf.bound();
    if (std::isfinite(bound)) {
        run.bound = bound;
    }
    return run;
}

// Builds an optimiser; its constructor's refusal of the model means "not applicable".
template<class INF>
INF make(const char* name, const Model& gm, const typename INF::Parameter& parameter) {
    try {
        return INF(gm, parameter);
    } catch (const kovarn::RuntimeError& e) {
        throw NotApplicable(std::string("-a ") + name + ": " + plain(e));
    }
}

template<class INF>
Run runMoves(const char* name, const Model& gm, const Options& options, BestLabelling& best,
             std::ostream& err) {
    typename INF::Parameter parameter(options.iterations);
    parameter.seed_ = options.seed;
    INF inf = make<INF>(name, gm, parameter);
    return runVisited(inf, options, options.timeLimit.value_or(kInfinity), best, err);
}

Run runNative(NativeMethod method, const Model& gm, const Options& options, BestLabelling& best,
              std::ostream& err) {
    Run run;
    const double timeLimit = options.timeLimit.value_or(kInfinity);
    switch (method) {
    case NativeMethod::BRUTEFORCE: {
        double labellings = 1.0;
        for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
            labellings *= static_cast<double>(gm.numberOfLabels(v));
        }
        if (labellings > 1048576.0) {
            std::ostringstream count;
            count << std::setprecision(3) << labellings;
            throw NotApplicable("-a bruteforce: the model has " + count.str() +
                                " labellings, more than the 2^20 an exhaustive search may visit");
        }
        kovarn::Bruteforce<Model, kovarn::Minimizer> inf(gm);
        // An exhaustive search always completes: no time limit.
        run = runVisited(inf, options, kInfinity, best, err);
        Labels x;
        inf.arg(x);
        best.offer(x);
        run.algorithm = "bruteforce";
        run.bound = best.energy();
        run.exact = true;
        return run;
    }
    case NativeMethod::TRWS: {
        typedef kovarn::TRWS<Model, kovarn::Minimizer> Algorithm;
        Algorithm inf = make<Algorithm>("trws", gm, Algorithm::Parameter(options.iterations));
        run = runVisited(inf, options, timeLimit, best, err);
        run.algorithm = "trws";
        break;
    }
    case NativeMethod::BP: {
        typedef kovarn::BeliefPropagation<Model, kovarn::Minimizer> Algorithm;
        Algorithm inf = make<Algorithm>("bp", gm, Algorithm::Parameter(options.iterations));
        run = runVisited(inf, options, timeLimit, best, err);
        run.algorithm = "bp";
        break;
    }
    case NativeMethod::ICM: {
        typedef kovarn::ICM<Model, kovarn::Minimizer> Algorithm;
        Algorithm inf = make<Algorithm>("icm", gm, Algorithm::Parameter(options.iterations));
        run = runVisited(inf, options, timeLimit, best, err);
        run.algorithm = "icm";
        break;
    }
    case NativeMethod::EXPANSION:
        run = runMoves<kovarn::AlphaExpansion<Model>>("expansion", gm, options, best, err);
        run.algorithm = "expansion";
        break;
    case NativeMethod::SWAP:
        run = runMoves<kovarn::AlphaBetaSwap<Model>>("swap", gm, options, best, err);
        run.algorithm = "swap";
        break;
    case NativeMethod::AUTO: {
        if (gm.maxFactorOrder(2)) {
            return runNative(NativeMethod::TRWS, gm, options, best, err);
        }
        const Clock::time_point start = Clock::now();
        run = runNative(NativeMethod::BP, gm, options, best, err);
        if (!run.timeLimitReached) {
            // ICM from BP's best labelling takes it to a local optimum.
            typedef kovarn::ICM<Model, kovarn::Minimizer> Algorithm;
            Algorithm icm(gm, Algorithm::Parameter(options.iterations));
            icm.setStartingPoint(best.labels().begin());
            const Run polish =
                runVisited(icm, options, std::max(0.0, timeLimit - secondsSince(start)), best, err);
            run.iterations += polish.iterations;
            run.timeLimitReached = polish.timeLimitReached;
        }
        run.algorithm = "bp, then icm";
        break;
    }
    default:
        throw NotApplicable("-a " + options.algorithm +
                            ": this build has no optimiser for models that are not grids");
    }
    run.algorithm += " (model library)";
    return run;
}

kovarn::grid::Method gridMethod(GridMethod method) {
    switch (method) {
    case GridMethod::BPS:
        return kovarn::grid::Method::BPS;
    case GridMethod::MAXPRODBP:
        return kovarn::grid::Method::MAXPRODBP;
    case GridMethod::ICM:
        return kovarn::grid::Method::ICM;
    case GridMethod::EXPANSION:
        return kovarn::grid::Method::EXPANSION;
    case GridMethod::SWAP:
        return kovarn::grid::Method::SWAP;
    default:
        return kovarn::grid::Method::TRWS;
    }
}

// One progress line, in the timing visitor's format.
void printProgress(std::ostream& err, std::size_t step, double value, std::optional<double> bound,
                   double seconds) {
    const std::ios_base::fmtflags flags = err.flags();
    const std::streamsize precision = err.precision();
    err << std::fixed << std::setprecision(2) << "step " << step << "  value " << value
        << "  bound " << bound.value_or(-kInfinity);
    if (bound) {
        err << "  gap " << 100.0 * (value - *bound) / std::fmax(std::fabs(value), 1.0) << "%";
    }
    err << "  " << seconds << " s\n";
    err.flags(flags);
    err.precision(precision);
}

Run runGrid(const GridForm& form, const GridLayout& layout, const AlgorithmRow& row,
            const Options& options, BestLabelling& best, std::ostream& err) {
    const Clock::time_point start = Clock::now();
    const double timeLimit = options.timeLimit.value_or(kInfinity);
    const std::size_t every = printEvery(options);
    bool timeUp = false;
    kovarn::grid::Options o;
    o.iterations = options.iterations;
    o.tolerance = options.gap.value_or(0.0);
    o.seed = options.seed;
    o.progress = [&](const kovarn::grid::Progress& p) {
        const double seconds = secondsSince(start);
        std::optional<double> bound;
        if (p.bound) {
            bound = *p.bound + form.offset;
        }
        if (every != 0 && p.step % every == 0) {
            printProgress(err, p.step, p.energy + form.offset, bound, seconds);
        }
        timeUp = seconds >= timeLimit;
        return !timeUp;
    };
    kovarn::grid::Result result;
    try {
        kovarn::grid::check(form.problem, gridMethod(row.grid), o);
        best.start();
        result = kovarn::grid::solve(form.problem, gridMethod(row.grid), o);
    } catch (const kovarn::grid::InvalidArgument& e) {
        throw NotApplicable(std::string("-a ") + row.name + ": " + e.what());
    } catch (const kovarn::grid::MemoryError& e) {
        throw NotApplicable(std::string("-a ") + row.name + ": " + e.what());
    }
    Labels x(layout.variableOfPixel.size());
    for (std::size_t p = 0; p < x.size(); ++p) {
        x[layout.variableOfPixel[p]] = static_cast<std::size_t>(result.bestLabels[p]);
    }
    best.offer(x);
    Run run;
    run.algorithm = std::string(row.name == std::string("auto") ? "trws" : row.name) +
        " (grid engine, " + form.form + ")";
    run.iterations = result.iterations;
    run.timeLimitReached = timeUp;
    if (result.bound) {
        run.bound = *result.bound + form.offset;
    }
    return run;
}

std::string modelLine(const Model& gm, const std::optional<GridLayout>& layout) {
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
    const std::optional<GridLayout> layout = gridLayout(gm);

    bool onGrid = row->grid != GridMethod::NONE && layout &&
        !(options.native && row->native != NativeMethod::NONE);
    if (row->native == NativeMethod::NONE) {
        if (options.native) {
            throw NotApplicable(std::string("-a ") + row->name +
                                " runs on the grid engine only, not with --native");
        }
        if (!layout) {
            throw NotApplicable(std::string("-a ") + row->name +
                                " needs a 4-connected grid whose variables have equal label "
                                "counts; try -a bp or -a trws");
        }
    }
    std::optional<GridForm> form;
    if (onGrid) {
        std::string why;
        form = gridForm(gm, *layout, why);
        if (!form && row->native == NativeMethod::NONE) {
            throw NotApplicable(std::string("-a ") + row->name + ": " + why);
        }
        onGrid = form.has_value();
    }

    std::optional<std::string> path = options.output;
    if (!path && options.competition) {
        path = fileName(options.model) + ".MPE";
    }
    BestLabelling best(gm, path);
    const Clock::time_point start = Clock::now();
    const Run run = onGrid ? runGrid(*form, *layout, *row, options, best, err)
                           : runNative(row->native, gm, options, best, err);
    const double seconds = secondsSince(start);

    const double energy = best.energy();
    out << "model      " << modelLine(gm, layout) << '\n';
    out << "algorithm  " << run.algorithm << '\n';
    out << std::setprecision(10) << "energy     " << energy << '\n';
    bool optimum = run.exact;
    if (run.bound) {
        const double gap = (energy - *run.bound) / std::fmax(std::fabs(energy), 1.0);
        out << "bound      " << *run.bound << '\n';
        out << std::fixed << std::setprecision(2) << "gap        " << 100.0 * std::fmax(gap, 0.0)
            << "%\n";
        optimum = optimum || gap <= 1e-6;
    }
    out << std::fixed << std::setprecision(3) << "time       " << seconds << " s\n";
    out << "iterations " << run.iterations << '\n';
    out.unsetf(std::ios_base::floatfield);
    if (run.timeLimitReached) {
        out << "TIME LIMIT\n";
    }
    if (optimum) {
        out << "OPTIMUM\n";
    }
    if (hard && paysHardCost(gm, best.labels(), info.hardCost)) {
        out << "INFEASIBLE\n";
    }
    if (!path) {
        out << best.labels().size();
        for (const std::size_t x : best.labels()) {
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
