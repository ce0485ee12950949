// The method table and the one solve of the front ends of a model.
#include "methods.hpp"

#include <algorithm>
#include <deque>
#include <iomanip>
#include <sstream>
#include <type_traits>
#include <utility>

#include "footprint.hpp"
#include "kovarn/graphicalmodel/conditioning.hpp"
#include "kovarn/grid/from_model.hpp"
#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/branchandbound.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/bucketelimination.hpp"
#include "kovarn/inference/external/alphabetaswap.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"
#include "kovarn/inference/fusion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/neighbourhoodsearch.hpp"
#include "kovarn/inference/partialoptimality.hpp"
#include "kovarn/inference/qpbo.hpp"
#include "kovarn/inference/srmp.hpp"
#include "kovarn/inference/trws.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn_solve {
namespace {

// Whether an optimiser's parameter takes an interrupt polled inside its steps.
template<class P, class = void>
struct TakesInterrupt : std::false_type {};
template<class P>
struct TakesInterrupt<P, std::void_t<decltype(std::declval<P&>().interrupt_)>> : std::true_type {};

// parameter with the context's interrupt, where the optimiser takes one.
template<class P>
P interruptible(Context& c, P parameter) {
    if constexpr (TakesInterrupt<P>::value) {
        parameter.interrupt_ = &c.interrupt;
    }
    return parameter;
}

// The parameter of an optimiser from its iteration count, with the context's interrupt.
template<class INF>
typename INF::Parameter iterated(Context& c) {
    return interruptible(c, typename INF::Parameter(c.request.iterations));
}

// An optimiser whose parameter is its iteration count.
template<class INF>
NativeRun runIterated(Context& c, const char* name) {
    INF inf = c.make<INF>(name, iterated<INF>(c));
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
    INF inf = c.make<INF>(
        name, interruptible(c, typename INF::Parameter(c.request.iterations, c.request.seed)));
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
    r.converged = r.exact;
    if (r.exact) {
        r.bound = c.best.energy();
    }
    return r;
}

typedef kovarn::SRMP<Model, kovarn::Minimizer> Srmp;

// SRMP with the request's hard cost; a proven infeasibility claims no bound.
NativeRun runSrmpWith(Context& c, const char* name, Srmp::Parameter parameter) {
    parameter.hardCost_ = c.request.hardCost;
    Srmp inf = c.make<Srmp>(name, interruptible(c, parameter));
    NativeRun r = c.run(inf);
    r.algorithm = "srmp";
    r.infeasible = inf.infeasible();
    if (r.infeasible) {
        r.bound.reset();
    }
    return r;
}

NativeRun runSrmp(Context& c) {
    return runSrmpWith(c, "srmp", Srmp::Parameter(c.request.iterations));
}

// Whether an optimiser reports a bound in double.
template<class INF, class = void>
struct HasExactBound : std::false_type {};
template<class INF>
struct HasExactBound<INF, std::void_t<decltype(std::declval<const INF&>().exactBound())>>
    : std::true_type {};

// The searches' visits: their labellings (of the conditioned model) offered expanded, each visit
// a progress step.
template<class SEARCH>
struct SearchVisitor {
    Context& context;
    const kovarn::Conditioned<Model>& conditioned;
    std::size_t steps = 0;
    bool stopped = false;

