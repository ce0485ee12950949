// Grid API: checks a Problem, describes it to the MRF library as cost arrays (never callbacks)
// and runs one optimiser step by step, keeping the best labelling seen.
// Expansion and swap run the library's own sweeps, in a label order drawn from the optimiser's
// own generator seeded with Options::seed, so that solves in several threads stay reproducible.

#include "kovarn/grid/solve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/GCoptimization.h"
#include "kovarn/mrf/ICM.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"
#include "kovarn/mrf/mrf.h"

#include "checks.hpp"
#include "kovarn/utilities/interrupt.hpp"

namespace kovarn {
namespace grid {

namespace {

using detail_solve::checkedProduct;
using detail_solve::checkFinite;
using detail_solve::kGraphBytesPerPixel;
using detail_solve::number;

// Decides how runSteps recognises convergence: GAP when the energy comes within the tolerance of
// the lower bound, STEADY at the first step that does not lower the energy, NEVER leaves only the
// iteration count, the time limit and the caller to end the solve.
enum class Stop { GAP, STEADY, NEVER };

// Gives every optimiser class the same plain function signature, so that kMethods can hold a
// pointer to it. The energy is passed as a raw pointer and stays owned by the caller.
template<class OPTIMISER>
std::unique_ptr<mrfLib::MRF> make(int w, int h, int l, mrfLib::EnergyFunction* e) {
    return std::make_unique<OPTIMISER>(w, h, l, e);
}

// Declared ahead because kMethods takes their addresses; the definitions follow estimateMemory.
std::size_t messageBytes(std::size_t n, std::size_t labels);
std::size_t maxProdBytes(std::size_t n, std::size_t labels);
std::size_t icmBytes(std::size_t n, std::size_t labels);
std::size_t moveBytes(std::size_t n, std::size_t labels);

constexpr double kDoubleMax = std::numeric_limits<double>::max();
// Kept as a double so that it compares directly with the totals, which are summed in double.
constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

// What a method is, in one row per enumerator: the traits every front end reads, then how it is
// built, how it stops, how much memory it takes beyond the common arrays.
struct MethodRow {
    MethodTraits traits;
    bool messagePassing; // distance-transform messages: truncated kinds need a weight >= 0
    bool moves;          // graph-cut sweeps, their label order seeded
    // Has to agree with the stopping word in `traits`: callers read the word, runSteps acts on
    // this value.
    Stop stop;
    std::unique_ptr<mrfLib::MRF> (*make)(int, int, int, mrfLib::EnergyFunction*);
    std::size_t (*bytes)(std::size_t pixels, std::size_t labels);
};

// The row order is the order in which methods() lists the methods and methodFromName names them in
// its error. A new method needs only its enumerator and a row here, as every lookup searches the
// table.
const MethodRow kMethods[] = {
    {{Method::TRWS, "trws", "sequential tree-reweighted message passing, with a lower bound", true,
      "gap", kDoubleMax},
     true,
     false,
     Stop::GAP,
     &make<mrfLib::TRWS>,
     &messageBytes},
    {{Method::BPS, "bps", "sequential belief propagation", false, "never", kDoubleMax},
     true,
     false,
     Stop::NEVER,
     &make<mrfLib::BPS>,
     &messageBytes},
    {{Method::MAXPRODBP, "maxprodbp", "max-product loopy belief propagation", false, "never",
      kFloatMax},
     true,
     false,
     Stop::NEVER,
     &make<mrfLib::MaxProdBP>,
     &maxProdBytes},
    {{Method::ICM, "icm", "iterated conditional modes", false, "steady", kDoubleMax},
     false,
     false,
     Stop::STEADY,
     &make<mrfLib::ICM>,
     &icmBytes},
    {{Method::EXPANSION, "expansion", "alpha-expansion moves", false, "steady", kDoubleMax},
     false,
     true,
     Stop::STEADY,
     &make<mrfLib::Expansion>,
     &moveBytes},
    {{Method::SWAP, "swap", "alpha-beta swap moves", false, "steady", kDoubleMax},
     false,
     true,
     Stop::STEADY,
     &make<mrfLib::Swap>,
     &moveBytes},
};

// Searches by enumerator rather than indexing by its value, so the rows may stand in any order. A
// number cast to Method that has no row ends in the exception.
const MethodRow& rowOf(Method method) {
    for (const MethodRow& row : kMethods) {
        if (row.traits.method == method) return row;
    }
    throw InvalidArgument("method: unknown method " + std::to_string(static_cast<int>(method)));
}

// MaxProdBP keeps its label count in process-wide state: one solve at a time.
std::mutex& maxProdLock() {
    static std::mutex lock;
    return lock;
}

std::size_t checkedSum(std::size_t a, std::size_t b) {
    // Compares with the room left above `a`, because testing `a + b` itself would come after the
    // wrap.
    if (b > std::numeric_limits<std::size_t>::max() - a) {
        throw InvalidArgument("unary: memory estimate overflows");
    }
    return a + b;
}

// The largest distance of a truncated kind on L labels; a truncation above it changes nothing.
double largestDistance(Smoothness::Kind kind, std::size_t labels) {
    // Needs at least one label, or the unsigned subtraction wraps. Five labels give 4 for the
    // linear kind and 16 for the quadratic one.
    const double d = static_cast<double>(labels - 1);
    return kind == Smoothness::Kind::TruncatedQuadratic ? d * d : d;
}

// Reads the first number of a file, or nothing.
std::optional<double> readNumber(const std::string& path) {
    std::ifstream in(path);
    double value = 0.0;
    // A missing file and a text that is no number both fail here. The word "max", which a control
    // group without a limit reports, thus counts as no limit.
    if (in >> value) return value;
    return std::nullopt;
}

// The owned energy description of one solve. The arrays stay alive as long as the optimiser.
struct Energy {
    std::vector<double> table;      // L x L, when the smoothness is handed over as a table
    std::vector<double> horizontal; // per pixel: weight of (p, p + 1), 0 in the last column
    std::vector<double> vertical;   // per pixel: weight of (p, p + width), 0 in the last row
    // Refers to the costs inside the Problem, which therefore has to outlive this description.
    std::unique_ptr<mrfLib::DataCost> data;
    std::unique_ptr<mrfLib::SmoothnessCost> smoothness;
    // Declared last and so destroyed first, before the two cost objects it points to.
    std::unique_ptr<mrfLib::EnergyFunction> function;
};

// Truncated kinds use the library's distance-transform paths; two labels, a negative weight and
// explicit tables use a table (two-label truncated costs as a table keep the TRW-S bound).
bool useTruncated(const Problem& problem) {
    // One or two labels always go by table, whatever the kind.
    return problem.smoothness().kind() != Smoothness::Kind::Table && problem.labels() > 2 &&
        problem.weight() >= 0.0;
}

void buildEnergy(const Problem& problem, Energy& energy) {
    const std::size_t w = problem.width();
    const std::size_t h = problem.height();
    const std::size_t n = problem.pixels();
    // The table form is always handed weight arrays, so they are filled with ones when the problem
    // has no edge weights of its own.
    const bool weighted = problem.hasEdgeWeights() || !useTruncated(problem);
    if (weighted) {
        energy.horizontal.assign(n, 0.0);
        energy.vertical.assign(n, 0.0);
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t p = x + w * y;
                // The problem's horizontal weights are packed with `w - 1` per row, while the
                // library's array has one per pixel. At width 4, pixel (2, 1) has p = 6 but takes
                // weight 2 + 3 = 5.
                if (x + 1 < w) {
                    energy.horizontal[p] = problem.hasEdgeWeights()
                        ? problem.horizontalWeights()[x + (w - 1) * y]
                        : 1.0;
                }
                // Vertical weights lack only the last row, so the pixel index fits both arrays
                // unchanged.
                if (y + 1 < h) {
                    energy.vertical[p] =
                        problem.hasEdgeWeights() ? problem.verticalWeights()[p] : 1.0;
                }
            }
        }
    }
    // The library reads the data costs and never writes them.
    energy.data = std::make_unique<mrfLib::DataCost>(const_cast<double*>(problem.unary().data()));
    if (useTruncated(problem)) {
        const Smoothness& s = problem.smoothness();
        const bool quadratic = s.kind() == Smoothness::Kind::TruncatedQuadratic;
        const int exponent = quadratic ? 2 : 1;
        // Potts is expressed as a linear cost cut at 1: min(|a - b|, 1) is 0 for equal labels and
        // 1 for all others. For the other kinds the cut is lowered to the largest distance that
        // occurs, which changes no cost and turns an infinite truncation into a finite one: with 5
        // labels, a linear truncation of 100 becomes 4.
        const double truncation = s.kind() == Smoothness::Kind::Potts
            ? 1.0
            : std::min(s.truncation(), largestDistance(s.kind(), problem.labels()));
        if (weighted) {
            energy.smoothness = std::make_unique<mrfLib::SmoothnessCost>(
                exponent, truncation, problem.weight(), energy.horizontal.data(),
                energy.vertical.data());
        } else {
            energy.smoothness =
                std::make_unique<mrfLib::SmoothnessCost>(exponent, truncation, problem.weight());
        }
    } else {
        const std::size_t labels = problem.labels();
        energy.table.resize(labels * labels);
        for (std::size_t a = 0; a < labels; ++a) {
            for (std::size_t b = 0; b < labels; ++b) {
                // The overall weight is multiplied into the table because this form of
                // SmoothnessCost is given no separate weight. The edge arrays then hold only the
                // factor of each edge.
                energy.table[a * labels + b] =
                    problem.weight() * problem.pairCost(static_cast<int>(a), static_cast<int>(b));
            }
        }
        energy.smoothness = std::make_unique<mrfLib::SmoothnessCost>(
            energy.table.data(), energy.horizontal.data(), energy.vertical.data());
    }
    energy.function =
        std::make_unique<mrfLib::EnergyFunction>(energy.data.get(), energy.smoothness.get());
}

// Refuses what the optimisers cannot take, before anything is built.
void checkSolvable(const Problem& problem, Method method, const Options& options) {
    const MethodRow& row = rowOf(method);
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well.
    if (!(options.tolerance >= 0.0) || std::isinf(options.tolerance)) {
        throw InvalidArgument("tol: must be finite and >= 0, got " + number(options.tolerance));
    }
    if (options.timeLimit && !(*options.timeLimit >= 0.0)) {
        throw InvalidArgument("time_limit: must be >= 0, got " + number(*options.timeLimit));
    }
    if (options.iterations > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw InvalidArgument("max_iter: at most " +
                              std::to_string(std::numeric_limits<int>::max()));
    }
    // Only the linear and quadratic kinds are refused. Potts with a negative weight passes,
    // because useTruncated then hands it over as a table, and the methods that pass no messages
    // take a negative weight with any kind.
    if (row.messagePassing && problem.smoothness().kind() != Smoothness::Kind::Table &&
        problem.smoothness().kind() != Smoothness::Kind::Potts && problem.weight() < 0.0) {
        throw InvalidArgument(std::string("weight: ") + row.traits.name +
                              " needs a non-negative weight for truncated costs, got " +
                              number(problem.weight()));
    }
    // Every energy the optimisers form is a sum of at most these magnitudes. The truncated kinds
    // are largest at the largest distance; only a table is read entry by entry.
    const std::size_t labels = problem.labels();
    const Smoothness& s = problem.smoothness();
    // Stays 0 for a single label unless there is a table: no two pixels can then differ, so the
    // edges add nothing to the total.
    double largestPair = 0.0;
    if (s.kind() == Smoothness::Kind::Table) {
        for (double v : s.values()) largestPair = std::max(largestPair, std::fabs(v));
    } else if (labels > 1) {
        largestPair = s.kind() == Smoothness::Kind::Potts
            ? 1.0
            : std::min(s.truncation(), largestDistance(s.kind(), labels));
    }
    largestPair *= std::fabs(problem.weight());
    // Adds an upper limit for every term: the largest absolute cost at each pixel, then the
    // largest pair cost on each edge. Weights are known to be >= 0 from setEdgeWeights, so the
    // terms cannot cancel.
    double total = problem.unaryMagnitude();
    if (problem.hasEdgeWeights()) {
        for (double v : problem.horizontalWeights()) total += v * largestPair;
        for (double v : problem.verticalWeights()) total += v * largestPair;
    } else {
        // The factors are converted to double before multiplying. A 3 x 2 grid has 2 * 2
        // horizontal and 1 * 3 vertical edges, 7 together.
        const double edges = static_cast<double>(problem.width() - 1) * problem.height() +
            static_cast<double>(problem.height() - 1) * problem.width();
        total += edges * largestPair;
    }
    // The negated test also refuses NaN, which arises when an infinite pair cost meets a zero edge
    // weight or a grid without edges.
    if (!(total <= row.traits.largestSum)) {
        throw InvalidArgument(
            "unary: the sum of the largest absolute costs is " + number(total) +
            (row.traits.largestSum == kDoubleMax ? std::string("; it must be finite")
                                                 : "; " + std::string(row.traits.name) +
                     " computes in float and needs at most " + number(row.traits.largestSum)));
    }
}

// Runs the step loop of one solve; `step` makes one step and returns the energy after it.
template<class Step>
void runSteps(mrfLib::MRF& mrf, const Problem& problem, Method method, const Options& options,
              std::chrono::steady_clock::time_point start, Result& result, Step step) {
    const std::size_t n = problem.pixels();
    const bool bound = hasBound(method);
    // Copies the labels out, since the pointer leads to the optimiser's own array, which later
    // steps go on changing.
    auto labelsOf = [&](std::vector<int>& out) {
        const int* answer = mrf.getAnswerPtr();
        out.assign(answer, answer + n);
    };
    // The start labelling is the first best one, so bestEnergy can never end above the energy the
    // solve began with.
    labelsOf(result.bestLabels);
    result.bestEnergy = mrf.totalEnergy();
    double energy = result.bestEnergy;
    // Cuts the steps that poll it at the time limit or at the caller's interrupt; what the
    // interrupt throws is kept and rethrown once the step has ended.
    struct Cut {
        kovarn::Interrupt interrupt;
        std::exception_ptr error;
        // A static member fits a plain function pointer, with the object passed back as `self`.
        // The exception is held here so that it does not unwind through the library's code in the
        // middle of a step.
        static bool check(void* self) {
            Cut& cut = *static_cast<Cut*>(self);
            try {
                return cut.interrupt.test();
            } catch (...) {
                cut.error = std::current_exception();
                // Reports an interrupt so that the step ends early and control comes back to the
                // loop, which rethrows.
                return true;
            }
        }
    } cut;
    if (options.timeLimit) {
        // Counted from the start of solve and not of this loop, so checks and setup use up part of
        // the time limit.
        cut.interrupt.setDeadline(start +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(*options.timeLimit)));
    }
    if (options.interrupt) cut.interrupt.setCheck(options.interrupt);
    // Without a limit or an interrupt the callback is null. Otherwise the optimiser holds the
    // address of the local `cut`, so it must not step again after this function returns.
    mrf.setInterrupt(options.timeLimit || options.interrupt ? &Cut::check : nullptr, &cut);
    // With 0 iterations the loop is skipped, and the start labelling and its energy come back as
    // the result.
    while (result.iterations < options.iterations) {
        const double before = energy;
        energy = step();
        ++result.iterations;
        // Comes before anything is taken from the step, so a throwing interrupt leaves the solve
        // by its exception and yields no result.
        if (cut.error) std::rethrow_exception(cut.error);
        // The strict comparison keeps the earlier labelling on a tie. A step that was cut short
        // may still supply the best labelling, because its energy was measured after it ended.
        if (energy < result.bestEnergy) {
            result.bestEnergy = energy;
            labelsOf(result.bestLabels);
        }
        if (bound) result.bound = mrf.lowerBound();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Tested before the progress call and the convergence test: a sweep cut short may fail to
        // lower the energy merely because it was not finished, which must not pass for
        // convergence.
        if (mrf.interrupted()) {
            // A cut step claims nothing: the time limit, or the interrupt, ended the solve.
            (options.timeLimit && seconds >= *options.timeLimit ? result.timeLimitReached
                                                                : result.stopped) = true;
            break;
        }
        // Called after each complete step; a return of false ends the solve and keeps the
        // labelling reached.
        if (options.progress &&
            !options.progress(Progress{result.iterations, energy, result.bound, seconds})) {
            result.stopped = true;
            break;
        }
        // Covers the limit running out without the step itself being cut. It precedes the
        // convergence test, so a step that both converges and overruns is reported as a time
        // limit. A limit of 0 still counts one step.
        if (options.timeLimit && seconds >= *options.timeLimit) {
            result.timeLimitReached = true;
            break;
        }
        const Stop stop = rowOf(method).stop;
        if (stop == Stop::STEADY) {
            // Starting from 50, energies of 42 and 42 converge at the second step, and the
            // labelling of the first is returned.
            if (!(energy < before)) {
                // A sweep that did not lower the energy may still trade labels of equal cost:
                // the labelling it started from stands.
                result.converged = true;
                result.labels = result.bestLabels;
                result.energy = result.bestEnergy;
                // Returns at once because the code after the loop would overwrite `labels` with
                // those of the last sweep.
                return;
            }
        } else if (stop == Stop::GAP && bound &&
                   relativeGap(energy, *result.bound) <= options.tolerance) {
            result.converged = true;
            break;
        }
    }
    // Every other exit reports the labelling of the last step with its own energy. This can be
    // worse than bestLabels, as message passing may raise the energy between steps.
    labelsOf(result.labels);
    result.energy = energy;
}

} // namespace

