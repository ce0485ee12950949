#pragma once
// The optimisers every front end of a model offers (kovarn-solve's -a, Python's Model.solve), one
// row each, and the one solve that runs them: the costs are checked first, a grid model goes to
// the grid engine through the one bridge (kovarn/grid/from_model.hpp) when the row has a grid
// method and a form fits, anything else to the model library's optimiser of the row. Energies are
// those of the model, summed in double; a bound and an optimum are claimed only when they hold
// for the model as given.
//
// Adding an optimiser is one row in algorithmRows() (methods.cpp): its name, a summary, the grid
// method it runs on grids (or none) and the function that runs it on the model (or none). Grid
// methods without a row of their own appear as grid-only rows.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovarn/grid/solve.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/interrupt.hpp"
#include "kovarn/utilities/progress.hpp"

namespace kovarn_solve {

using Model = kovarn::uai::Model;
using Labels = std::vector<std::size_t>;
using Clock = std::chrono::steady_clock;

// A solve this model or build cannot do.
class NotApplicable : public std::runtime_error {
public:
    explicit NotApplicable(const std::string& message) : std::runtime_error(message) {}
};

// What a front end chooses of a solve, with the defaults of every front end.
struct Settings {
    std::string algorithm = "auto";
    std::size_t iterations = 100;
    std::optional<double> timeLimit; // seconds
    std::optional<double> gap;       // stop at this relative gap (a fraction)
    // The label order of the moves: each solve draws it from a generator of its own seeded with
    // this value, on the grid engine and in the model library alike.
    std::uint32_t seed = 0;
    // Threads of the grid engine's message passers (0: every core this process may use).
    std::size_t threads = 1;
    bool native = false; // the model library's optimiser even on grids
};

struct Request : Settings {
    // Starts every refusal, followed by the algorithm's name ("-a trws: ...").
    std::string caller = "-a ";
    // Values at or above this stand for zero potentials, which no labelling may take: the
    // optimisers with a bound treat them as forbidden. +infinity: the model has none.
    double hardCost = std::numeric_limits<double>::infinity();
    // After every step, in the model's terms; returning false stops the solve. An exception it
    // throws ends the solve and propagates.
    std::function<bool(const kovarn::Progress&)> progress;
    // Once the optimiser is built (before it runs) and after every improvement of the best
    // labelling; an exception it throws ends the solve and propagates.
    std::function<void(const Labels&, double energy)> improved;
    // Polled inside the long steps of the optimisers that can cut a step, at most
    // every 20 ms: true ends the step and the solve; an exception it throws propagates. The
    // time limit holds within such steps too.
    std::function<bool()> interrupt;
    // The labelling to start from, one label per variable: the grid engine's start (else each
    // pixel's cheapest label) and the starting point of the model library's optimisers that take
    // one (ICM, the moves, fusion, QPBO's improving, SRMP, the search; else label 0). It is the
    // first candidate for the best labelling, so no solve ends above it.
    std::optional<Labels> start;
};

// What a run reports besides its labelling, on either engine.
struct RunReport {
    std::string algorithm;         // what ran, e.g. "trws (grid engine, Potts)"
    std::optional<double> bound;   // a lower bound of the model's optimum
    std::size_t iterations = 0;    // steps made
    bool timeLimitReached = false; // stopped by the time limit
    bool stopped = false;          // stopped by the progress callback
    // The method's own rule ended it (its bound met its energy, the gap was reached, a step
    // changed nothing, a search completed), not the iteration cap, the time limit or a stop.
    bool converged = false;
    // No labelling avoids the entries at or above Request::hardCost (proven by the search or
    // the bound); then optimum and bound are not claimed.
    bool infeasible = false;
    // The share of variables proven to take their label in an optimum, where the method proves
    // any.
    std::optional<double> proven;
};

struct Outcome : RunReport {
    Labels labels;        // the best labelling found
    double energy = 0.0;  // its energy on the model, summed in double
    bool optimum = false; // the labelling is proven optimal
};

// Minimises gm's energy with the optimiser of request.algorithm. Throws NotApplicable, before any
// optimiser runs, for an unknown algorithm, a model the optimiser cannot take, or costs that are
// not finite or whose largest absolute values sum beyond what the optimiser computes in; throws
// kovarn::grid::MemoryError (a std::bad_alloc) with the estimate when the optimiser's memory,
// estimated from the label counts and factor sizes, exceeds the free memory.
Outcome solveModel(const Model& gm, const Request& request);

// Throws kovarn::grid::MemoryError, naming who and the estimate, when bytes exceed the free
// memory.
void checkMemory(double bytes, const std::string& who);

// Calls f(value) with every factor's value at labelling x, in factor order.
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

// The energy of x on gm, summed in double.
double energyOf(const Model& gm, const Labels& x);

// How far the double sum of x's energy may be from the exact sum: (factors + 1) units of double
// rounding of the sum of the absolute factor values. The one tolerance of every claim: a
// labelling is optimal when its energy exceeds a valid bound by at most this.
double roundingOf(const Model& gm, const Labels& x);

// ---------------------------------------------------------------------------------------------
// The method table.
// ---------------------------------------------------------------------------------------------

class Context;

// What a run of the model library reports beyond the labelling it offered to the context.
struct NativeRun : RunReport {
    bool exact = false; // the search was exhaustive: the best labelling is optimal
};

struct AlgorithmRow {
    const char* name;
    const char* summary;
    // The grid-engine method it runs on grid models, or null.
    const char* grid;
    // Runs it with the model library; null when it runs on the grid engine only.
    NativeRun (*native)(Context&);
    // The grid engine takes a fitting model only when this holds for it (null: always); the
    // model library's optimiser takes the others.
    bool (*gridWhen)(const Model&) = nullptr;
    // Runs after the optimiser, on either engine, from the best labelling so far (null: none).
    void (*then)(Context&, NativeRun&) = nullptr;
};

// Exhaustive search visits at most this many labellings.
constexpr double kBruteforceLimit = 1048576.0;

// -a exact: the variables partial optimality proves are fixed (probing when few remain), the
// others enumerated within kBruteforceLimit labellings, giving a proven optimum; beyond the
// limit, and for models of order 3 or more, a search from there within the time left: bucket
// elimination where no bucket passes its memory and work budgets, else depth-first branch and
// bound on the mini-bucket bound (order 3 or more) or the SRMP bound; exact once it closes.
NativeRun runExact(Context& c);

// Every algorithm: the rows of the table, then one grid-only row for each grid method that no
// row names.
const std::vector<AlgorithmRow>& algorithmRows();
// The row named name, or null.
const AlgorithmRow* findAlgorithm(const std::string& name);
// "auto, trws, ..." in the order of the rows.
std::string algorithmNames();

// The best labelling of a solve: offered labellings are evaluated on the model in double.
class Best {
public:
    Best(const Model& gm, const Request& request);
    // Called once the optimiser is built; reports the start labelling to request.improved.
    void start();
    void offer(const Labels& x);
    const Labels& labels() const { return labels_; }
    double energy() const { return energy_; }

private:
    const Model& gm_;
    const Request& request_;
    Labels labels_;
    double energy_;
    bool started_ = false;
};

// What a native run sees: the model, the request, the best labelling, the clock.
class Context {
public:
    // The time limit counts from start: the solve's own start, its checks included.
    Context(const Model& gm, const Request& r, Best& b, const Clock::time_point start)
        : model(gm), request(r), best(b), start_(start) {}