    void begin(const SEARCH&) {}
    bool operator()(const SEARCH& search) {
        ++steps;
        offer(search);
        kovarn::Progress p{steps, context.best.energy(), std::nullopt, context.seconds()};
        if constexpr (HasExactBound<SEARCH>::value) {
            const double bound = search.exactBound();
            if (std::isfinite(bound)) {
                p.bound = bound;
            }
        }
        if (context.request.progress && !context.request.progress(p)) {
            stopped = true;
            return false;
        }
        return true;
    }
    void end(const SEARCH& search) { offer(search); }
    void offer(const SEARCH& search) {
        if (search.bestEnergy() < std::numeric_limits<double>::infinity()) {
            Labels y;
            search.arg(y);
            context.best.offer(conditioned.expand(y));
        }
    }
};

// Runs a built optimiser on the conditioned model from the best labelling so far; returns its
// visitor (its steps, and whether the progress callback stopped it).
template<class INF>
SearchVisitor<INF> runFrom(Context& c, const kovarn::Conditioned<Model>& conditioned, INF& inf) {
    Labels start;
    if (conditioned.reduce(c.best.labels(), start)) {
        inf.setStartingPoint(start.begin());
    }
    SearchVisitor<INF> visitor{c, conditioned};
    inf.infer(visitor);
    visitor.offer(inf);
    return visitor;
}

// Runs a built search as runFrom does: exact when it closes with a labelling that avoids the hard
// entries, infeasible when it closes without one.
template<class SEARCH>
void runSearch(Context& c, const kovarn::Conditioned<Model>& conditioned, SEARCH& inf,
               NativeRun& r) {
    const SearchVisitor<SEARCH> visitor = runFrom(c, conditioned, inf);
    r.iterations += visitor.steps;
    r.stopped = visitor.stopped;
    r.timeLimitReached = !inf.closed() && !visitor.stopped;
    const bool found = inf.bestEnergy() < std::numeric_limits<double>::infinity();
    r.infeasible = inf.closed() && !found;
    r.exact = inf.closed() && found;
    r.converged = inf.closed();
    const double bound = inf.exactBound();
    if (!r.infeasible && std::isfinite(bound)) {
        r.bound = r.exact ? c.best.energy() : bound;
    }
}

// Depth-first branch and bound on the SRMP bound of the conditioned model.
NativeRun searchOnMessages(Context& c, const kovarn::Conditioned<Model>& conditioned,
                           const std::string& persistencies) {
    NativeRun r;
    r.algorithm = "branch and bound" + persistencies;
    typedef kovarn::BranchAndBound<Model, kovarn::Minimizer> Search;
    Search::Parameter parameter;
    parameter.timeLimit_ = c.timeLeft();
    parameter.hardCost_ = c.request.hardCost;
    std::optional<Search> built;
    try {
        built.emplace(conditioned.model, parameter);
    } catch (const kovarn::RuntimeError& e) {
        throw NotApplicable(c.request.caller + "exact: " + Context::plain(e));
    }
    runSearch(c, conditioned, *built, r);
    return r;
}

// The search of exact on the model with the variables of fixed at their labels (persistencies:
// some optimum agrees with all of them), within the time left. On at most 2000 free variables,
// bucket elimination where it is exact (no bucket split within the memory and work budgets) and
// on models of order 3 or more (its mini-bucket bound then leads the branch and bound); else
// depth-first branch and bound on the SRMP bound.
NativeRun search(Context& c, const std::vector<std::pair<std::size_t, std::size_t>>& fixed) {
    NativeRun r;
    const std::string persistencies = fixed.empty()
        ? std::string()
        : " (" + std::to_string(fixed.size()) + " variables fixed by partial optimality)";
    c.best.start();
    const kovarn::Conditioned<Model> conditioned =
        kovarn::condition(c.model, fixed, c.request.hardCost);
    if (conditioned.infeasible) {
        r.algorithm = "branch and bound" + persistencies;
        r.infeasible = true;
        return r;
    }
    // The min-fill order of bucket elimination takes time quadratic in the variables: beyond
    // this many the branch and bound on the SRMP bound takes the model.
    const std::size_t bucketVariables = 2000;
    if (conditioned.model.numberOfVariables() > bucketVariables) {
        return searchOnMessages(c, conditioned, persistencies);
    }
    typedef kovarn::BucketElimination<Model, kovarn::Minimizer> Buckets;
    Buckets::Parameter buckets;
    buckets.timeLimit_ = c.timeLeft();
    buckets.hardCost_ = c.request.hardCost;
    buckets.memory_ = kovarn::grid::availableMemory() / 4;
    std::optional<Buckets> elimination;
    try {
        elimination.emplace(conditioned.model, buckets);
    } catch (const kovarn::RuntimeError& e) {
        throw NotApplicable(c.request.caller + "exact: " + Context::plain(e));
    }
    if (elimination->exact()) {
        r.algorithm = "bucket elimination" + persistencies;
        runSearch(c, conditioned, *elimination, r);
        return r;
    }
    if (!conditioned.model.maxFactorOrder(2)) {
        // Neighbourhood search until it stalls, for the search to start from a good labelling
        // (the better, the more it prunes); the search for a third of the time left; then, with a
        // time limit and the gap open, the neighbourhood search with restarts for half the time
        // left, and the search again (its tables kept) for the rest.
        typedef kovarn::NeighbourhoodSearch<Model, kovarn::Minimizer> Neighbourhoods;
        Neighbourhoods::Parameter local;
        local.hardCost_ = c.request.hardCost;
        local.seed_ = c.request.seed;
        local.stallRounds_ = 50;
        local.kickShare_ = 0.1;
        r.algorithm =
            "neighbourhood search, then branch and bound on the mini-bucket bound" + persistencies;
        const auto neighbourhoods = [&](std::size_t kicks) {
            local.timeLimit_ = 0.5 * c.timeLeft();
            local.kicks_ = kicks;
            Neighbourhoods lns(conditioned.model, local);
            const SearchVisitor<Neighbourhoods> visits = runFrom(c, conditioned, lns);
            r.iterations += visits.steps;
            r.stopped = visits.stopped;
            return !visits.stopped;
        };
        if (!neighbourhoods(0)) {
            return r;
        }
        elimination->setTimeLimit(c.timeLeft() / 3.0);
        runSearch(c, conditioned, *elimination, r);
        if (r.exact || r.infeasible || r.stopped || !c.request.timeLimit || !(c.timeLeft() > 0.0)) {
            return r;
        }
        if (!neighbourhoods(std::numeric_limits<std::size_t>::max())) {
            return r;
        }
        elimination->setTimeLimit(c.timeLeft());
        runSearch(c, conditioned, *elimination, r);
        return r;
    }
    elimination.reset();
    return searchOnMessages(c, conditioned, persistencies);
}

// True once the best labelling is within rounding of bound.
bool closedGap(const Context& c, const std::optional<double>& bound) {
    return bound && c.best.energy() - *bound <= roundingOf(c.model, c.best.labels());
}

// The dual stage of auto: TRW-S on models of order at most 2, SRMP on higher orders, until the
// gap closes, the bound rises by less than 1e-6 of its size over 50 iterations, the time limit,
// or 100 times the iteration count.
NativeRun runDual(Context& c) {
    const std::size_t chunk = 50;
    const std::size_t cap = 100 * std::max<std::size_t>(c.request.iterations, 1);
    if (!c.model.maxFactorOrder(2)) {
        NativeRun r = runSrmpWith(c, "auto", Srmp::Parameter(cap, 0.0, 1e-6, chunk));
        r.converged = !r.timeLimitReached && !r.stopped && r.iterations < cap;
        return r;
    }
    typedef kovarn::TRWS<Model, kovarn::Minimizer> Algorithm;
    Algorithm inf = c.make<Algorithm>("auto", interruptible(c, Algorithm::Parameter(chunk)));
    NativeRun r;
    r.algorithm = "trws";
    double before = -std::numeric_limits<double>::infinity();
    while (r.iterations < cap) {
        const NativeRun part = c.run(inf);
        r.iterations += part.iterations;
        r.timeLimitReached = part.timeLimitReached;
        r.stopped = part.stopped;
        r.bound = part.bound;
        const double now = part.bound.value_or(before);
        if (part.timeLimitReached || part.stopped) {
            break;
        }
        if (part.iterations < chunk || closedGap(c, r.bound) ||
            now - before <= 1e-6 * std::fmax(1.0, std::fabs(now))) {
            r.converged = true;
            break;
        }
        before = now;
    }
    return r;
}

// auto: the dual stage, then BP and ICM from the best labelling (the best of all three is kept);
// autoThen goes on from there on either engine.
NativeRun runAuto(Context& c) {
    NativeRun r = runDual(c);
    std::string from = r.algorithm;
    std::string trail = r.algorithm;
    const auto further = [&](NativeRun part, const char* name) {
        trail += std::string(", ") + name;
        r.iterations += part.iterations;
        r.timeLimitReached = part.timeLimitReached;
        r.stopped = part.stopped;
    };
    if (!r.timeLimitReached && !r.stopped && !r.infeasible && !closedGap(c, r.bound)) {
        const double before = c.best.energy();
        typedef kovarn::BeliefPropagation<Model, kovarn::Minimizer> Bp;
        Bp bp = c.make<Bp>("auto", iterated<Bp>(c));
        further(c.run(bp), "bp");
        if (c.best.energy() < before) {
            from = "bp";
        }
        if (!r.timeLimitReached && !r.stopped) {
            const double polished = c.best.energy();
            typedef kovarn::ICM<Model, kovarn::Minimizer> Icm;
            Icm icm(c.model, iterated<Icm>(c));
            icm.setStartingPoint(c.best.labels().begin());
            further(c.run(icm), "icm");
            if (c.best.energy() < polished) {
                from = "icm";
            }
        }
    }
    r.algorithm = trail + "; best labelling from " + from;
    return r;
}

// Roof duality on a binary model, the unlabelled variables filled by improving moves from the
// all-zero labelling. A labelling proven everywhere is optimal.
NativeRun runQpbo(Context& c) {
    typedef kovarn::QPBO<Model> Algorithm;
    Algorithm inf = c.make<Algorithm>("qpbo", Algorithm::Parameter(false, true));
    NativeRun r = c.run(inf);
    r.algorithm = "qpbo";
    const std::size_t n = c.model.numberOfVariables();
    r.proven = n == 0 ? 1.0 : static_cast<double>(inf.numberOfLabelled()) / n;
    r.exact = inf.numberOfLabelled() == n;
    return r;
}

NativeRun runFusion(Context& c) {
    typedef kovarn::Fusion<Model> Algorithm;
    Algorithm::Parameter parameter(c.request.iterations);
    parameter.seed_ = c.request.seed;
    Algorithm inf = c.make<Algorithm>("fusion", interruptible(c, parameter));
    NativeRun r = c.run(inf);
    r.algorithm = "fusion";
    return r;
}

} // namespace