const std::vector<MethodTraits>& methods() {
    // Built on the first call and shared from then on, so callers may keep the reference.
    static const std::vector<MethodTraits> traits = [] {
        std::vector<MethodTraits> all;
        for (const MethodRow& row : kMethods) all.push_back(row.traits);
        return all;
    }();
    return traits;
}

const MethodTraits& traits(Method method) { return rowOf(method).traits; }

const char* methodName(Method method) { return rowOf(method).traits.name; }

Method methodFromName(const std::string& name) {
    // Collects the names passed over, so when no row matches it already holds the full list for
    // the message. The match is exact, including case.
    std::string known;
    for (const MethodRow& row : kMethods) {
        if (name == row.traits.name) return row.traits.method;
        known += known.empty() ? "" : ", ";
        known += row.traits.name;
    }
    throw InvalidArgument("method: unknown method \"" + name + "\" (known: " + known + ")");
}

bool hasBound(Method method) { return rowOf(method).traits.bound; }

// The other constructors delegate to this one, so the sizes have been checked before they multiply
// them or read any cost.
Problem::Problem(std::size_t width, std::size_t height, std::size_t labels)
    : width_(width), height_(height), labels_(labels), unaryMagnitude_(0.0),
      smoothness_(Smoothness::potts()), weight_(1.0) {
    checkSizes();
}