    const Model& model;
    const Request& request;
    Best& best;
    // The interrupt of the optimisers that can cut a step, set up by run.
    kovarn::Interrupt interrupt;

    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    double timeLeft() const {
        return request.timeLimit ? std::fmax(0.0, *request.timeLimit - seconds())
                                 : std::numeric_limits<double>::infinity();
    }

    // The optimiser, its constructor's refusal of the model turned into NotApplicable.
    template<class INF, class... ARGS>
    INF make(const char* name, ARGS&&... args) const {
        try {
            return INF(model, std::forward<ARGS>(args)...);
        } catch (const kovarn::RuntimeError& e) {
            throw NotApplicable(request.caller + name + ": " + plain(e));
        }
    }

    // Runs inf to its end, the time limit, the gap or a stop by the progress callback, offering
    // every improved labelling; the bound is inf's when finite. The first optimiser run starts
    // from the request's start (later stages choose theirs, the best labelling so far).
    template<class INF>
    NativeRun run(INF& inf, double timeLimit) {
        if (request.start && !startGiven_) {
            const std::vector<typename INF::LabelType> x(request.start->begin(),
                                                         request.start->end());
            inf.setStartingPoint(x.begin());
        }
        startGiven_ = true;
        Visitor<INF> visitor{*this, timeLimit, Clock::now(), 0, false, false, false};
        interrupt = kovarn::Interrupt();
        if (std::isfinite(timeLimit)) {
            interrupt.setDeadline(visitor.start +
                                  std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(timeLimit)));
        }
        if (request.interrupt) {
            interrupt.setCheck(request.interrupt);
        }
        best.start();
        inf.infer(visitor);
        std::vector<typename INF::LabelType> x;
        inf.arg(x);
        best.offer(Labels(x.begin(), x.end()));
        NativeRun r;
        r.iterations = visitor.steps;
        r.timeLimitReached = visitor.timeUp;
        r.stopped = visitor.stopped;
        // Ended before its iteration count, or at the gap, on its own.
        r.converged = visitor.gapReached ||
            (!visitor.stopped && !visitor.timeUp && visitor.steps < request.iterations);
        const double bound = static_cast<double>(inf.bound());
        if (std::isfinite(bound)) {
            r.bound = bound;
        }
        return r;
    }
    template<class INF>
    NativeRun run(INF& inf) {
        return run(inf, timeLeft());
    }

    // An exception's text without the library's "Kovarn error: " prefix.
    static std::string plain(const std::exception& e);

private:
    template<class INF>
    struct Visitor {
        Context& context;
        double timeLimit;
        Clock::time_point start;
        std::size_t steps;
        bool timeUp;
        bool stopped;
        bool gapReached;

        void begin(const INF&) {}
        void end(const INF& inf) { keep(inf); }
        bool operator()(const INF& inf) {
            ++steps;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            kovarn::Progress p{steps, static_cast<double>(inf.value()), std::nullopt, seconds};
            const double bound = static_cast<double>(inf.bound());
            if (std::isfinite(bound)) {
                p.bound = bound;
            }
            keep(inf);
            if (context.interrupt.fired() && !(seconds >= timeLimit)) {
                stopped = true;
                return false;
            }
            if (context.request.progress && !context.request.progress(p)) {
                stopped = true;
                return false;
            }
            if (seconds >= timeLimit) {
                timeUp = true;
                return false;
            }
            gapReached = context.request.gap && kovarn::relativeGap(p) <= *context.request.gap;
            return !gapReached;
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

        void keep(const INF& inf) {
            if (static_cast<double>(inf.value()) < context.best.energy()) {
                std::vector<typename INF::LabelType> x;
                inf.arg(x);
                context.best.offer(Labels(x.begin(), x.end()));
            }
        }
    };

    Clock::time_point start_;
    bool startGiven_ = false;
};

} // namespace kovarn_solve