NativeRun runExact(Context& c) {
    kovarn::PartialOptimality proven;
    try {
        proven = kovarn::partialOptimality(c.model);
        // Probing costs two max-flows per undecided binary variable and pass: only where few
        // remain.
        if (proven.labellings() > kBruteforceLimit &&
            c.model.numberOfVariables() - proven.numberProven() <= 256) {
            proven = kovarn::partialOptimality(c.model, true);
        }
    } catch (const kovarn::RuntimeError&) {
        // Beyond order 2 (or binary encodings) nothing is fixed: the search takes the model.
        return search(c, {});
    }
    const std::size_t n = c.model.numberOfVariables();
    const std::optional<Labels> x = kovarn::enumerateWithin(c.model, proven, kBruteforceLimit);
    if (!x) {
        std::vector<std::pair<std::size_t, std::size_t>> fixed;
        for (std::size_t v = 0; v < n; ++v) {
            if (proven.lowest[v] == proven.highest[v]) {
                fixed.emplace_back(v, proven.lowest[v]);
            }
        }
        NativeRun r = search(c, fixed);
        r.proven = n == 0 ? 1.0 : static_cast<double>(proven.numberProven()) / n;
        return r;
    }
    c.best.start();
    c.best.offer(*x);
    NativeRun r;
    r.algorithm = "exact (partial optimality, then enumeration)";
    r.exact = true;
    r.converged = true;
    r.bound = c.best.energy();
    r.proven = n == 0 ? 1.0 : static_cast<double>(proven.numberProven()) / n;
    return r;
}

