#pragma once
// The bridge from a model to the grid engine. modelGrid recognises a model whose factor graph is
// a 4-connected grid (a chain, a single row or column and a single variable included) with one
// label count; fitGrid finds a smoothness form that reproduces every pairwise table and returns
// the grid Problem, the constant offset and the form's name. Forms, tried in this order: Potts,
// truncated linear, truncated quadratic, then one symmetric table; each edge may scale the form
// by its own weight >= 0 and add a constant. Several factors on one pair add up.
//
// The fit rule, the one used wherever a form is recognised: a form fits an edge when, computed
// in double, offset + weight * base(a, b) reproduces every entry of the edge's table to within
// kFitUlps units in the last place of |offset| + |weight * base(a, b)| in the model's value
// type. The largest deviation accepted on each edge is summed into GridFit::allowance: a lower
// bound of the problem, plus offset, minus allowance, is a lower bound of the model.
//
// Tables are read through the model's factors, never copied per edge; the only label-by-label
// table built is the base of the table form, which an edge of the model already holds.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovarn/arrays/matrix.hpp"
#include "kovarn/grid/solve.hpp"
#include "kovarn/inference/external/detail/energy_tables.hpp"
#include "kovarn/inference/external/detail/grid_layout.hpp"

namespace kovarn {
namespace grid {

// Units in the last place of the model's value type a fitted form may deviate by (see above).
constexpr double kFitUlps = 8.0;

// The deviation the fit rule allows for an entry whose form has these two parts.
template<class VALUE>
double fitTolerance(const double offset, const double scaled) {
    return kFitUlps * static_cast<double>(std::numeric_limits<VALUE>::epsilon()) *
        (std::fabs(offset) + std::fabs(scaled));
}

// A model laid out as a grid: pixel p = x + width * y holds variable variableOfPixel[p].
struct ModelGrid {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::size_t> variableOfPixel;

    detail_gridmodel::GridLayout layout() const { return {variableOfPixel.data(), width, height}; }
};

// The layout when gm is a 4-connected grid holding every variable once (chains and a single
// variable included), with factors of order at most 2 and one label count for every variable.
template<class GM>
std::optional<ModelGrid> modelGrid(const GM& gm) {
    const std::size_t n = gm.numberOfVariables();
    for (std::size_t v = 1; v < n; ++v) {
        if (gm.numberOfLabels(v) != gm.numberOfLabels(0)) {
            return std::nullopt;
        }
    }
    tensa::Matrix<std::size_t> cells;
    if (!gm.isGrid(cells)) {
        return std::nullopt;
    }
    ModelGrid grid;
    grid.width = cells.shape(0);
    grid.height = cells.shape(1);
    grid.variableOfPixel.resize(grid.width * grid.height);
    for (std::size_t y = 0; y < grid.height; ++y) {
        for (std::size_t x = 0; x < grid.width; ++x) {
            grid.variableOfPixel[x + grid.width * y] = cells(x, y);
        }
    }
    if (!detail_gridmodel::coversVariables(grid.variableOfPixel.data(), grid.variableOfPixel.size(),
                                           n)) {
        return std::nullopt;
    }
    return grid;
}

struct GridFit {
    Problem problem;
    // The model's energy of a labelling is the problem's plus offset, within allowance.
    double offset = 0.0;
    // The sum over edges of the largest deviation of the form from the edge's table.
    double allowance = 0.0;
    // "Potts", "truncated linear", "truncated quadratic" or "one weighted table".
    std::string form;
};

namespace detail_fromModel {

// The factors of every grid edge. Edge e < (width - 1) * height is the horizontal edge of pixel
// x + width * y at e = x + (width - 1) * y; the others are vertical, e - horizontal = p.
template<class GM>
class EdgeTables {
public:
    EdgeTables(const GM& gm, const ModelGrid& grid)
        : gm_(gm), labels_(gm.numberOfVariables() > 0 ? gm.numberOfLabels(0) : 0) {
        const std::size_t w = grid.width;
        horizontal_ = (w - 1) * grid.height;
        begin_.assign(horizontal_ + w * (grid.height - 1) + 1, 0);
        auto edgeOf = [&](detail_gridmodel::PairwiseKind kind, std::size_t p) {
            return kind == detail_gridmodel::HORIZONTAL ? p % w + (w - 1) * (p / w)
                                                        : horizontal_ + p;
        };
        detail_gridmodel::forEachNeighbourFactor(
            gm, grid.layout(),
            [&](detail_gridmodel::PairwiseKind kind, std::size_t p, std::size_t, std::size_t) {
                ++begin_[edgeOf(kind, p) + 1];
                return true;
            });
        for (std::size_t e = 1; e < begin_.size(); ++e) {
            begin_[e] += begin_[e - 1];
        }
        entries_.resize(begin_.back());
        std::vector<std::size_t> fill(begin_.begin(), begin_.end() - 1);
        detail_gridmodel::forEachNeighbourFactor(
            gm, grid.layout(),
            [&](detail_gridmodel::PairwiseKind kind, std::size_t p, std::size_t v, std::size_t f) {
                // A table of the first function type is read by its linear index (first
                // variable fastest); any other through the factor.
                const Table* table = gm[f].functionType() == 0
                    ? &gm.template functions<0>()[gm[f].functionIndex()]
                    : nullptr;
                entries_[fill[edgeOf(kind, p)]++] = {f, table, gm[f].variableIndex(0) == v};
                return true;
            });
    }

