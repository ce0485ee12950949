#pragma once
// Partial optimality for models of order at most 2 with any label counts: for every variable a
// range of labels lowest..highest such that some optimal labelling takes, at every variable at
// once, a label within its range; a variable whose range holds one label is proven. Found by roof
// duality on a binary encoding; enumerateWithin then finds a proven optimum when the ranges leave
// few labellings. Links the compiled max-flow.
//
// The encoding: a variable p of k labels becomes k - 1 binary variables z(p, i) = [x_p > i], so
// that x_p = sum_i z(p, i) when z(p, 0) >= z(p, 1) >= ... (monotone). Every pairwise table splits
// exactly into t(0, 0), first differences on the z of each side, and its mixed second differences
// d(i, j) = t(i+1, j+1) - t(i+1, j) - t(i, j+1) + t(i, j) on z(p, i) z(q, j); a unary table into
// its first differences. A non-monotone z (z(p, i) = 0, z(p, i+1) = 1) pays M per such pair (a
// submodular term). Why the persistencies carry over: on monotone z the binary energy equals the
// model's energy of the decoded labelling; any z pays at least L (the constant plus every negative
// coefficient) besides its M terms, and M > U - L with U the energy of the all-zero labelling, so
// every non-monotone z costs more than U >= min E. The binary minimisers are thus exactly the
// encodings of the model's optimal labellings, and min of the binary energy equals min E. Roof
// duality gives a partial labelling of the z that some binary minimiser agrees with at once (see
// qpbo.hpp); that minimiser is monotone, so its decoding is an optimal labelling with x_p > i
// wherever z(p, i) is labelled 1 and x_p <= i wherever it is labelled 0: the ranges. Two labels
// give z(p, 0) = x_p and no M terms: this is QPBO on the binary model.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/inference/qpbo.hpp"

namespace kovarn {

struct PartialOptimality {
    // Per variable, the smallest and the largest label of its range.
    std::vector<std::size_t> lowest;
    std::vector<std::size_t> highest;
    // The relaxation's value: no labelling has a lower energy (up to rounding in double).
    double bound = 0.0;

    bool isProven(const std::size_t v) const { return lowest[v] == highest[v]; }
    std::size_t numberProven() const {
        std::size_t n = 0;
        for (std::size_t v = 0; v < lowest.size(); ++v) {
            n += isProven(v) ? 1 : 0;
        }
        return n;
    }
    // The number of labellings within the ranges, in double (it may exceed every integer type).
    double labellings() const {
        double n = 1.0;
        for (std::size_t v = 0; v < lowest.size(); ++v) {
            n *= static_cast<double>(highest[v] - lowest[v] + 1);
        }
        return n;
    }
};

namespace detail_partial {

// The binary encoding of model (see above); first[p] is the index of z(p, 0).
inline detail_qpbo::BinaryEnergy encode(const detail_pairwise::PairwiseModel& model,
                                        std::vector<std::size_t>& first) {
    const std::size_t n = model.numberOfVariables();
    first.assign(n + 1, 0);
    for (std::size_t p = 0; p < n; ++p) {
        first[p + 1] = first[p] + (model.numberOfLabels(p) - 1);
    }
    detail_qpbo::BinaryEnergy e;
    e.resize(first[n]);
    e.constant = model.constant();
    for (std::size_t p = 0; p < n; ++p) {
        const double* u = model.unary(p);
        e.constant += u[0];
        for (std::size_t i = 0; i + 1 < model.numberOfLabels(p); ++i) {
            e.e1[first[p] + i] += u[i + 1] - u[i];
        }
    }
    for (const detail_pairwise::Edge& edge : model.edges()) {
        const detail_pairwise::Table& t = model.tableOf(edge);
        e.constant += t(0, 0);
        for (std::size_t i = 0; i + 1 < t.ku; ++i) {
            e.e1[first[edge.u] + i] += t(i + 1, 0) - t(i, 0);
        }
        for (std::size_t j = 0; j + 1 < t.kv; ++j) {
            e.e1[first[edge.v] + j] += t(0, j + 1) - t(0, j);
        }
        for (std::size_t j = 0; j + 1 < t.kv; ++j) {
            for (std::size_t i = 0; i + 1 < t.ku; ++i) {
                const double d = t(i + 1, j + 1) - t(i + 1, j) - t(i, j + 1) + t(i, j);
                if (d != 0.0) {
                    e.terms.push_back(
                        detail_qpbo::Term{first[edge.u] + i, first[edge.v] + j, 0.0, 0.0, 0.0, d});
                }
            }
        }
    }
    // U - L: the all-zero labelling costs e.constant; nothing costs less than the constant plus
    // every negative coefficient.
    double excess = 0.0;
    for (std::size_t z = 0; z < e.size(); ++z) {
        excess += std::max(0.0, -e.e1[z]);
    }
    for (const detail_qpbo::Term& t : e.terms) {
        excess += std::max(0.0, -t.e11);
    }
    const double m = 2.0 * excess + 1.0;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t i = 0; i + 2 < model.numberOfLabels(p); ++i) {
            e.terms.push_back(detail_qpbo::Term{first[p] + i, first[p] + i + 1, 0.0, m, 0.0, 0.0});
        }
    }
    return e;
}

} // namespace detail_partial