namespace {

// auto's last step on models of order at most 2: the best labelling fused with expansion
// proposals (and ICM's labelling) where that lowers the energy; skipped once the labelling is
// proven optimal, and where the moves cannot take the model.
void fuseExpansions(Context& c, NativeRun& r) {
    const bool proven =
        r.exact || (r.bound && c.best.energy() - *r.bound <= roundingOf(c.model, c.best.labels()));
    if (proven || r.timeLimitReached || r.stopped || !c.model.maxFactorOrder(2)) {
        return;
    }
    typedef kovarn::Fusion<Model> Algorithm;
    const Algorithm::Parameter parameter =
        interruptible(c, Algorithm::Parameter(c.request.iterations, 0, 0));
    std::optional<Algorithm> fusion;
    try {
        fusion.emplace(c.model, parameter);
    } catch (const kovarn::RuntimeError&) {
        return;
    }
    fusion->setStartingPoint(c.best.labels().begin());
    const double before = c.best.energy();
    const NativeRun polish = c.run(*fusion);
    r.iterations += polish.iterations;
    r.timeLimitReached = polish.timeLimitReached;
    r.stopped = polish.stopped;
    if (c.best.energy() < before) {
        r.algorithm += ", then fusion";
    }
}

// auto's end on either engine: fusion moves (order 2), then, with a time limit and the gap still
// open, the search of exact with the time left.
void autoThen(Context& c, NativeRun& r) {
    fuseExpansions(c, r);
    if (r.timeLimitReached || r.stopped || r.infeasible || r.exact || closedGap(c, r.bound) ||
        !c.request.timeLimit || !(c.timeLeft() > 0.0)) {
        return;
    }
    const double before = c.best.energy();
    const NativeRun s = runExact(c);
    r.algorithm += ", then " + s.algorithm;
    if (c.best.energy() < before) {
        r.algorithm += " (it found the best labelling)";
    }
    r.iterations += s.iterations;
    r.timeLimitReached = s.timeLimitReached;
    r.stopped = s.stopped;
    r.exact = s.exact;
    r.infeasible = s.infeasible;
    r.proven = s.proven;
    if (s.bound && (!r.bound || *s.bound > *r.bound)) {
        r.bound = s.bound;
    }
}

bool expansionOnGrid(const Model& gm) { return kovarn::expansionMovesAreSubmodular(gm); }

bool swapOnGrid(const Model& gm) { return kovarn::swapMovesAreSubmodular(gm); }

const AlgorithmRow kRows[] = {
    {"auto",
     "TRW-S (order 2) or SRMP until the gap closes or the bound stalls, then BP, ICM and fusion "
     "moves (order 2), the best kept; with -t and the gap open, the search of exact with the "
     "time left (the default)",
     "trws", &runAuto, nullptr, &autoThen},
    {"trws", "sequential tree-reweighted message passing, with a lower bound", "trws", &runTrws},
    {"icm", "iterated conditional modes", "icm", &runIcm},
    {"bp", "loopy min-sum belief propagation on the factor graph", nullptr, &runBp},
    {"expansion",
     "alpha-expansion moves (order 2, equal label counts; each move by roof duality unless every "
     "table is metric)",
     "expansion", &runExpansion, &expansionOnGrid},
    {"swap",
     "alpha-beta swap moves (order 2, equal label counts; each move by roof duality unless every "
     "table is semi-metric)",
     "swap", &runSwap, &swapOnGrid},
    {"qpbo", "roof duality (binary, order 2): proves part of the labels, improves the rest",
     nullptr, &runQpbo},
    {"fusion", "fusion moves of ICM, TRW-S, expansion and random labellings (order 2)", nullptr,
     &runFusion},
    {"exact",
     "proven optimum: partial optimality (order 2), then enumeration of the rest within 2^20, "
     "else bucket elimination where no bucket passes the memory and work budgets, else branch "
     "and bound on the SRMP bound (order 2) or, on order 3 or more, neighbourhood search and "
     "branch and bound on the mini-bucket bound in turn (restarts of the first with -t), "
     "within -t",
     nullptr, &runExact},
    {"bruteforce", "exhaustive search, at most 2^20 labellings, no time limit", nullptr,
     &runBruteforce},
    {"srmp", "sequential reweighted message passing, any order, with a lower bound", nullptr,
     &runSrmp},

};

std::string number(double value) {
    std::ostringstream out;
    out << std::setprecision(9) << value;
    return out.str();
}

// The cost rule of the front ends, checked before any optimiser is built: NotApplicable for a
// NaN or infinite value, and for largest absolute values whose whole sum is beyond `largest`,
// the largest value of the type the optimiser computes in. The rule's one scan finds both
// faults in the model's own type; the whole sum is taken only for an optimiser that computes in
// a narrower one.
void checkCosts(const Model& gm, const std::string& who, double largest, const char* type) {
    const kovarn::CostFault fault = kovarn::findCostFault(gm);
    if (fault.kind == kovarn::CostFault::NOT_FINITE) {
        throw NotApplicable(who + ": factor " + std::to_string(fault.factor) + " has the value " +
                            number(fault.value) + " at labels " + kovarn::labelsText(fault.labels) +
                            "; costs must be finite");
    }
    double total =
        fault.kind == kovarn::CostFault::UNSUMMABLE ? std::numeric_limits<double>::infinity() : 0.0;
    if (fault.kind == kovarn::CostFault::NONE &&
        largest < static_cast<double>(std::numeric_limits<Model::ValueType>::max())) {
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            const auto& table = gm.functions<0>()[gm[f].functionIndex()];
            double magnitude = 0.0;
            for (std::size_t i = 0; i < table.size(); ++i) {
                magnitude = std::fmax(magnitude, std::fabs(static_cast<double>(table(i))));
            }
            total += magnitude;
        }
    }
    if (!(total <= largest)) {
        throw NotApplicable(
            who + ": the largest absolute factor values sum to " +
            (std::isfinite(total) ? number(total) : "more than " + number(largest)) +
            ", beyond the largest " + type + " (" + number(largest) + ") it computes in");
    }
}