Problem::Problem(std::size_t width, std::size_t height, std::size_t labels, const double* costs,
                 Strides strides)
    : Problem(width, height, labels) {
    readCosts(costs, strides, true);
}

namespace {
// Only for sizes checkSizes() accepts: every product fits.
Strides stridesOf(std::size_t width, std::size_t height, std::size_t labels, Layout layout) {
    // Strides count doubles, not bytes. For width 4 and 3 labels, LabelFastest steps by 3 along x,
    // 12 along y and 1 along the labels; the other layout stores one whole plane of pixels per
    // label.
    const auto w = static_cast<std::ptrdiff_t>(width);
    if (layout == Layout::LabelFastest) {
        const auto l = static_cast<std::ptrdiff_t>(labels);
        return Strides{l, l * w, 1};
    }
    return Strides{1, w, w * static_cast<std::ptrdiff_t>(height)};
}
} // namespace

Problem::Problem(std::size_t width, std::size_t height, std::size_t labels, const double* costs,
                 Layout layout)
    : Problem(width, height, labels) {
    readCosts(costs, stridesOf(width, height, labels, layout), true);
}

Problem::Problem(std::size_t width, std::size_t height, std::size_t labels,
                 std::vector<double> costs)
    : Problem(width, height, labels) {
    // Has to precede readCosts, which knows only a pointer and would read past the end of a short
    // vector.
    if (costs.size() != pixels() * labels) {
        throw InvalidArgument("unary: expected " + std::to_string(pixels() * labels) +
                              " costs, got " + std::to_string(costs.size()));
    }
    // The vector already has the engine's layout, so it is checked without a copy and then adopted
    // by the move.
    readCosts(costs.data(), stridesOf(width, height, labels, Layout::LabelFastest), false);
    owned_ = std::move(costs);
}

