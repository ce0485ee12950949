#pragma once
// Grid energy minimisation in one call: a Problem holds the data costs of a width x height pixel
// grid with L labels, one smoothness kind with a weight, optional per-edge weights and an optional
// starting labelling; solve() runs one of the MRF library's optimisers on it.
// Pixel (x, y) is p = x + width * y; its right neighbour is p + 1, its lower one p + width.
// Every input is checked before anything is built, so no input reaches a path of the MRF library
// that ends the process; solves in several threads at once are independent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovarn/utilities/progress.hpp"

namespace kovarn {
namespace grid {

// An argument that cannot be solved; what() names the argument and, for a bad value, where it is
// and what it is.
class InvalidArgument : public std::invalid_argument {
public:
    explicit InvalidArgument(const std::string& message) : std::invalid_argument(message) {}
};

// The memory a solve needs, estimated before anything is built, exceeds the limit.
class MemoryError : public std::bad_alloc {
public:
    explicit MemoryError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Where data cost (x, y, label) lies in a caller's array, in elements from its start.
struct Strides {
    std::ptrdiff_t x;
    std::ptrdiff_t y;
    std::ptrdiff_t label;
};

// Common layouts of a data-cost array.
enum class Layout {
    LabelFastest, // element (x + width * y) * labels + label: an (H, W, L) row-major image
    PixelFastest  // element label * width * height + x + width * y: one (H, W) plane per label
};

// Data costs as the optimisers read them, element p * labels + l: a problem's own copy or the
// caller's array it borrows. Read-only, valid as long as the problem (and a borrowed array) is.
class Costs {
public:
    Costs(const double* data, std::size_t size) : data_(data), size_(size) {}
    const double* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double operator[](std::size_t i) const { return data_[i]; }
    const double* begin() const { return data_; }
    const double* end() const { return data_ + size_; }

private:
    const double* data_;
    std::size_t size_;
};

// The cost of two neighbouring pixels with labels a and b, before the weights.
class Smoothness {
public:
    enum class Kind { Potts, TruncatedLinear, TruncatedQuadratic, Table };

    // [a != b].
    static Smoothness potts() { return Smoothness(Kind::Potts, 0.0, {}); }
    // min(|a - b|, truncation). An infinite truncation means none.
    static Smoothness truncatedLinear(double truncation) {
        return Smoothness(Kind::TruncatedLinear, truncation, {});
    }
    // min((a - b)^2, truncation). An infinite truncation means none.
    static Smoothness truncatedQuadratic(double truncation) {
        return Smoothness(Kind::TruncatedQuadratic, truncation, {});
    }
    // table[a * L + b]; the table must be symmetric, L x L.
    static Smoothness table(std::vector<double> table) {
        return Smoothness(Kind::Table, 0.0, std::move(table));
    }

    Kind kind() const { return kind_; }
    double truncation() const { return truncation_; }
    const std::vector<double>& values() const { return table_; }

private:
    Smoothness(Kind kind, double truncation, std::vector<double> table)
        : kind_(kind), truncation_(truncation), table_(std::move(table)) {}

    Kind kind_;
    double truncation_;
    std::vector<double> table_;
};

// A grid labelling problem. Construction and the setters check shapes and values and throw
// InvalidArgument, leaving the problem unchanged; the messages name the arguments "unary",
// "pairwise", "weight", "edge_weights" and "init".
class Problem {
public:
    // Copies width x height x labels data costs from `costs`, read through `strides` (any sign).
    // Throws InvalidArgument for an empty grid, no labels, sizes the MRF library cannot index,
    // or a NaN or infinite cost.
    Problem(std::size_t width, std::size_t height, std::size_t labels, const double* costs,
            Strides strides);
    Problem(std::size_t width, std::size_t height, std::size_t labels, const double* costs,
            Layout layout);
    // Takes over `costs`, laid out as Layout::LabelFastest, without copying; the same checks.
    Problem(std::size_t width, std::size_t height, std::size_t labels, std::vector<double> costs);
    // Borrows `costs` when the optimisers can read it as it is (label fastest, rows of
    // width * labels: Layout::LabelFastest, or strides of that layout), copies it otherwise, as
    // the constructors do; the same checks. A borrowed array must outlive the problem, its
    // copies and their solves, and must not change meanwhile: its values are checked once, here.
    static Problem borrowing(std::size_t width, std::size_t height, std::size_t labels,
                             const double* costs, Strides strides);
    static Problem borrowing(std::size_t width, std::size_t height, std::size_t labels,
                             const double* costs, Layout layout);

