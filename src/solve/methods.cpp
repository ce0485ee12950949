// The method table and the one solve of the front ends of a model.
#include "methods.hpp"

#include <algorithm>
#include <deque>
#include <iomanip>
#include <sstream>

#include "kovarn/grid/from_model.hpp"
#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/external/alphabetaswap.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/trws.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn_solve {
namespace {

// Exhaustive search visits at most this many labellings.
constexpr double kBruteforceLimit = 1048576.0;

// An optimiser whose parameter is its iteration count.
template<class INF>
NativeRun runIterated(Context& c, const char* name) {
    INF inf = c.make<INF>(name, typename INF::Parameter(c.request.iterations));
    NativeRun r = c.run(inf);
    r.algorithm = name;
    return r;
}

NativeRun runTrws(Context& c) {
    return runIterated<kovarn::TRWS<Model, kovarn::Minimizer>>(c, "trws");
}

NativeRun runBp(Context& c) {
    return runIterated<kovarn::BeliefPropagation<Model, kovarn::Minimizer>>(c, "bp");
}

NativeRun runIcm(Context& c) {
    return runIterated<kovarn::ICM<Model, kovarn::Minimizer>>(c, "icm");
}

template<class INF>
NativeRun runMoves(Context& c, const char* name) {
    INF inf = c.make<INF>(name, typename INF::Parameter(c.request.iterations, c.request.seed));
    NativeRun r = c.run(inf);
    r.algorithm = name;
    return r;
}

NativeRun runExpansion(Context& c) {
    return runMoves<kovarn::AlphaExpansion<Model>>(c, "expansion");
}

NativeRun runSwap(Context& c) { return runMoves<kovarn::AlphaBetaSwap<Model>>(c, "swap"); }

NativeRun runBruteforce(Context& c) {
    double labellings = 1.0;
    for (std::size_t v = 0; v < c.model.numberOfVariables(); ++v) {
        labellings *= static_cast<double>(c.model.numberOfLabels(v));
    }
    if (labellings > kBruteforceLimit) {
        std::ostringstream count;
        count << std::setprecision(3) << labellings;
        throw NotApplicable(c.request.caller + "bruteforce: the model has " + count.str() +
                            " labellings, more than the 2^20 an exhaustive search may visit");
    }
    kovarn::Bruteforce<Model, kovarn::Minimizer> inf(c.model);
    // An exhaustive search always completes: no time limit.
    NativeRun r = c.run(inf, std::numeric_limits<double>::infinity());
    r.algorithm = "bruteforce";
    r.exact = !r.stopped;
    if (r.exact) {
        r.bound = c.best.energy();
    }
    return r;
}

// TRW-S on models of order at most 2; otherwise BP, then ICM from BP's best labelling.
NativeRun runAuto(Context& c) {
    if (c.model.maxFactorOrder(2)) {
        return runTrws(c);
    }
    NativeRun r = runBp(c);
    if (!r.timeLimitReached && !r.stopped) {
        typedef kovarn::ICM<Model, kovarn::Minimizer> Algorithm;
        Algorithm icm(c.model, Algorithm::Parameter(c.request.iterations));
        icm.setStartingPoint(c.best.labels().begin());
        const NativeRun polish = c.run(icm);
        r.iterations += polish.iterations;
        r.timeLimitReached = polish.timeLimitReached;
        r.stopped = polish.stopped;
    }
    r.algorithm = "bp, then icm";
    return r;
}

const AlgorithmRow kRows[] = {
    {"auto", "TRW-S up to order 2, else BP then ICM (the default)", "trws", &runAuto},
    {"trws", "sequential tree-reweighted message passing, with a lower bound", "trws", &runTrws},
    {"icm", "iterated conditional modes", "icm", &runIcm},
    {"bp", "loopy min-sum belief propagation on the factor graph", nullptr, &runBp},
    {"expansion", "alpha-expansion moves (order 2, equal label counts)", "expansion",
     &runExpansion},
    {"swap", "alpha-beta swap moves (order 2, equal label counts)", "swap", &runSwap},
    {"bruteforce", "exhaustive search, at most 2^20 labellings, no time limit", nullptr,
     &runBruteforce},
};

std::string number(double value) {
    std::ostringstream out;
    out << std::setprecision(9) << value;
    return out.str();
}

// The cost rule of the front ends, checked before any optimiser is built: NotApplicable for a
// NaN or infinite value, and for largest absolute values whose whole sum is beyond `largest`,
// the largest value of the type the optimiser computes in.
void checkFinite(const Model& gm, const std::string& who) {
    const kovarn::CostFault fault = kovarn::findCostFault(gm);
    if (fault.kind == kovarn::CostFault::NOT_FINITE) {
        throw NotApplicable(who + ": factor " + std::to_string(fault.factor) + " has the value " +
                            number(fault.value) + " at labels " + kovarn::labelsText(fault.labels) +
                            "; costs must be finite");
    }
}

void checkSum(const Model& gm, const std::string& who, double largest, const char* type) {
    double total = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& table = gm.functions<0>()[gm[f].functionIndex()];
        double magnitude = 0.0;
        for (std::size_t i = 0; i < table.size(); ++i) {
            magnitude = std::fmax(magnitude, std::fabs(static_cast<double>(table(i))));
        }
        total += magnitude;
    }
    if (!(total <= largest)) {
        throw NotApplicable(
            who + ": the largest absolute factor values sum to " +
            (std::isfinite(total) ? number(total) : "more than " + number(largest)) +
            ", beyond the largest " + type + " (" + number(largest) + ") it computes in");
    }
}

} // namespace