// When the strides fit the engine's layout the costs are not copied, and the caller's array must
// stay alive and unchanged while the problem is in use.
Problem Problem::borrowing(std::size_t width, std::size_t height, std::size_t labels,
                           const double* costs, Strides strides) {
    Problem problem(width, height, labels);
    problem.borrowOrCopy(costs, strides);
    return problem;
}

Problem Problem::borrowing(std::size_t width, std::size_t height, std::size_t labels,
                           const double* costs, Layout layout) {
    Problem problem(width, height, labels);
    problem.borrowOrCopy(costs, stridesOf(width, height, labels, layout));
    return problem;
}

void Problem::borrowOrCopy(const double* costs, Strides strides) {
    const Strides engine = stridesOf(width_, height_, labels_, Layout::LabelFastest);
    // A stride along a single element is never followed.
    const bool same = (labels_ == 1 || strides.label == engine.label) &&
        (width_ == 1 || strides.x == engine.x) && (height_ == 1 || strides.y == engine.y);
    // The costs are checked in both cases. The pointer is stored only afterwards, so bad data is
    // never borrowed.
    readCosts(costs, strides, !same);
    if (same) borrowed_ = costs;
}

void Problem::checkSizes() const {
    if (width_ == 0 || height_ == 0) {
        throw InvalidArgument("unary: the grid has no pixels (width " + std::to_string(width_) +
                              ", height " + std::to_string(height_) + ")");
    }
    if (labels_ == 0) throw InvalidArgument("unary: there must be at least 1 label");
    const std::size_t intMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
    // Pixel indices, sizes and labels are handed to the library as int; these limits are what
    // makes the casts in solve exact. The sides are compared one by one before their product.
    if (labels_ > intMax || width_ > intMax || height_ > intMax ||
        checkedProduct(width_, height_, "unary") > intMax) {
        throw InvalidArgument("unary: at most " + std::to_string(intMax) +
                              " pixels and labels are supported");
    }
    const std::size_t count = checkedProduct(width_ * height_, labels_, "unary");
    // Called only for its overflow check: the size in bytes has to fit as well, not just the
    // number of costs.
    checkedProduct(count, sizeof(double), "unary");
}

