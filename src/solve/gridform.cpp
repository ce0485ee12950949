// Grid recognition and the smoothness forms of kovarn-solve's grid engine. Pairwise tables are
// read through the factors of each edge, never copied per edge, so that large grids need only
// one small buffer.
#include "gridform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kovarn/arrays/matrix.hpp"

namespace kovarn_solve {

// Maps pixels to variables, or returns nullopt when label counts differ or the model is no grid.
// Starting at 1 keeps the scan off variable 0 of an empty model.
std::optional<GridLayout> gridLayout(const kovarn::uai::Model& gm) {
    for (std::size_t v = 1; v < gm.numberOfVariables(); ++v) {
        if (gm.numberOfLabels(v) != gm.numberOfLabels(0)) {
            return std::nullopt;
        }
    }
    tensa::Matrix<std::size_t> grid;
    if (!gm.isGrid(grid)) {
        return std::nullopt;
    }
    GridLayout layout;
    layout.width = grid.shape(0);
    layout.height = grid.shape(1);
    layout.variableOfPixel.resize(layout.width * layout.height);
    for (std::size_t y = 0; y < layout.height; ++y) {
        for (std::size_t x = 0; x < layout.width; ++x) {
            layout.variableOfPixel[x + layout.width * y] = grid(x, y);
        }
    }
    return layout;
}

namespace {

// The pairwise costs of every grid edge: edge e joins pixels p < q; cost(e, a, b) is the sum of
// the tables of its factors at label a of p and b of q.
class EdgeCosts {
public:
    EdgeCosts(const kovarn::uai::Model& gm, std::size_t labels) : gm_(gm), labels_(labels) {}

    // Calls must come in this order: start, count once per factor, allocate, add once per factor
    // with the same edge, then read.
    void start(std::size_t edges) { begin_.assign(edges + 1, 0); }
    // Counts go one slot late so that the running sum in allocate turns them into start positions:
    // counts 2, 0, 1 become begin_ = 0, 2, 2, 3.
    void count(std::size_t e) { ++begin_[e + 1]; }
    void allocate() {
        for (std::size_t e = 1; e < begin_.size(); ++e) {
            begin_[e] += begin_[e - 1];
        }
        factors_.resize(begin_.back());
        fill_ = begin_;
    }
    void add(std::size_t e, std::size_t factor, bool transposed) {
        factors_[fill_[e]++] = {factor, transposed};
    }

    std::size_t edges() const { return begin_.size() - 1; }

    // Fills table[a * L + b] with the costs of edge e.
    void read(std::size_t e, std::vector<double>& table) const {
        const std::size_t L = labels_;
        // Starting from zeros lets several factors on one edge add up and clears the previous
        // edge's costs from the reused buffer.
        table.assign(L * L, 0.0);
        for (std::size_t i = begin_[e]; i < begin_[e + 1]; ++i) {
            const auto& f = gm_.functions<0>()[gm_[factors_[i].factor].functionIndex()];
            for (std::size_t a = 0; a < L; ++a) {
                for (std::size_t b = 0; b < L; ++b) {
                    // The factor's table has its first variable fastest.
                    table[a * L + b] += factors_[i].transposed ? f(b * L + a) : f(a + L * b);
                }
            }
        }
    }

private:
    struct Entry {
        std::size_t factor;
        bool transposed;
    };