    std::size_t edges() const { return begin_.size() - 1; }
    std::size_t horizontal() const { return horizontal_; }

    // The cost of edge e with label a at its first pixel (left or upper) and b at the other.
    double operator()(std::size_t e, std::size_t a, std::size_t b) const {
        double sum = 0.0;
        for (std::size_t i = begin_[e]; i < begin_[e + 1]; ++i) {
            const Entry& entry = entries_[i];
            const std::size_t first = entry.first ? a : b;
            const std::size_t second = entry.first ? b : a;
            sum += entry.table != nullptr
                ? static_cast<double>((*entry.table)(first + labels_ * second))
                : detail_gridmodel::pairValue(gm_, entry.factor, first, second);
        }
        return sum;
    }

    // An identity of the edge's table when it is one factor's function read one way (edges of
    // one key have one table); none otherwise.
    std::optional<std::uint64_t> key(std::size_t e) const {
        if (begin_[e + 1] - begin_[e] != 1) {
            return std::nullopt;
        }
        const Entry& entry = entries_[begin_[e]];
        const auto& factor = gm_[entry.factor];
        return (static_cast<std::uint64_t>(factor.functionIndex()) * 256u + factor.functionType()) *
            2u +
            (entry.first ? 1u : 0u);
    }

private:
    typedef std::decay_t<decltype(std::declval<const GM&>().template functions<0>()[0])> Table;

    struct Entry {
        std::size_t factor;
        const Table* table;
        bool first; // the factor's first variable is at the edge's first pixel
    };

    const GM& gm_;
    std::size_t labels_;
    std::size_t horizontal_ = 0;
    std::vector<std::size_t> begin_;
    std::vector<Entry> entries_;
};

// A candidate form: base(a, b) on L labels, and the entry where it is farthest from base(0, 0).
struct Form {
    const char* name;
    Smoothness smoothness;
    std::size_t pivotA;
    std::size_t pivotB;
    std::size_t labels;

    double base(std::size_t a, std::size_t b) const {
        const double d = a > b ? static_cast<double>(a - b) : static_cast<double>(b - a);
        switch (smoothness.kind()) {
        case Smoothness::Kind::Potts:
            return a == b ? 0.0 : 1.0;
        case Smoothness::Kind::TruncatedLinear:
            return std::min(d, smoothness.truncation());
        case Smoothness::Kind::TruncatedQuadratic:
            return std::min(d * d, smoothness.truncation());
        case Smoothness::Kind::Table:
            break;
        }
        return smoothness.values()[a * labels + b];
    }
};

struct EdgeFit {
    bool fits = false;
    bool negative = false; // the table is the form times a negative weight
    double weight = 0.0;
    double offset = 0.0;
    double deviation = 0.0;
};

// The fit rule on one edge.
template<class VALUE, class TABLE>
EdgeFit fitEdge(const Form& form, const TABLE& table, std::size_t L) {
    EdgeFit fit;
    const double base0 = form.base(0, 0);
    const double t0 = table(0, 0);
    const double span = form.base(form.pivotA, form.pivotB) - base0;
    fit.weight = span == 0.0 ? 0.0 : (table(form.pivotA, form.pivotB) - t0) / span;
    if (!std::isfinite(fit.weight)) {
        return fit;
    }
    fit.offset = t0 - fit.weight * base0;
    for (std::size_t a = 0; a < L; ++a) {
        for (std::size_t b = 0; b < L; ++b) {
            const double scaled = fit.weight * form.base(a, b);
            const double deviation = std::fabs(table(a, b) - (fit.offset + scaled));
            if (!(deviation <= fitTolerance<VALUE>(fit.offset, scaled))) {
                return fit;
            }
            fit.deviation = std::max(fit.deviation, deviation);
        }
    }
    // A negative weight fits the table but not the engine, which takes weights >= 0.
    fit.negative = fit.weight < 0.0;
    fit.fits = !fit.negative;
    return fit;
}

} // namespace detail_fromModel

// The grid problem of gm laid out as grid, or nothing (with the reason in why) when its pairwise
// tables fit none of the forms. The problem's constructor checks the data costs (InvalidArgument
// for a non-finite one).
template<class GM>
std::optional<GridFit> fitGrid(const GM& gm, const ModelGrid& grid, std::string& why) {
    typedef typename GM::ValueType ValueType;
    const std::size_t W = grid.width;
    const std::size_t H = grid.height;
    const std::size_t L = gm.numberOfLabels(0);
    std::vector<double> costs(W * H * L, 0.0);
    detail_gridmodel::addUnaryValues(gm, grid.layout(), L, costs.data());
    double offset = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        if (gm[f].numberOfVariables() == 0) {
            const typename GM::LabelType none[1] = {0};
            offset += static_cast<double>(gm[f](none));
        }
    }
    const detail_fromModel::EdgeTables<GM> edges(gm, grid);