// The ranges of gm (see above), with probing when asked. Throws RuntimeError, before any graph
// is built, if a factor has order 3 or more or holds a value that is not finite, or a variable
// of the encoding is in more than 1024 terms.
template<class GM>
PartialOptimality partialOptimality(const GM& gm, const bool probing = false) {
    const std::string algorithm = "partial optimality";
    checkFiniteValues(gm, algorithm);
    const detail_pairwise::PairwiseModel model(gm, algorithm);
    std::vector<std::size_t> first;
    const detail_qpbo::BinaryEnergy e = detail_partial::encode(model, first);
    detail_qpbo::checkDegrees(e, algorithm);
    detail_qpbo::Options options;
    options.probing = probing;
    const std::vector<signed char> fixed(e.size(), detail_qpbo::kFree);
    const std::vector<unsigned char> start(e.size(), 0);
    const detail_qpbo::Solution s = detail_qpbo::solve(e, fixed, start, options);
    PartialOptimality out;
    out.bound = s.bound;
    const std::size_t n = model.numberOfVariables();
    out.lowest.assign(n, 0);
    out.highest.assign(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        std::size_t lowest = 0;
        std::size_t highest = model.numberOfLabels(p) - 1;
        for (std::size_t i = 0; first[p] + i < first[p + 1]; ++i) {
            const signed char z = s.persistent[first[p] + i];
            if (z == 1) {
                lowest = std::max(lowest, i + 1);
            } else if (z == 0) {
                highest = std::min(highest, i);
            }
        }
        // Only rounding in the flows could cross the two ends; the variable then claims nothing.
        if (lowest > highest) {
            lowest = 0;
            highest = model.numberOfLabels(p) - 1;
        }
        out.lowest[p] = lowest;
        out.highest[p] = highest;
    }
    return out;
}

// An optimal labelling of gm, found by visiting every labelling within the ranges of proven (as
// partialOptimality returns them for gm), or nothing when they hold more than limit labellings.
// Energies are summed in double and updated per changed variable. Throws RuntimeError as
// partialOptimality does.
template<class GM>
std::optional<std::vector<typename GM::LabelType>> enumerateWithin(const GM& gm,
                                                                   const PartialOptimality& proven,
                                                                   const double limit) {
    if (!(proven.labellings() <= limit)) {
        return std::nullopt;
    }
    const detail_pairwise::PairwiseModel model(gm, "exact");
    const std::size_t n = model.numberOfVariables();
    std::vector<typename GM::LabelType> x(proven.lowest.begin(), proven.lowest.end());
    std::vector<std::size_t> open;
    for (std::size_t v = 0; v < n; ++v) {
        if (!proven.isProven(v)) {
            open.push_back(v);
        }
    }
    // The energy change when variable v takes label l, the others as in x.
    auto change = [&](const std::size_t v, const std::size_t l) {
        double d = model.unary(v)[l] - model.unary(v)[x[v]];
        for (std::size_t i = model.adjacencyBegin(v); i < model.adjacencyBegin(v + 1); ++i) {
            const detail_pairwise::Edge& e = model.edges()[model.adjacency()[i]];
            const detail_pairwise::Table& t = model.tableOf(e);
            d += e.u == v ? t(l, x[e.v]) - t(x[v], x[e.v]) : t(x[e.u], l) - t(x[e.u], x[v]);
        }
        return d;
    };
    double energy = model.energy(x);
    std::vector<typename GM::LabelType> best = x;
    double bestEnergy = energy;
    for (;;) {
        std::size_t i = 0;
        while (i < open.size() && x[open[i]] == proven.highest[open[i]]) {
            ++i;
        }
        if (i == open.size()) {
            return best;
        }
        for (std::size_t j = 0; j < i; ++j) {
            energy += change(open[j], proven.lowest[open[j]]);
            x[open[j]] = proven.lowest[open[j]];
        }
        energy += change(open[i], x[open[i]] + 1);
        ++x[open[i]];
        if (energy < bestEnergy) {
            // Recomputed, so that the sum of many changes does not drift.
            energy = model.energy(x);
            if (energy < bestEnergy) {
                bestEnergy = energy;
                best = x;
            }
        }
    }
}

} // namespace kovarn
