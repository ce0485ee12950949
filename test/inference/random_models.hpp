// Small random models for the optimiser tests: each case is a graph shape, a label count rule
// and a table kind, small enough (at most 2^16 labellings) for exhaustive search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model_testing.hpp"

namespace kovarn_test {

enum class Tables { POTTS, TRUNCATED, RANDOM };

struct ModelCase {
    const char* name;
    std::size_t variables;
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    std::vector<std::size_t> labels; // cycled over the variables
    Tables tables;
    bool tree;                                     // the edges form a forest
    std::vector<std::vector<std::size_t>> triples; // third-order factors
    unsigned seed;
};

inline std::vector<std::pair<std::size_t, std::size_t>> chainEdges(std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        e.emplace_back(i, i + 1);
    }
    return e;
}

inline std::vector<std::pair<std::size_t, std::size_t>> gridEdges(std::size_t w, std::size_t h,
                                                                  bool diagonals) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = x + w * y;
            if (x + 1 < w) {
                e.emplace_back(p, p + 1);
            }
            if (y + 1 < h) {
                e.emplace_back(p, p + w);
            }
            if (diagonals && x + 1 < w && y + 1 < h) {
                e.emplace_back(p, p + w + 1);
            }
            if (diagonals && x > 0 && y + 1 < h) {
                e.emplace_back(p, p + w - 1);
            }
        }
    }
    return e;
}

inline std::vector<std::pair<std::size_t, std::size_t>> completeEdges(std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            e.emplace_back(i, j);
        }
    }
    return e;
}

// A model with a random unary table per variable and one table per edge of the case's kind.
// Potts and truncated weights are multiples of 1/4, so they are exact in every precision.
inline Model buildModel(const ModelCase& c) {
    std::vector<std::size_t> labels(c.variables);
    for (std::size_t v = 0; v < c.variables; ++v) {
        labels[v] = c.labels[v % c.labels.size()];
    }
    Model gm = makeModel(labels);
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> value(-1.0f, 2.0f);
    std::uniform_int_distribution<int> quarter(0, 8);
    for (std::size_t v = 0; v < c.variables; ++v) {
        std::vector<float> t(labels[v]);
        for (float& x : t) {
            x = value(rng);
        }
        addFactor(gm, {v}, t);
    }
    for (const auto& [u, v] : c.edges) {
        const std::size_t ku = labels[u];
        const std::size_t kv = labels[v];
        const float w = 0.25f * static_cast<float>(quarter(rng));
        std::vector<float> t(ku * kv);
        for (std::size_t b = 0; b < kv; ++b) {
            for (std::size_t a = 0; a < ku; ++a) {
                const float d = static_cast<float>(a > b ? a - b : b - a);
                switch (c.tables) {
                case Tables::POTTS:
                    t[a + ku * b] = a == b ? 0.0f : w;
                    break;
                case Tables::TRUNCATED:
                    t[a + ku * b] = std::min(w * d, 2.0f * w);
                    break;
                case Tables::RANDOM:
                    t[a + ku * b] = value(rng);
                    break;
                }
            }
        }
        addFactor(gm, {u, v}, t);
    }
    for (const std::vector<std::size_t>& vars : c.triples) {
        std::vector<float> t(labels[vars[0]] * labels[vars[1]] * labels[vars[2]]);
        for (float& x : t) {
            x = value(rng);
        }
        addFactor(gm, vars, t);
    }
    return gm;
}