// Optimisers that take the model, for a refusal to suggest in the caller's terms.
std::string suggestion(const Model& gm, const Request& request) {
    const char* const first = gm.maxFactorOrder(2) ? "trws" : "bp";
    const char* const second = gm.maxFactorOrder(2) ? "bp" : "icm";
    if (request.caller == "-a ") {
        return std::string("try -a ") + first + " or -a " + second;
    }
    return std::string("try \"") + first + "\" or \"" + second + "\"";
}

} // namespace

void checkMemory(double bytes, const std::string& who) {
    const std::size_t available = kovarn::grid::availableMemory();
    if (bytes > static_cast<double>(available)) {
        std::ostringstream text;
        text << who << ": not enough memory: about " << std::setprecision(3) << bytes
             << " bytes needed, " << available << " available";
        throw kovarn::grid::MemoryError(text.str());
    }
}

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
    : gm_(gm), request_(request),
      labels_(request.start ? *request.start : Labels(gm.numberOfVariables(), 0)),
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
NativeRun runGrid(kovarn::grid::GridFit& fit, const kovarn::grid::ModelGrid& layout,
                  const AlgorithmRow& row, Context& c) {
    const kovarn::grid::Method method = kovarn::grid::methodFromName(row.grid);
    const double timeLimit = c.timeLeft();
    NativeRun run;
    bool gapReached = false;
    kovarn::grid::Options o;
    o.iterations = c.request.iterations;
    o.seed = c.request.seed;
    o.threads = c.request.threads;
    if (std::isfinite(timeLimit)) {
        o.timeLimit = timeLimit;
    }
    // Cuts the steps of the moves and of ICM, as the time limit does.
    o.interrupt = c.request.interrupt;
    if (c.request.start) {
        std::vector<int> start(layout.variableOfPixel.size());
        for (std::size_t p = 0; p < start.size(); ++p) {
            start[p] = static_cast<int>((*c.request.start)[layout.variableOfPixel[p]]);
        }
        fit.problem.setInitialLabels(std::move(start));
    }
    o.progress = [&](const kovarn::grid::Progress& p) {
        kovarn::Progress q{p.step, p.energy + fit.offset, std::nullopt, p.seconds};
        if (p.bound) {
            q.bound = *p.bound + fit.offset - fit.allowance;
        }
        if (c.request.progress && !c.request.progress(q)) {
            run.stopped = true;
            return false;
        }
        gapReached = c.request.gap && kovarn::relativeGap(q) <= *c.request.gap;
        return !gapReached;
    };
    kovarn::grid::Result result;
    try {
        kovarn::grid::check(fit.problem, method, o);
        c.best.start();
        result = kovarn::grid::solve(fit.problem, method, o);
    } catch (const kovarn::grid::InvalidArgument& e) {
        throw NotApplicable(c.request.caller + row.name + ": " + e.what());
    } catch (const kovarn::grid::MemoryError& e) {
        throw kovarn::grid::MemoryError(c.request.caller + row.name + ": " + e.what());
    }
    Labels x(layout.variableOfPixel.size());
    for (std::size_t p = 0; p < x.size(); ++p) {
        x[layout.variableOfPixel[p]] = static_cast<std::size_t>(result.bestLabels[p]);
    }
    c.best.offer(x);
    run.algorithm = std::string(row.grid) + " (grid engine, " + fit.form + ")";
    run.iterations = result.iterations;
    run.timeLimitReached = result.timeLimitReached;
    // Stopped by the interrupt, not by the progress callback.
    run.stopped = run.stopped || (result.stopped && !gapReached);
    run.converged = result.converged || gapReached;
    if (result.bound) {
        run.bound = *result.bound + fit.offset - fit.allowance;
    }
    return run;
}

} // namespace