void Problem::readCosts(const double* costs, Strides strides, bool copy) {
    if (costs == nullptr) throw InvalidArgument("unary: no data");
    const std::size_t labels = labels_;
    if (copy) owned_.resize(pixels() * labels);
    // One pass checks, sums the largest magnitude of every pixel's costs and copies them.
    unaryMagnitude_ = 0.0;
    for (std::size_t y = 0; y < height_; ++y) {
        for (std::size_t x = 0; x < width_; ++x) {
            // The arithmetic is signed, so a stride may be negative, as for rows stored bottom up;
            // `costs` then points at pixel (0, 0) and not at the lowest address.
            const double* pixel = costs + static_cast<std::ptrdiff_t>(x) * strides.x +
                static_cast<std::ptrdiff_t>(y) * strides.y;
            // Copies are written in the engine's layout, with the labels of a pixel side by side,
            // whatever strides they are read with.
            double* out = copy ? &owned_[(x + width_ * y) * labels] : nullptr;
            double largest = 0.0;
            for (std::size_t l = 0; l < labels; ++l) {
                const double cost = pixel[static_cast<std::ptrdiff_t>(l) * strides.label];
                // Tested here first so that the message text is built only for a bad cost and not
                // for every one.
                if (!std::isfinite(cost)) {
                    checkFinite(cost,
                                "unary cost at (y=" + std::to_string(y) + ", x=" +
                                    std::to_string(x) + ", label=" + std::to_string(l) + ")");
                }
                if (copy) out[l] = cost;
                largest = std::max(largest, std::fabs(cost));
            }
            // Costs (-3, 1) and (2, 0) give 3 + 2 = 5. The sum may itself overflow to infinity,
            // which checkSolvable refuses.
            unaryMagnitude_ += largest;
        }
    }
}

void Problem::setSmoothness(const Smoothness& smoothness, double weight) {
    checkFinite(weight, "weight");
    switch (smoothness.kind()) {
    case Smoothness::Kind::Potts:
        break;
    case Smoothness::Kind::TruncatedLinear:
    case Smoothness::Kind::TruncatedQuadratic:
        // Refuses NaN along with negative values. Infinity passes and means that the distance is
        // not cut.
        if (!(smoothness.truncation() >= 0.0)) {
            throw InvalidArgument("pairwise: the truncation must be >= 0, got " +
                                  number(smoothness.truncation()));
        }
        break;
    case Smoothness::Kind::Table: {
        const std::vector<double>& t = smoothness.values();
        // The size comes first because the symmetry test indexes the table by `labels_`.
        if (t.size() != labels_ * labels_) {
            throw InvalidArgument("pairwise: the table has " + std::to_string(t.size()) +
                                  " entries, expected " + std::to_string(labels_) + " x " +
                                  std::to_string(labels_));
        }
        // Runs before the symmetry test, where a NaN would differ even from itself and be reported
        // as a lack of symmetry. Negative entries are accepted.
        detail_solve::checkValues(t.data(), t.size(), nullptr, [this](std::size_t i) {
            return "pairwise table entry (" + std::to_string(i / labels_) + ", " +
                std::to_string(i % labels_) + ")";
        });
        // Visits each unordered pair once and skips the diagonal. The comparison is exact, so a
        // table computed with rounding has to be made symmetric by the caller.
        for (std::size_t a = 0; a < labels_; ++a) {
            for (std::size_t b = a + 1; b < labels_; ++b) {
                if (t[a * labels_ + b] != t[b * labels_ + a]) {
                    throw InvalidArgument("pairwise: the table is not symmetric at (" +
                                          std::to_string(a) + ", " + std::to_string(b) +
                                          "): " + number(t[a * labels_ + b]) +
                                          " != " + number(t[b * labels_ + a]));
                }
            }
        }
        break;
    }
    }
    // Stored only after every check has passed, so a refused call leaves the former smoothness and
    // weight in place.
    smoothness_ = smoothness;
    weight_ = weight;
}