    // Candidate forms from the first edge whose table is not constant.
    std::optional<std::size_t> first;
    for (std::size_t e = 0; e < edges.edges() && !first; ++e) {
        const double t00 = edges(e, 0, 0);
        for (std::size_t a = 0; a < L && !first; ++a) {
            for (std::size_t b = 0; b < L && !first; ++b) {
                if (edges(e, a, b) != t00) {
                    first = e;
                }
            }
        }
    }
    using detail_fromModel::Form;
    std::vector<Form> forms;
    forms.push_back({"Potts", Smoothness::potts(), 0, L > 1 ? 1u : 0u, L});
    if (first && L > 2 && edges(*first, 0, 1) != edges(*first, 0, 0)) {
        const double ratio = (edges(*first, 0, L - 1) - edges(*first, 0, 0)) /
            (edges(*first, 0, 1) - edges(*first, 0, 0));
        if (ratio > 1.0) {
            forms.push_back({"truncated linear", Smoothness::truncatedLinear(ratio), 0, L - 1, L});
            forms.push_back(
                {"truncated quadratic", Smoothness::truncatedQuadratic(ratio), 0, L - 1, L});
        }
    }
    if (first) {
        std::vector<double> t(L * L);
        bool symmetric = true;
        std::size_t pivot = 0;
        for (std::size_t a = 0; a < L; ++a) {
            for (std::size_t b = 0; b < L; ++b) {
                t[a * L + b] = edges(*first, a, b);
            }
        }
        for (std::size_t i = 0; i < L * L; ++i) {
            symmetric = symmetric && t[i] == t[(i % L) * L + i / L];
            if (std::fabs(t[i] - t[0]) > std::fabs(t[pivot] - t[0])) {
                pivot = i;
            }
        }
        if (symmetric) {
            forms.push_back(
                {"one weighted table", Smoothness::table(std::move(t)), pivot / L, pivot % L, L});
        }
    }

    std::vector<double> weights(edges.edges());
    bool negative = false;
    for (const Form& form : forms) {
        double edgeOffset = 0.0;
        double allowance = 0.0;
        bool fits = true;
        std::optional<std::uint64_t> lastKey;
        detail_fromModel::EdgeFit last;
        for (std::size_t e = 0; e < edges.edges() && fits; ++e) {
            // Neighbouring edges usually share a table: the last fit is reused for the same one.
            const std::optional<std::uint64_t> key = edges.key(e);
            detail_fromModel::EdgeFit fit;
            if (key && lastKey && *key == *lastKey) {
                fit = last;
            } else {
                fit = detail_fromModel::fitEdge<ValueType>(
                    form, [&](std::size_t a, std::size_t b) { return edges(e, a, b); }, L);
                last = fit;
                lastKey = key;
            }
            fits = fit.fits;
            negative = negative || fit.negative;
            weights[e] = fit.weight;
            edgeOffset += fit.offset;
            allowance += fit.deviation;
        }
        if (!fits) {
            continue;
        }
        // The fit returns below: the problem takes the costs over rather than copying them.
        GridFit out{Problem(W, H, L, std::move(costs)), offset + edgeOffset, allowance, form.name};
        // Weights within the fit rule of the first are that one weight; the difference counts
        // in the allowance.
        double largestBase = std::fabs(form.base(form.pivotA, form.pivotB));
        for (const double v : form.smoothness.values()) {
            largestBase = std::max(largestBase, std::fabs(v));
        }
        double spread = 0.0;
        const bool uniform = std::all_of(weights.begin(), weights.end(), [&](double w) {
            spread += std::fabs(w - weights[0]) * largestBase;
            return std::fabs(w - weights[0]) <= fitTolerance<ValueType>(0.0, weights[0]);
        });
        if (uniform) {
            out.allowance += spread;
            out.problem.setSmoothness(form.smoothness, weights.empty() ? 0.0 : weights[0]);
        } else {
            out.problem.setSmoothness(form.smoothness, 1.0);
            out.problem.setEdgeWeights(
                std::vector<double>(weights.begin(), weights.begin() + edges.horizontal()),
                std::vector<double>(weights.begin() + edges.horizontal(), weights.end()));
        }
        return out;
    }
    why = negative ? "a pairwise table is a negative weight times the engine's smoothness, and "
                     "the grid engine takes weights >= 0 only"
                   : "its pairwise tables differ by more than a weight per edge";
    return std::nullopt;
}

} // namespace grid
} // namespace kovarn