Outcome solveModel(const Model& gm, const Request& request) {
    const Clock::time_point begun = Clock::now();
    const AlgorithmRow* row = findAlgorithm(request.algorithm);
    if (row == nullptr) {
        throw NotApplicable("unknown algorithm '" + request.algorithm + "', expected one of " +
                            algorithmNames());
    }
    const std::string who = request.caller + row->name;
    if (request.start) {
        const Labels& x = *request.start;
        if (x.size() != gm.numberOfVariables()) {
            throw NotApplicable("init: expected " + std::to_string(gm.numberOfVariables()) +
                                " labels, got " + std::to_string(x.size()));
        }
        for (std::size_t v = 0; v < x.size(); ++v) {
            if (x[v] >= gm.numberOfLabels(v)) {
                throw NotApplicable("init: label " + std::to_string(x[v]) + " of variable " +
                                    std::to_string(v) + " is not in [0, " +
                                    std::to_string(gm.numberOfLabels(v)) + ")");
            }
        }
    }
    const double modelLargest = static_cast<double>(std::numeric_limits<Model::ValueType>::max());
    checkCosts(gm, who, modelLargest, "double");
    const std::optional<kovarn::grid::ModelGrid> layout = kovarn::grid::modelGrid(gm);
    if (row->native == nullptr) {
        if (request.native) {
            throw NotApplicable(who + " runs on the grid engine only, not with --native");
        }
        if (!layout) {
            throw NotApplicable(who +
                                " needs a 4-connected grid whose variables have equal label "
                                "counts; " +
                                suggestion(gm, request));
        }
    }
    std::optional<kovarn::grid::GridFit> fit;
    // A single variable has no edge for the grid engine to gain on, while its optimisers take
    // label-by-label tables the model does not hold: the model library's optimiser takes it.
    const bool single = layout && layout->variableOfPixel.size() == 1 && row->native != nullptr;
    const bool gridTakes = row->gridWhen == nullptr || row->gridWhen(gm);
    if (row->grid != nullptr && layout && !single && gridTakes &&
        !(request.native && row->native != nullptr)) {
        std::string why;
        // The fit holds the data costs in double beside the grid engine's own memory: where
        // that exceeds the free memory, a row of the model library takes the model instead.
        const std::size_t L = gm.numberOfLabels(0);
        const double need = double(kovarn::grid::estimateMemory(
            layout->width, layout->height, L, kovarn::grid::methodFromName(row->grid),
            kovarn::grid::CostStorage::Copied));
        if (row->native == nullptr) {
            checkMemory(need, who + " on the grid engine");
        }
        if (need <= double(kovarn::grid::availableMemory())) {
            fit = kovarn::grid::fitGrid(gm, *layout, why);
        } else {
            why = "the grid engine would need more than the free memory";
        }
        if (!fit && row->native == nullptr) {
            throw NotApplicable(who + ": " + why + "; " + suggestion(gm, request));
        }
    }
    if (fit) {
        const double largest =
            kovarn::grid::traits(kovarn::grid::methodFromName(row->grid)).largestSum;
        if (largest < modelLargest) {
            checkCosts(gm, who, largest, "float");
        }
    }

    if (!fit) {
        checkMemory(nativeFootprint(row->name, modelSizes(gm)), who);
    }
    Best best(gm, request);
    Context context(gm, request, best, begun);
    NativeRun run = fit ? runGrid(*fit, *layout, *row, context) : row->native(context);
    if (!fit) {
        run.algorithm += " (model library)";
    }
    if (row->then != nullptr) {
        row->then(context, run);
    }
    if (run.infeasible) {
        run.bound.reset();
        run.exact = false;
    }
    Outcome out;
    static_cast<RunReport&>(out) = run;
    out.labels = best.labels();
    out.energy = best.energy();
    out.optimum = run.exact || (out.bound && out.energy - *out.bound <= roundingOf(gm, out.labels));
    out.converged = run.converged || out.optimum;
    return out;
}

} // namespace kovarn_solve