// The pairwise cases every optimiser of order two handles.
inline std::vector<ModelCase> pairwiseCases() {
    auto doubled = chainEdges(5);
    doubled.push_back({1, 2});
    return {
        {"chain_random", 7, chainEdges(7), {3}, Tables::RANDOM, true, {}, 1},
        {"chain_mixed_labels", 8, chainEdges(8), {2, 3, 4}, Tables::RANDOM, true, {}, 2},
        {"tree_truncated",
         8,
         {{0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {6, 7}},
         {3},
         Tables::TRUNCATED,
         true,
         {},
         3},
        {"tree_mixed_potts",
         9,
         {{0, 3}, {1, 3}, {2, 3}, {3, 4}, {4, 5}, {4, 6}, {6, 8}},
         {4, 2, 3},
         Tables::POTTS,
         true,
         {},
         4},
        {"isolated_variables", 6, {{1, 3}}, {3}, Tables::RANDOM, true, {}, 5},
        {"cycle_random",
         6,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 5}},
         {4},
         Tables::RANDOM,
         false,
         {},
         6},
        {"grid4_potts", 9, gridEdges(3, 3, false), {3}, Tables::POTTS, false, {}, 7},
        {"grid4_truncated", 9, gridEdges(3, 3, false), {3}, Tables::TRUNCATED, false, {}, 8},
        {"grid4_mixed_random", 12, gridEdges(4, 3, false), {2, 3}, Tables::RANDOM, false, {}, 9},
        {"grid8_random", 12, gridEdges(4, 3, true), {2}, Tables::RANDOM, false, {}, 10},
        {"grid8_potts", 9, gridEdges(3, 3, true), {3}, Tables::POTTS, false, {}, 11},
        {"complete4_random", 4, completeEdges(4), {4}, Tables::RANDOM, false, {}, 12},
        {"complete5_truncated", 5, completeEdges(5), {4}, Tables::TRUNCATED, false, {}, 13},
        {"doubled_pair", 5, doubled, {3}, Tables::RANDOM, false, {}, 14},
    };
}

// Models with third-order factors, for the optimisers of any order.
inline std::vector<ModelCase> higherOrderCases() {
    return {
        {"chain_with_triples",
         7,
         chainEdges(7),
         {3},
         Tables::RANDOM,
         false,
         {{0, 1, 2}, {2, 4, 6}},
         21},
        {"tree_of_triples",
         7,
         {},
         {2, 3},
         Tables::RANDOM,
         true,
         {{0, 1, 2}, {2, 3, 4}, {4, 5, 6}},
         22},
        {"grid_with_triple", 9, gridEdges(3, 3, false), {3}, Tables::POTTS, false, {{0, 4, 8}}, 23},
    };
}

// Binary models by the kind of their pairwise tables: all submodular (E(0,0) + E(1,1) at most
// E(0,1) + E(1,0)), all strictly supermodular, random (either), and frustrated (each table
// prefers different labels, so an odd cycle cannot satisfy all).
enum class Binary { SUBMODULAR, SUPERMODULAR, RANDOM, FRUSTRATED };

struct BinaryCase {
    std::string name;
    std::size_t variables;
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    Binary kind;
    unsigned seed;
};

inline Model buildBinaryModel(const BinaryCase& c) {
    Model gm = makeModel(std::vector<std::size_t>(c.variables, 2));
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> value(-1.0f, 2.0f);
    for (std::size_t v = 0; v < c.variables; ++v) {
        addFactor(gm, {v}, {value(rng), value(rng)});
    }
    for (const auto& [u, v] : c.edges) {
        const float a = value(rng);
        const float b = value(rng);
        const float cc = value(rng);
        const float w = 2.0f * std::fabs(value(rng)) + 0.5f;
        float d = value(rng);
        switch (c.kind) {
        case Binary::SUBMODULAR:
            d = b + cc - a - w;
            break;
        case Binary::SUPERMODULAR:
            d = b + cc - a + w;
            break;
        case Binary::RANDOM:
            break;
        case Binary::FRUSTRATED:
            addFactor(gm, {u, v}, {w, 0.0f, 0.0f, w});
            continue;
        }
        // Table order: (0, 0), (1, 0), (0, 1), (1, 1), the first variable fastest.
        addFactor(gm, {u, v}, {a, cc, b, d});
    }
    return gm;
}