void Problem::setEdgeWeights(std::vector<double> horizontal, std::vector<double> vertical) {
    // A 4 x 3 grid has 3 * 3 = 9 horizontal and 4 * 2 = 8 vertical edges; a grid one pixel wide
    // has no horizontal ones.
    const std::size_t hCount = (width_ - 1) * height_;
    const std::size_t vCount = width_ * (height_ - 1);
    if (horizontal.size() != hCount || vertical.size() != vCount) {
        throw InvalidArgument("edge_weights: expected " + std::to_string(hCount) +
                              " horizontal and " + std::to_string(vCount) +
                              " vertical weights, got " + std::to_string(horizontal.size()) +
                              " and " + std::to_string(vertical.size()));
    }
    auto check = [](const std::vector<double>& weights, std::size_t columns, const char* name) {
        detail_solve::checkValues(weights.data(), weights.size(), "weights must be >= 0",
                                  [=](std::size_t i) {
                                      return std::string("edge_weights: ") + name +
                                          " weight at (y=" + std::to_string(i / columns) +
                                          ", x=" + std::to_string(i % columns) + ")";
                                  });
    };
    // The column count serves as a divisor, so it is held at 1 or more even for a one-column grid,
    // whose array is empty.
    check(horizontal, std::max<std::size_t>(width_ - 1, 1), "horizontal");
    check(vertical, width_, "vertical");
    // Both arrays are replaced together, after both have been checked, so they never come from
    // different calls.
    horizontal_ = std::move(horizontal);
    vertical_ = std::move(vertical);
}

void Problem::clearEdgeWeights() {
    horizontal_.clear();
    vertical_.clear();
}

void Problem::setInitialLabels(std::vector<int> labels) {
    if (labels.size() != pixels()) {
        throw InvalidArgument("init: expected " + std::to_string(pixels()) + " labels, got " +
                              std::to_string(labels.size()));
    }
    for (std::size_t p = 0; p < labels.size(); ++p) {
        // The sign is tested before the cast, which would turn a negative label into a huge
        // unsigned number.
        if (labels[p] < 0 || static_cast<std::size_t>(labels[p]) >= labels_) {
            throw InvalidArgument("init: label " + std::to_string(labels[p]) + " at (y=" +
                                  std::to_string(p / width_) + ", x=" + std::to_string(p % width_) +
                                  ") is not in [0, " + std::to_string(labels_) + ")");
        }
    }
    init_ = std::move(labels);
}

std::vector<int> Problem::cheapestLabels() const {
    std::vector<int> labels(pixels(), 0);
    for (std::size_t p = 0; p < labels.size(); ++p) {
        const double* costs = unary().data() + p * labels_;
        // min_element returns the first minimum, so a tie goes to the lowest label: costs 4, 2, 2
        // give label 1.
        labels[p] = static_cast<int>(std::min_element(costs, costs + labels_) - costs);
    }
    return labels;
}

// A labelling set by the caller takes precedence; without one, each pixel starts at the label
// cheapest for it alone, with the smoothness ignored.
std::vector<int> Problem::startLabels() const { return init_ ? *init_ : cheapestLabels(); }

double Problem::pairCost(int a, int b) const {
    // Subtracted as doubles, so that squaring the distance of two far apart labels cannot overflow
    // an int. Labels 1 and 4 under a truncation of 5 cost 3 in the linear kind and 5, not 9, in
    // the quadratic one.
    const double d = std::fabs(static_cast<double>(a) - static_cast<double>(b));
    switch (smoothness_.kind()) {
    case Smoothness::Kind::Potts:
        return a == b ? 0.0 : 1.0;
    case Smoothness::Kind::TruncatedLinear:
        return std::min(d, smoothness_.truncation());
    case Smoothness::Kind::TruncatedQuadratic:
        return std::min(d * d, smoothness_.truncation());
    case Smoothness::Kind::Table:
        break;
    }
    return smoothness_
        .values()[static_cast<std::size_t>(a) * labels_ + static_cast<std::size_t>(b)];
}