    // The smoothness term: weight * w(p, q) * s(a, b) on every edge (p, q), w(p, q) the edge's
    // weight (1 without edge weights). The default is Potts with weight 1. Throws for a
    // non-finite weight, a NaN or negative truncation, and a table of the wrong size, with a
    // non-finite entry, or asymmetric.
    void setSmoothness(const Smoothness& smoothness, double weight = 1.0);
    // horizontal[x + (width - 1) * y] weighs (x, y)-(x + 1, y), height x (width - 1) entries;
    // vertical[x + width * y] weighs (x, y)-(x, y + 1), (height - 1) x width entries. Throws for
    // a wrong size or a negative or non-finite weight.
    void setEdgeWeights(std::vector<double> horizontal, std::vector<double> vertical);
    void clearEdgeWeights();
    // The labelling a solve starts from, labels[p] in [0, L) for every pixel; without one it
    // starts from cheapestLabels(). Throws for a wrong size or a label out of range.
    void setInitialLabels(std::vector<int> labels);
    void clearInitialLabels() { init_.reset(); }

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t labels() const { return labels_; }
    std::size_t pixels() const { return width_ * height_; }
    // Data cost of label l at pixel p: unary()[p * labels() + l].
    Costs unary() const {
        return Costs(borrowed_ != nullptr ? borrowed_ : owned_.data(), pixels() * labels_);
    }
    // The costs are the caller's array, not a copy.
    bool borrowsCosts() const { return borrowed_ != nullptr; }
    // The sum over pixels of the largest absolute data cost (possibly infinite).
    double unaryMagnitude() const { return unaryMagnitude_; }
    const Smoothness& smoothness() const { return smoothness_; }
    double weight() const { return weight_; }
    bool hasEdgeWeights() const { return !horizontal_.empty() || !vertical_.empty(); }
    const std::vector<double>& horizontalWeights() const { return horizontal_; }
    const std::vector<double>& verticalWeights() const { return vertical_; }
    const std::optional<std::vector<int>>& initialLabels() const { return init_; }
    // Each pixel's label of least data cost (the lowest such label on a tie): the start of a
    // solve without initial labels. From a constant start ICM rarely moves, as every single
    // change pays the smoothness of four edges at once.
    std::vector<int> cheapestLabels() const;
    // The initial labels when set, else cheapestLabels().
    std::vector<int> startLabels() const;

    // s(a, b) of the smoothness kind, before the weights.
    double pairCost(int a, int b) const;
    // The energy of a labelling (labels[p] for pixel p), summed here, independently of the
    // optimisers. Throws InvalidArgument for a wrong size or a label out of range.
    double energy(const std::vector<int>& labels) const;

private:
    // Sizes checked, no costs yet.
    Problem(std::size_t width, std::size_t height, std::size_t labels);
    // Throws for an empty grid, no labels or sizes the MRF library cannot index.
    void checkSizes() const;
    // Checks `costs` (not null, finite), sums their magnitude and, with `copy`, copies them
    // into owned_.
    void readCosts(const double* costs, Strides strides, bool copy);
    // Borrows `costs` when the strides are those of the engine's layout, copies them otherwise.
    void borrowOrCopy(const double* costs, Strides strides);

