// Small random models of any order for the tests of the bound, the search and the conditioning:
// factors over given scopes with random tables, some entries hard (a large cost standing for a
// zero potential), and an enumeration that tells the optimum over the labellings avoiding them.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "model_testing.hpp"

namespace kovarn_test {

// The cost that stands for a zero potential in these models.
const float kHard = 1.0e4f;

struct ScopedCase {
    const char* name;
    std::vector<std::size_t> labels; // per variable
    std::vector<std::vector<std::size_t>> scopes;
    double hardFraction; // share of the entries of factors of order >= 2 that are hard
    bool tree;           // the factor graph has no cycle
    unsigned seed;
};

// A random unary table per variable and a random table per scope; entries are multiples of 1/8
// in [-2, 2], so sums are exact in float.
inline Model buildScoped(const ScopedCase& c) {
    Model gm = makeModel(c.labels);
    std::mt19937 rng(c.seed);
    std::uniform_int_distribution<int> eighths(-16, 16);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t v = 0; v < c.labels.size(); ++v) {
        std::vector<float> t(c.labels[v]);
        for (float& x : t) {
            x = 0.125f * static_cast<float>(eighths(rng));
        }
        addFactor(gm, {v}, t);
    }
    for (const std::vector<std::size_t>& scope : c.scopes) {
        std::size_t size = 1;
        for (const std::size_t v : scope) {
            size *= c.labels[v];
        }
        std::vector<float> t(size);
        for (float& x : t) {
            x = 0.125f * static_cast<float>(eighths(rng));
            if (scope.size() >= 2 && unit(rng) < c.hardFraction) {
                x = kHard;
            }
        }
        addFactor(gm, scope, t);
    }
    return gm;
}

// The cases: pairwise and higher-order, trees and cycles, with and without hard entries.
inline std::vector<ScopedCase> scopedCases() {
    return {
        {"chain_pairs", {3, 2, 4, 3, 2}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 0.0, true, 31},
        {"tree_of_triples",
         {2, 3, 2, 2, 3, 2, 2},
         {{0, 1, 2}, {2, 3, 4}, {1, 5, 6}},
         0.0,
         true,
         32},
        {"tree_order_five",
         {2, 2, 2, 2, 2, 2, 2, 2},
         {{0, 1, 2, 3, 4}, {4, 5, 6}, {6, 7}},
         0.0,
         true,
         33},
        {"cycle_of_triples",
         {2, 3, 2, 3, 2, 2},
         {{0, 1, 2}, {2, 3, 4}, {0, 4, 5}, {1, 3}},
         0.0,
         false,
         34},
        {"bayes_like",
         {2, 2, 3, 2, 2, 2, 3, 2},
         {{0, 1, 2}, {1, 2, 3}, {0, 3, 4, 5}, {4, 5, 6}, {2, 6, 7}, {3, 7}},
         0.0,
         false,
         35},
        {"dense_pairs",
         {3, 3, 3, 3, 3, 3},
         {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 5}, {0, 5}},
         0.0,
         false,
         36},
        {"hard_pairs",
         {3, 3, 3, 3, 3, 3},
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 5}, {1, 4}},
         0.3,
         false,
         37},
        {"hard_triples",
         {2, 3, 2, 3, 2, 2, 2},
         {{0, 1, 2}, {2, 3, 4}, {0, 4, 5}, {1, 5, 6}, {3, 6}},
         0.3,
         false,
         38},
        {"hard_tree", {3, 3, 2, 3, 2}, {{0, 1, 2}, {2, 3}, {3, 4}}, 0.4, true, 39},
        {"mostly_hard", {2, 2, 2, 2, 2}, {{0, 1, 2}, {2, 3, 4}, {0, 3}, {1, 4}}, 0.7, false, 40},
    };
}

// The number of labellings of gm.
inline double labellings(const Model& gm) {
    double count = 1.0;
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        count *= static_cast<double>(gm.numberOfLabels(v));
    }
    return count;
}

// The smallest energy of a labelling of gm that takes no entry of at least kHard, found by
// enumeration, and that labelling; +infinity when every labelling takes one.
inline double feasibleOptimum(const Model& gm, std::vector<std::size_t>* argmin = nullptr) {
    std::vector<std::size_t> x(gm.numberOfVariables(), 0);
    double best = std::numeric_limits<double>::infinity();
    std::vector<std::size_t> local;
    for (;;) {
        double e = 0.0;
        bool hard = false;
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            local.assign(std::max<std::size_t>(1, gm[f].numberOfVariables()), 0);
            for (std::size_t i = 0; i < gm[f].numberOfVariables(); ++i) {
                local[i] = x[gm[f].variableIndex(i)];
            }
            const double value = gm[f](local.begin());
            hard = hard || value >= kHard;
            e += value;
        }
        if (!hard && e < best) {
            best = e;
            if (argmin != nullptr) {
                *argmin = x;
            }
        }
        std::size_t i = 0;
        while (i < x.size() && x[i] + 1 == gm.numberOfLabels(i)) {
            x[i++] = 0;
        }
        if (i == x.size()) {
            return best;
        }
        ++x[i];
    }
}

// x0 = x1 and x1 = x2 as hard entries, and with odd also x0 != x2: then every label has support
// in every factor, yet no labelling avoids the hard entries; without it the optimum is feasible.
inline Model equalityCycle(bool odd) {
    Model gm = makeModel({2, 2, 2});
    addFactor(gm, {0}, {0.5f, 0});
    addFactor(gm, {0, 1}, {0, kHard, kHard, 0});
    addFactor(gm, {1, 2}, {0, kHard, kHard, 0});
    if (odd) {
        addFactor(gm, {0, 2}, {kHard, 0, 0, kHard});
    }
    return gm;
}

} // namespace kovarn_test