// Every binary kind on chains, odd cycles, 4- and 8-connected grids, complete graphs and models
// of several parts.
inline std::vector<BinaryCase> binaryCases() {
    const std::vector<std::pair<const char*, std::vector<std::pair<std::size_t, std::size_t>>>>
        shapes = {
            {"chain", chainEdges(8)},          {"cycle", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}},
            {"grid4", gridEdges(3, 3, false)}, {"grid8", gridEdges(3, 3, true)},
            {"complete", completeEdges(6)},    {"parts", {{0, 1}, {1, 2}, {0, 2}, {4, 5}, {6, 7}}},
        };
    const std::vector<std::size_t> sizes = {8, 5, 9, 9, 6, 9};
    const std::vector<std::pair<const char*, Binary>> kinds = {
        {"submodular", Binary::SUBMODULAR},
        {"supermodular", Binary::SUPERMODULAR},
        {"random", Binary::RANDOM},
        {"frustrated", Binary::FRUSTRATED}};
    std::vector<BinaryCase> cases;
    unsigned seed = 100;
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        for (const auto& kind : kinds) {
            cases.push_back({std::string(shapes[s].first) + "_" + kind.first, sizes[s],
                             shapes[s].second, kind.second, ++seed});
        }
    }
    return cases;
}

// The smallest energy of gm over the labellings x with lowest[v] <= x[v] <= highest[v], by
// visiting each of them. Independent of the inference code.
template<class GM>
float optimumWithin(const GM& gm, const std::vector<std::size_t>& lowest,
                    const std::vector<std::size_t>& highest) {
    std::vector<std::size_t> x = lowest;
    float best = gm.evaluate(x);
    for (;;) {
        std::size_t i = 0;
        while (i < x.size() && x[i] == highest[i]) {
            x[i] = lowest[i];
            ++i;
        }
        if (i == x.size()) {
            return best;
        }
        ++x[i];
        best = std::min(best, gm.evaluate(x));
    }
}

// Tolerance of energy comparisons: the float sums of a model.
inline float tolerance(float optimum) { return 1e-5f * std::max(1.0f, std::fabs(optimum)); }

// Models every optimiser accepts (one label count each): no factors; constants and unary
// factors only; a variable listed twice in a factor next to an isolated one. Built by functions,
// since a model holding factors must not be moved.
inline std::vector<std::function<Model()>> degenerateModels() {
    return {
        [] {
            return makeModel({3, 3, 3});
        },
        [] {
            Model gm = makeModel({2, 2});
            addFactor(gm, {}, {1.5f});
            addFactor(gm, {1}, {0.5f, -1.0f});
            addFactor(gm, {0}, {-2.0f, 3.0f});
            addFactor(gm, {0}, {0.0f, -3.0f});
            addFactor(gm, {}, {-4.0f});
            return gm;
        },
        [] {
            Model gm = makeModel({3, 3});
            addFactor(gm, {0, 0}, {5, 1, 1, 1, 2, 1, 1, 1, 0.5f});
            return gm;
        },
    };
}

// INF solves each degenerate model; with hasBound its bound is the optimum too.
template<class INF>
void expectOptimalOnDegenerateModels(bool hasBound) {
    const std::vector<std::function<Model()>> builders = degenerateModels();
    for (std::size_t i = 0; i < builders.size(); ++i) {
        SCOPED_TRACE(i);
        const Model gm = builders[i]();
        INF inf(gm);
        ASSERT_EQ(inf.infer(), kovarn::NORMAL);
        const float optimum = kovarn_test::optimum(gm);
        EXPECT_NEAR(inf.value(), optimum, tolerance(optimum));
        std::vector<std::size_t> x;
        ASSERT_EQ(inf.arg(x), kovarn::NORMAL);
        EXPECT_EQ(x.size(), gm.numberOfVariables());
        if (hasBound) {
            EXPECT_NEAR(inf.bound(), optimum, tolerance(optimum));
        }
    }
}

} // namespace kovarn_test