double Problem::energy(const std::vector<int>& labels) const {
    if (labels.size() != pixels()) {
        throw InvalidArgument("labels: expected " + std::to_string(pixels()) + " labels, got " +
                              std::to_string(labels.size()));
    }
    // Labels index the unary costs and the pair table directly below, so each one is checked
    // before the first is used.
    for (int l : labels) {
        if (l < 0 || static_cast<std::size_t>(l) >= labels_) {
            throw InvalidArgument("labels: label " + std::to_string(l) + " is not in [0, " +
                                  std::to_string(labels_) + ")");
        }
    }
    double total = 0.0;
    for (std::size_t p = 0; p < pixels(); ++p) {
        total += unary()[p * labels_ + static_cast<std::size_t>(labels[p])];
    }
    // Each pixel adds only the edges to its right and lower neighbours, so every edge of the grid
    // is counted exactly once.
    for (std::size_t y = 0; y < height_; ++y) {
        for (std::size_t x = 0; x < width_; ++x) {
            const std::size_t p = x + width_ * y;
            if (x + 1 < width_) {
                const double w = hasEdgeWeights() ? horizontal_[x + (width_ - 1) * y] : 1.0;
                total += weight_ * w * pairCost(labels[p], labels[p + 1]);
            }
            if (y + 1 < height_) {
                const double w = hasEdgeWeights() ? vertical_[p] : 1.0;
                total += weight_ * w * pairCost(labels[p], labels[p + width_]);
            }
        }
    }
    return total;
}

std::size_t estimateMemory(std::size_t width, std::size_t height, std::size_t labels, Method method,
                           CostStorage costs) {
    const std::size_t n = checkedProduct(width, height, "unary");
    const std::size_t nl = checkedProduct(n, labels, "unary");
    // Computed in the same checked way as the rest, since the square of the label count can
    // overflow on its own.
    const std::size_t ll = checkedProduct(labels, labels, "unary");
    // Labellings of the result and the optimiser, per-pixel weight arrays, the pair table.
    std::size_t bytes = checkedProduct(n, 4 * sizeof(int) + 2 * sizeof(double), "unary");
    bytes = checkedSum(bytes, checkedProduct(ll, 2 * sizeof(double), "unary"));
    // Borrowed costs take no memory of the solver's, so only a copied array is counted.
    if (costs == CostStorage::Copied) {
        bytes = checkedSum(bytes, checkedProduct(nl, sizeof(double), "unary"));
    }
    // The method's own share is looked up in its row, so an unknown method is refused here too.
    return checkedSum(bytes, rowOf(method).bytes(n, labels));
}

namespace {

// Two messages of L doubles per pixel, the binary arrays or the bound's terms on several threads
// (3 doubles per pixel each), scratch.
std::size_t messageBytes(std::size_t n, std::size_t labels) {
    const std::size_t nl = checkedProduct(n, labels, "unary");
    // With 8-byte doubles, 100 pixels and 4 labels take 6400 bytes of messages, 4800 of per-pixel
    // arrays and 64 of scratch, 11264 in all.
    std::size_t bytes = checkedProduct(nl, 2 * sizeof(double), "unary");
    bytes = checkedSum(bytes, checkedProduct(n, 6 * sizeof(double), "unary"));
    return checkedSum(bytes, checkedProduct(labels, 16, "unary"));
}

// Four float messages and the float data costs per pixel and label, the clusters, the float
// pair table.
std::size_t maxProdBytes(std::size_t n, std::size_t labels) {
    const std::size_t nl = checkedProduct(n, labels, "unary");
    // Four messages and one set of data costs make the five floats.
    std::size_t bytes = checkedProduct(nl, 5 * sizeof(float), "unary");
    bytes = checkedSum(bytes, checkedProduct(n, sizeof(mrfLib::OneNodeCluster), "unary"));
    return checkedSum(
        bytes, checkedProduct(checkedProduct(labels, labels, "unary"), sizeof(float), "unary"));
}

// The pixel count goes unused but stays in the signature, which has to match the pointer type in
// MethodRow.
std::size_t icmBytes(std::size_t, std::size_t labels) {
    return checkedProduct(labels, sizeof(double), "unary");
}

// The move's graph: a node per pixel, up to two arcs per pixel with reverse references and
// growth slack, the variable handles, orphan lists; the move's pixel lists.
std::size_t moveBytes(std::size_t n, std::size_t labels) {
    return checkedSum(checkedProduct(n, kGraphBytesPerPixel + 3 * sizeof(int), "unary"),
                      checkedProduct(labels, sizeof(int), "unary"));
}

} // namespace

std::size_t availableMemory() {
    // Begins at the largest value and is only ever lowered, so a source that cannot be read sets
    // no limit, and the tightest of the others wins.
    std::size_t available = std::numeric_limits<std::size_t>::max();
    auto limit = [&](double bytes) {
        if (bytes >= 0.0 && bytes < static_cast<double>(available)) {
            available = static_cast<std::size_t>(bytes);
        }
    };
    {
        std::ifstream meminfo("/proc/meminfo");
        std::string key;
        double kb = 0.0;
        std::string unit;
        // Reads name, number and unit together and stops at the first entry of another form.
        // MemAvailable stands near the top of the file, ahead of the entries that have no unit.
        while (meminfo >> key >> kb >> unit) {
            if (key == "MemAvailable:") limit(kb * 1024.0);
        }
    }
    {
        // Control group v2: the line "0::/path" names this process's group.
        std::ifstream groups("/proc/self/cgroup");
        std::string line;
        while (std::getline(groups, line)) {
            if (line.rfind("0::", 0) != 0) continue;
            // Dropping the three characters "0::" leaves the path with its leading slash, so
            // "0::/a/b" names /sys/fs/cgroup/a/b.
            const std::string dir = "/sys/fs/cgroup" + line.substr(3);
            const std::optional<double> max = readNumber(dir + "/memory.max");
            const std::optional<double> current = readNumber(dir + "/memory.current");
            // Both numbers are needed, as it is the room left under the limit that counts and not
            // the limit itself.
            if (max && current) limit(*max - *current);
        }
    }
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        std::ifstream statm("/proc/self/statm");
        double pages = 0.0;
        // The first number in statm is the whole address space in pages, the quantity that
        // RLIMIT_AS restricts.
        if (statm >> pages) {
            limit(static_cast<double>(as.rlim_cur) -
                  pages * static_cast<double>(sysconf(_SC_PAGESIZE)));
        }
    }
    return available;
}