    std::size_t width_;
    std::size_t height_;
    std::size_t labels_;
    std::vector<double> owned_; // the costs, unless borrowed
    const double* borrowed_ = nullptr;
    double unaryMagnitude_;
    Smoothness smoothness_;
    double weight_;
    std::vector<double> horizontal_;
    std::vector<double> vertical_;
    std::optional<std::vector<int>> init_;
};

// The optimisers; the values index the method table of the implementation. Every solve starts
// from Problem::startLabels(), which is also the first candidate for the best labelling. ICM,
// EXPANSION and SWAP move from it; TRWS, BPS and MAXPRODBP compute their labelling from their
// messages at every step, so there the start only counts when no step does better.
enum class Method { TRWS, BPS, MAXPRODBP, ICM, EXPANSION, SWAP };

// What each method is, one row per method in the order of Method, read by every front end (the
// grid API, the command-line solver, Python). Adding an optimiser is one row in the
// implementation's table.
struct MethodTraits {
    Method method;
    const char* name;    // lower case, as every front end names it
    const char* summary; // one line for help texts
    bool bound;          // computes a lower bound
    // When Result::converged is set: "gap" (the bound met the energy within the tolerance),
    // "steady" (a step did not lower the energy) or "never" (every step is made).
    const char* converged;
    // The largest magnitude its arithmetic holds: a problem whose largest costs sum beyond it is
    // refused (the float maximum for an optimiser that computes in float).
    double largestSum;
};

const std::vector<MethodTraits>& methods();
const MethodTraits& traits(Method method);
// Lower-case name of a method ("trws", "bps", "maxprodbp", "icm", "expansion", "swap").
const char* methodName(Method method);
// The method of a lower-case name; throws InvalidArgument naming "method" for an unknown one.
Method methodFromName(const std::string& name);
// Whether the method computes a lower bound (TRWS).
bool hasBound(Method method);

// The state after one step, handed to the progress callback: step, energy, bound (when the
// method has one) and the seconds since the solve started.
using Progress = kovarn::Progress;

struct Options {
    // At most this many steps: message-passing iterations, ICM sweeps, or move sweeps over all
    // labels (expansion) or label pairs (swap).
    std::size_t iterations = 100;
    // TRWS stops once (energy - bound) <= tolerance * max(|energy|, 1).
    double tolerance = 0.0;
    // The label order of expansion and swap: before every sweep the labels are shuffled by a
    // std::mt19937 of this solve only, seeded with this value (the same meaning as the seed of
    // the model library's moves, kovarn-solve --seed and Python's seed).
    std::uint32_t seed = 0;
    // Bytes a solve may use; absent: the memory available to the process.
    std::optional<std::size_t> memoryLimit;
    // Threads of TRWS, BPS and MAXPRODBP; 0: one per core this process may run on
    // (availableThreads()). The result is the same for every count; a small problem uses fewer
    // (one per 2^14 pixel-labels at the most), and a smoothness callback runs on the calling
    // thread. The other methods use one.
    std::size_t threads = 1;
    // Seconds since the solve began: the solve ends after the first step that finishes past
    // it; a step of expansion, swap or ICM is cut at it (between moves, or rows), the message
    // passers' steps are not. Absent: no limit; >= 0.
    std::optional<double> timeLimit;
    // Polled within the steps of expansion, swap and ICM (between moves, or rows), at most
    // every 20 ms: true cuts the step and stops the solve (Result::stopped). An exception it
    // throws ends the solve, frees everything and propagates.
    std::function<bool()> interrupt;
    // Called after every step; returning false stops the solve. An exception it throws ends the
    // solve, frees everything and propagates.
    std::function<bool(const Progress&)> progress;
};

struct Result {
    std::vector<int> labels;     // the optimiser's final labelling, labels[p] for pixel p
    double energy = 0.0;         // its energy
    std::vector<int> bestLabels; // the labelling of least energy seen, the start included
    double bestEnergy = 0.0;
    std::optional<double> bound; // TRWS: the lower bound of the last step; absent otherwise
    std::size_t iterations = 0;  // steps made
    // The method's own stop fired: a step of ICM or of the moves did not lower the energy, or
    // TRWS reached the tolerance (with tolerance 0: the bound met the energy). Never set for
    // BPS and MAXPRODBP, which run every step.
    bool converged = false;
    bool stopped = false;          // the progress callback or the interrupt asked to stop
    bool timeLimitReached = false; // Options::timeLimit ended the solve
    double seconds = 0.0;          // wall-clock time of the solve
};

// Where a problem's data costs are: in the caller's array (borrowed or taken over) or in the
// problem's own copy, 8 bytes per pixel and label.
enum class CostStorage { Borrowed, Copied };

// Bytes a solve of a width x height x labels problem with this method allocates, an upper
// estimate; with CostStorage::Copied the problem's copy of the costs too, its other arrays are
// not counted. Throws InvalidArgument when the count overflows.
std::size_t estimateMemory(std::size_t width, std::size_t height, std::size_t labels, Method method,
                           CostStorage costs = CostStorage::Borrowed);
// Bytes this process may still allocate: the least of the system's available memory, the
// control group's remaining limit and the address-space limit; SIZE_MAX when none is known.
std::size_t availableMemory();
// The cores this process may run on (its CPU affinity set), at least 1.
std::size_t availableThreads();

// Throws what solve would throw for these arguments before it builds anything, MemoryError
// excepted: lets a caller check problems before handing them to other processes or machines.
void check(const Problem& problem, Method method, const Options& options = Options());

// Minimises the problem's energy. Throws InvalidArgument for an invalid option or a problem the
// method cannot take (a truncated kind with negative weight for message passing, costs whose
// sum of largest magnitudes is not finite), MemoryError when estimateMemory exceeds the limit;
// nothing is built before these checks. MAXPRODBP solves run one at a time (a process-wide lock
// held for the whole solve): the optimiser keeps its label count in process-wide state. One
// started from the progress callback of a MAXPRODBP solve of the same thread throws
// InvalidArgument instead of waiting for itself.
Result solve(const Problem& problem, Method method, const Options& options = Options());

} // namespace grid
} // namespace kovarn