    const kovarn::uai::Model& gm_;
    std::size_t labels_;
    std::vector<std::size_t> begin_;
    std::vector<std::size_t> fill_;
    std::vector<Entry> factors_;
};

// Per-edge weights w and constants c with cost(e) = c + w * base within a relative 1e-5, w >= 0;
// false when some edge does not fit.
bool fit(const EdgeCosts& edges, const std::vector<double>& base, std::size_t L,
         std::vector<double>& weights, double& offset) {
    // The base entry farthest from base[0] gives the slope its largest divisor. Potts with two
    // labels has base 0, 1, 1, 0, so pivot is 1 and span is 1.
    std::size_t pivot = 0;
    for (std::size_t i = 0; i < L * L; ++i) {
        if (std::fabs(base[i] - base[0]) > std::fabs(base[pivot] - base[0])) {
            pivot = i;
        }
    }
    const double span = base[pivot] - base[0];
    // Both results are reset here because an earlier candidate may have failed halfway and left
    // partial values.
    weights.assign(edges.edges(), 0.0);
    offset = 0.0;
    std::vector<double> t;
    for (std::size_t e = 0; e < edges.edges(); ++e) {
        edges.read(e, t);
        double largest = 1.0;
        for (const double v : t) {
            largest = std::max(largest, std::fabs(v));
        }
        const double tolerance = 1e-5 * largest;
        // For example, t = 3, 5, 5, 3 against the Potts base gives w = (5 - 3) / 1 = 2 and c = 3.
        // A constant base has no slope, so only constant edges fit it.
        const double w = span == 0.0 ? 0.0 : (t[pivot] - t[0]) / span;
        // A negative slope is refused unless it moves the pivot by no more than the tolerance;
        // such rounding noise is clamped to 0 below.
        if (w < 0.0 && w * std::fabs(span) < -tolerance) {
            return false;
        }
        const double weight = std::max(w, 0.0);
        const double c = t[0] - weight * base[0];
        for (std::size_t i = 0; i < L * L; ++i) {
            if (std::fabs(t[i] - (c + weight * base[i])) > tolerance) {
                return false;
            }
        }
        weights[e] = weight;
        offset += c;
    }
    return true;
}

} // namespace

// Needs the layout that gridLayout returned for this same model: pixelOf inverts it, and L is read
// from variable 0 on behalf of all. Sets why only when no form fits.
std::optional<GridForm> gridForm(const kovarn::uai::Model& gm, const GridLayout& layout,
                                 std::string& why) {
    const std::size_t W = layout.width;
    const std::size_t H = layout.height;
    const std::size_t L = gm.numberOfLabels(0);
    std::vector<std::size_t> pixelOf(gm.numberOfVariables());
    for (std::size_t p = 0; p < W * H; ++p) {
        pixelOf[layout.variableOfPixel[p]] = p;
    }
    const std::size_t horizontal = (W - 1) * H;
    std::vector<double> costs(W * H * L, 0.0);
    double offset = 0.0;
    EdgeCosts edges(gm, L);
    edges.start(horizontal + W * (H - 1));
    // The edge of a pairwise factor; its pixels are neighbours since the model is a grid.
    auto edgeOf = [&](std::size_t f, bool& transposed) {
        const std::size_t pu = pixelOf[gm[f].variableIndex(0)];
        const std::size_t pv = pixelOf[gm[f].variableIndex(1)];
        transposed = pu > pv;
        const std::size_t p = std::min(pu, pv);
        const std::size_t q = std::max(pu, pv);
        // With W = 3 and H = 2 the 4 horizontal edges come first, row by row: pixels 4 and 5 give
        // 1 + 2 * 1 = 3, and the vertical pair 1 and 4 gives 4 + 1 = 5.
        return q == p + 1 ? p % W + (W - 1) * (p / W) : horizontal + p;
    };
    bool transposed = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            if (gm[f].numberOfVariables() == 2) {
                const std::size_t e = edgeOf(f, transposed);
                if (pass == 0) {
                    edges.count(e);
                } else {
                    edges.add(e, f, transposed);
                }
            }
        }
        if (pass == 0) {
            edges.allocate();
        }
    }
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& table = gm.functions<0>()[gm[f].functionIndex()];
        if (gm[f].numberOfVariables() == 0) {
            offset += table(0);
        } else if (gm[f].numberOfVariables() == 1) {
            const std::size_t p = pixelOf[gm[f].variableIndex(0)];
            for (std::size_t l = 0; l < L; ++l) {
                // Several unary factors on one variable add up; labels run fastest, matching
                // Layout::LabelFastest below.
                costs[p * L + l] += table(l);
            }
        }
    }

    // Candidate forms from the first edge that is not constant.
    std::vector<double> t;
    std::vector<double> shape(L * L, 0.0);
    // Leaves t holding the first table that is not constant, or empty when there is none; the
    // emptiness tests below rely on it.
    for (std::size_t e = 0; e < edges.edges(); ++e) {
        edges.read(e, t);
        if (std::any_of(t.begin(), t.end(), [&](double v) { return v != t[0]; })) {
            break;
        }
        t.clear();
    }
    struct Candidate {
        const char* name;
        kovarn::grid::Smoothness smoothness;
        std::vector<double> base;
    };
    std::vector<Candidate> candidates;
    auto tabulate = [&](auto s) {
        std::vector<double> base(L * L);
        for (std::size_t a = 0; a < L; ++a) {
            for (std::size_t b = 0; b < L; ++b) {
                // Subtracts the smaller label from the larger, since unsigned labels would wrap.
                base[a * L + b] = s(a > b ? a - b : b - a);
            }
        }
        return base;
    };
    candidates.push_back({"Potts", kovarn::grid::Smoothness::potts(),
                          tabulate([](std::size_t d) { return d == 0 ? 0.0 : 1.0; })});
    // Two labels have only the distances 0 and 1, which Potts covers. The last test avoids a
    // division by zero.
    if (!t.empty() && L > 2 && t[1] != t[0]) {
        // The cap in units of the weight. Costs 0, 2, 4, 4 by distance give 2 and fit truncated
        // linear with weight 2; costs 0, 2, 8, 10 give 5 and fit truncated quadratic.
        const double ratio = (t[L - 1] - t[0]) / (t[1] - t[0]);
        if (ratio > 1.0) {
            candidates.push_back(
                {"truncated linear", kovarn::grid::Smoothness::truncatedLinear(ratio),
                 tabulate([ratio](std::size_t d) { return std::min<double>(d, ratio); })});
            candidates.push_back(
                {"truncated quadratic", kovarn::grid::Smoothness::truncatedQuadratic(ratio),
                 tabulate([ratio](std::size_t d) { return std::min<double>(d * d, ratio); })});
        }
    }
    if (!t.empty()) {
        // The general table is offered only if exactly symmetric; other edges then fit when they
        // are scaled and shifted copies of it.
        bool symmetric = true;
        for (std::size_t a = 0; a < L; ++a) {
            for (std::size_t b = 0; b < a; ++b) {
                symmetric = symmetric && t[a * L + b] == t[b * L + a];
            }
        }
        if (symmetric) {
            candidates.push_back({"one weighted table", kovarn::grid::Smoothness::table(t), t});
        }
    }

    std::vector<double> weights;
    double edgeOffset = 0.0;
    // The first fit wins, so the general table comes last. When every edge is constant, Potts is
    // the only candidate and fits with weight 0.
    for (const Candidate& c : candidates) {
        if (!fit(edges, c.base, L, weights, edgeOffset)) {
            continue;
        }
        GridForm form{
            kovarn::grid::Problem(W, H, L, costs.data(), kovarn::grid::Layout::LabelFastest),
            offset + edgeOffset, c.name};
        // Weights equal up to the rounding of the tables are one weight.
        const bool uniform = std::all_of(weights.begin(), weights.end(), [&](double w) {
            return std::fabs(w - weights.front()) <= 1e-6 * std::fmax(weights.front(), 1.0);
        });
        if (uniform) {
            // A single pixel has no edges: uniform is then true without calling the lambda, and
            // the empty test keeps front() off an empty vector.
            form.problem.setSmoothness(c.smoothness, weights.empty() ? 0.0 : weights.front());
        } else {
            // Weight 1 leaves the scale to the per-edge weights, which are split at horizontal
            // because edgeOf puts those edges first.
            form.problem.setSmoothness(c.smoothness, 1.0);
            form.problem.setEdgeWeights(
                std::vector<double>(weights.begin(), weights.begin() + horizontal),
                std::vector<double>(weights.begin() + horizontal, weights.end()));
        }
        return form;
    }
    why = "its pairwise tables differ by more than a weight per edge";
    return std::nullopt;
}

} // namespace kovarn_solve