std::size_t availableThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    // hardware_concurrency may return 0 when the count is unknown; the result is at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Threads of a message passer: the count asked for (0: every hardware thread), at most one per
// 2^14 pixel-labels, so that small problems do not pay for starting threads.
int threadsFor(const Problem& problem, const Options& options) {
    std::size_t threads = options.threads;
    if (threads == 0) threads = availableThreads();
    // The shift applies to the whole product: 100 x 100 pixels with 8 labels are 80000
    // pixel-labels, which gives 4, so a request for 8 threads is cut to 4. Below 16384 the shift
    // gives 0, which the next line raises to 1.
    const std::size_t work = problem.pixels() * problem.labels() >> 14;
    threads = std::min({threads, std::max<std::size_t>(work, 1), std::size_t{4096}});
    return static_cast<int>(threads);
}

} // namespace

// Makes the same tests of problem and options as solve does, without its memory check, so solve
// can still refuse what passes here.
void check(const Problem& problem, Method method, const Options& options) {
    checkSolvable(problem, method, options);
}

Result solve(const Problem& problem, Method method, const Options& options) {
    // Taken before everything else, so that both the time limit and the reported seconds include
    // the checks and the setup.
    const auto start = std::chrono::steady_clock::now();
    const MethodRow& row = rowOf(method);
    checkSolvable(problem, method, options);
    const std::size_t need =
        estimateMemory(problem.width(), problem.height(), problem.labels(), method);
    const std::size_t limit = options.memoryLimit ? *options.memoryLimit : availableMemory();
    if (need > limit) {
        throw MemoryError(
            "kovarn::grid::solve: " + std::string(row.traits.name) + " on " +
            std::to_string(problem.width()) + " x " + std::to_string(problem.height()) + " x " +
            std::to_string(problem.labels()) + " needs about " + std::to_string(need) +
            " bytes, more than the " + std::to_string(limit) + " bytes allowed");
    }

    // A progress callback of this thread's MAXPRODBP solve would wait for its own lock.
    thread_local bool inMaxProd = false;
    // Declared before the energy and the optimiser and so destroyed after them: the lock is held
    // until the optimiser is gone.
    std::unique_lock<std::mutex> maxProd;
    // Clears the flag on every way out, exceptions included; otherwise this thread could never run
    // the method again.
    struct Leave {
        bool* flag;
        ~Leave() {
            if (flag != nullptr) *flag = false;
        }
    } leave{nullptr};
    if (method == Method::MAXPRODBP) {
        // Tested before locking, since a thread that waits for a mutex it already holds never gets
        // it.
        if (inMaxProd) {
            throw InvalidArgument("method: maxprodbp cannot run inside the progress callback of "
                                  "another maxprodbp solve");
        }
        maxProd = std::unique_lock<std::mutex>(maxProdLock());
        inMaxProd = true;
        // Set only once the lock is held. A nested call that is refused above still has a null
        // pointer here, so its exit does not clear the flag of the outer solve.
        leave.flag = &inMaxProd;
    }
    // Declared before the optimiser, which points into it, and so destroyed after it.
    Energy energy;
    buildEnergy(problem, energy);
    std::unique_ptr<mrfLib::MRF> mrf =
        row.make(static_cast<int>(problem.width()), static_cast<int>(problem.height()),
                 static_cast<int>(problem.labels()), energy.function.get());
    mrf->initialize();
    mrf->clearAnswer();
    // Only the message passers take a thread count; the other methods match neither cast and run
    // as they are.
    if (auto* sequential = dynamic_cast<mrfLib::SequentialMessagePassing*>(mrf.get())) {
        sequential->setThreads(threadsFor(problem, options));
    } else if (auto* maxProduct = dynamic_cast<mrfLib::MaxProdBP*>(mrf.get())) {
        maxProduct->setThreads(threadsFor(problem, options));
    }
    // The start labels go in after initialize and clearAnswer, so that neither can undo them.
    const std::vector<int> startLabels = problem.startLabels();
    for (std::size_t p = 0; p < startLabels.size(); ++p) {
        mrf->setLabel(static_cast<int>(p), startLabels[p]);
    }

    Result result;
    // The cast below is unchecked: `moves` may be set only in rows whose class derives from
    // GCoptimization.
    if (row.moves) {
        // The engine's own sweeps, their label order drawn from this optimiser's generator.
        static_cast<mrfLib::GCoptimization&>(*mrf).setLabelOrderSeed(options.seed);
    }
    // Asks the library for one iteration at a time, so that limits, progress and convergence are
    // tested between iterations. The time it reports is dropped in favour of the clock started
    // above.
    runSteps(*mrf, problem, method, options, start, result, [&] {
        float seconds = 0.0f;
        mrf->optimize(1, seconds);
        return mrf->totalEnergy();
    });
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

} // namespace grid
} // namespace kovarn