std::string Context::plain(const std::exception& e) {
    const std::string text = e.what();
    const std::string prefix = "Kovarn error: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

const std::vector<AlgorithmRow>& algorithmRows() {
    static const std::vector<AlgorithmRow> rows = [] {
        std::vector<AlgorithmRow> all(std::begin(kRows), std::end(kRows));
        for (const kovarn::grid::MethodTraits& m : kovarn::grid::methods()) {
            const bool named =
                std::any_of(std::begin(kRows), std::end(kRows),
                            [&](const AlgorithmRow& r) { return r.name == std::string(m.name); });
            if (!named) {
                // Kept for the life of the program, at stable addresses.
                static std::deque<std::string> summaries;
                summaries.push_back(std::string(m.summary) + " (grids only)");
                all.push_back({m.name, summaries.back().c_str(), m.name, nullptr});
            }
        }
        return all;
    }();
    return rows;
}

const AlgorithmRow* findAlgorithm(const std::string& name) {
    for (const AlgorithmRow& row : algorithmRows()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

std::string algorithmNames() {
    std::string names;
    for (const AlgorithmRow& row : algorithmRows()) {
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return names;
}

namespace {

// Calls f(value) with every factor's value at labelling x.
template<class F>
void forEachValue(const Model& gm, const Labels& x, F f) {
    Labels local;
    for (std::size_t j = 0; j < gm.numberOfFactors(); ++j) {
        local.assign(std::max<std::size_t>(1, gm[j].numberOfVariables()), 0);
        for (std::size_t i = 0; i < gm[j].numberOfVariables(); ++i) {
            local[i] = x[gm[j].variableIndex(i)];
        }
        f(static_cast<double>(gm[j](local.begin())));
    }
}

} // namespace

double energyOf(const Model& gm, const Labels& x) {
    double sum = 0.0;
    forEachValue(gm, x, [&](double v) { sum += v; });
    return sum;
}

double roundingOf(const Model& gm, const Labels& x) {
    double magnitude = 0.0;
    forEachValue(gm, x, [&](double v) { magnitude += std::fabs(v); });
    return static_cast<double>(gm.numberOfFactors() + 1) * std::numeric_limits<double>::epsilon() *
        magnitude;
}

Best::Best(const Model& gm, const Request& request)
    : gm_(gm), request_(request), labels_(gm.numberOfVariables(), 0),
      energy_(energyOf(gm, labels_)) {}

void Best::start() {
    if (!started_) {
        started_ = true;
        if (request_.improved) {
            request_.improved(labels_, energy_);
        }
    }
}

void Best::offer(const Labels& x) {
    const double e = energyOf(gm_, x);
    if (e < energy_) {
        labels_ = x;
        energy_ = e;
        if (started_ && request_.improved) {
            request_.improved(labels_, energy_);
        }
    }
}

namespace {

// The grid engine on the fitted problem; progress, bound and energy in the model's terms.
NativeRun runGrid(const kovarn::grid::GridFit& fit, const kovarn::grid::ModelGrid& layout,
                  const AlgorithmRow& row, Context& c) {
    const kovarn::grid::Method method = kovarn::grid::methodFromName(row.grid);
    const double timeLimit = c.timeLeft();
    const Clock::time_point start = Clock::now();
    NativeRun run;
    kovarn::grid::Options o;
    o.iterations = c.request.iterations;
    o.seed = c.request.seed;
    o.threads = c.request.threads;
    o.progress = [&](const kovarn::grid::Progress& p) {
        kovarn::Progress q{p.step, p.energy + fit.offset, std::nullopt, p.seconds};
        if (p.bound) {
            q.bound = *p.bound + fit.offset - fit.allowance;
        }
        if (c.request.progress && !c.request.progress(q)) {
            run.stopped = true;
            return false;
        }
        if (std::chrono::duration<double>(Clock::now() - start).count() >= timeLimit) {
            run.timeLimitReached = true;
            return false;
        }
        return !(c.request.gap && kovarn::relativeGap(q) <= *c.request.gap);
    };
    kovarn::grid::Result result;
    try {
        kovarn::grid::check(fit.problem, method, o);
        c.best.start();
        result = kovarn::grid::solve(fit.problem, method, o);
    } catch (const kovarn::grid::InvalidArgument& e) {
        throw NotApplicable(c.request.caller + row.name + ": " + e.what());
    } catch (const kovarn::grid::MemoryError& e) {
        throw NotApplicable(c.request.caller + row.name + ": " + e.what());
    }
    Labels x(layout.variableOfPixel.size());
    for (std::size_t p = 0; p < x.size(); ++p) {
        x[layout.variableOfPixel[p]] = static_cast<std::size_t>(result.bestLabels[p]);
    }
    c.best.offer(x);
    run.algorithm = std::string(row.grid) + " (grid engine, " + fit.form + ")";
    run.iterations = result.iterations;
    if (result.bound) {
        run.bound = *result.bound + fit.offset - fit.allowance;
    }
    return run;
}

} // namespace

Outcome solveModel(const Model& gm, const Request& request) {
    const AlgorithmRow* row = findAlgorithm(request.algorithm);
    if (row == nullptr) {
        throw NotApplicable("unknown algorithm '" + request.algorithm + "', expected one of " +
                            algorithmNames());
    }
    const std::string who = request.caller + row->name;
    checkFinite(gm, who);
    const std::optional<kovarn::grid::ModelGrid> layout = kovarn::grid::modelGrid(gm);
    if (row->native == nullptr) {
        if (request.native) {
            throw NotApplicable(who + " runs on the grid engine only, not with --native");
        }
        if (!layout) {
            throw NotApplicable(who +
                                " needs a 4-connected grid whose variables have equal label "
                                "counts; try -a bp or -a trws");
        }
    }
    std::optional<kovarn::grid::GridFit> fit;
    // A single variable has no edge for the grid engine to gain on, while its optimisers take
    // label-by-label tables the model does not hold: the model library's optimiser takes it.
    const bool single = layout && layout->variableOfPixel.size() == 1 && row->native != nullptr;
    if (row->grid != nullptr && layout && !single && !(request.native && row->native != nullptr)) {
        std::string why;
        fit = kovarn::grid::fitGrid(gm, *layout, why);
        if (!fit && row->native == nullptr) {
            throw NotApplicable(who + ": " + why);
        }
    }
    if (fit) {
        const kovarn::grid::MethodTraits& traits =
            kovarn::grid::traits(kovarn::grid::methodFromName(row->grid));
        checkSum(gm, who, traits.largestSum,
                 traits.largestSum < std::numeric_limits<double>::max() ? "float" : "double");
    } else {
        checkSum(gm, who, static_cast<double>(std::numeric_limits<Model::ValueType>::max()),
                 "double");
    }

    Best best(gm, request);
    Context context(gm, request, best);
    NativeRun run = fit ? runGrid(*fit, *layout, *row, context) : row->native(context);
    if (!fit) {
        run.algorithm += " (model library)";
    }
    Outcome out;
    out.labels = best.labels();
    out.energy = best.energy();
    out.bound = run.bound;
    out.iterations = run.iterations;
    out.timeLimitReached = run.timeLimitReached;
    out.stopped = run.stopped;
    out.algorithm = run.algorithm;
    out.optimum = run.exact || (out.bound && out.energy - *out.bound <= roundingOf(gm, out.labels));
    return out;
}

} // namespace kovarn_solve
