// The method table and its one solve, in-process: every algorithm's claims (energy, bound,
// optimum) on small models of every shape against enumeration in double, the refusals of costs
// before any optimiser runs, and the table itself.
#include "methods.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/grid/solve.hpp"
#include "model_testing.hpp"

namespace {

using kovarn_solve::Labels;
using kovarn_solve::Model;

// The least energy of gm by enumeration, each energy summed in double.
double enumerate(const Model& gm) {
    Labels x(gm.numberOfVariables(), 0);
    double best = std::numeric_limits<double>::infinity();
    for (bool more = true; more;) {
        best = std::min(best, kovarn_solve::energyOf(gm, x));
        more = false;
        for (std::size_t v = 0; v < x.size() && !more; ++v) {
            more = ++x[v] < gm.numberOfLabels(v);
            if (!more) {
                x[v] = 0;
            }
        }
    }
    return best;
}

// The rounding a double sum of the energy of any labelling of gm may carry.
double rounding(const Model& gm) {
    double magnitude = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& table = gm.functions<0>()[gm[f].functionIndex()];
        double largest = 0.0;
        for (std::size_t i = 0; i < table.size(); ++i) {
            largest = std::max(largest, std::fabs(table(i)));
        }
        magnitude += largest;
    }
    return 4.0 * static_cast<double>(gm.numberOfFactors() + 1) *
        std::numeric_limits<double>::epsilon() * magnitude;
}

// Runs every algorithm, on the grid engine and natively, and checks each claim against the
// optimum; returns how many runs answered.
std::size_t checkClaims(const Model& gm, const std::string& what) {
    const double optimum = enumerate(gm);
    const double slack = rounding(gm);
    std::size_t answered = 0;
    for (const kovarn_solve::AlgorithmRow& row : kovarn_solve::algorithmRows()) {
        for (const bool native : {false, true}) {
            SCOPED_TRACE(what + ", -a " + row.name + (native ? " --native" : ""));
            kovarn_solve::Request request;
            request.algorithm = row.name;
            request.native = native;
            request.iterations = 50;
            kovarn_solve::Outcome out;
            try {
                out = kovarn_solve::solveModel(gm, request);
            } catch (const kovarn_solve::NotApplicable&) {
                continue;
            }
            ++answered;
            if (out.labels.size() != gm.numberOfVariables()) {
                ADD_FAILURE() << out.labels.size() << " labels";
                continue;
            }
            EXPECT_EQ(out.energy, kovarn_solve::energyOf(gm, out.labels));
            EXPECT_GE(out.energy, optimum - slack);
            if (out.bound) {
                EXPECT_LE(*out.bound, optimum + slack) << out.algorithm;
            }
            if (out.optimum) {
                EXPECT_LE(out.energy, optimum + slack) << out.algorithm;
            }
        }
    }
    return answered;
}

Model chainModel(const std::vector<std::vector<double>>& unary,
                 const std::vector<std::vector<double>>& pairs) {
    Model gm = kovarn_test::makeDoubleModel(Labels(unary.size(), unary[0].size()));
    for (std::size_t v = 0; v < unary.size(); ++v) {
        kovarn_test::addFactor(gm, {v}, unary[v]);
    }
    for (std::size_t v = 0; v + 1 < unary.size(); ++v) {
        kovarn_test::addFactor(gm, {v, v + 1}, pairs[v % pairs.size()]);
    }
    return gm;
}

Model squareModel(const std::vector<double>& unary, const std::vector<double>& pair) {
    Model gm = kovarn_test::makeDoubleModel({2, 2, 2, 2});
    for (std::size_t v = 0; v < 4; ++v) {
        kovarn_test::addFactor(gm, {v}, unary);
    }
    for (const Labels& e : {Labels{0, 1}, Labels{0, 2}, Labels{1, 3}, Labels{2, 3}}) {
        kovarn_test::addFactor(gm, e, pair);
    }
    return gm;
}

TEST(SolveModel, ReproducersHoldTheirClaims) {
    struct Case {
        const char* name;
        Model gm;
        double optimum;
    };
    const Case cases[] = {
        {"chain of three",
         chainModel({{0.0, 10.0}, {1.5, 0.0}, {0.0, 0.1}}, {{0.0, 1.0, 1.0, 0.0}}), 1.1},
        {"near-Potts square", squareModel({0.0, 0.005}, {1000.0, 1001.0, 1001.0, 999.991}),
         3999.984},
        {"costs beyond the float maximum", squareModel({3e38, 1e38}, {0.0, 1.0, 1.0, 0.0}), 4e38},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(enumerate(c.gm), c.optimum, 1e-9 * std::fabs(c.optimum)) << c.name;
        EXPECT_GT(checkClaims(c.gm, c.name), 0u);
        // TRW-S through the bridge finds and proves the optimum of each.
        kovarn_solve::Request request;
        request.algorithm = "trws";
        const kovarn_solve::Outcome out = kovarn_solve::solveModel(c.gm, request);
        EXPECT_NE(out.algorithm.find("grid engine"), std::string::npos) << c.name;
        EXPECT_NEAR(out.energy, c.optimum, 1e-9 * std::fabs(c.optimum)) << c.name;
        EXPECT_TRUE(out.optimum) << c.name;
    }
}

// Small chains (numbered either way, so that they lie as rows or columns), squares and 2 x 3
// grids with tables that fit a form, tables within a hair of one, constants and costs near the
// float maximum.
TEST(SolveModel, RandomSmallModelsAgainstEnumeration) {
    const unsigned seed = 2026;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int trial = 0; trial < 24; ++trial) {
        const std::size_t L = 2 + static_cast<std::size_t>(trial % 2);
        const int shape = trial % 4;
        const std::size_t W = shape == 0 ? 1 : shape == 1 ? 4 : 2;
        const std::size_t H = shape == 0 ? 4 : shape == 1 ? 1 : shape == 2 ? 2 : 3;
        const double scale = trial % 6 == 5 ? 1e37 : 1.0;
        Model gm = kovarn_test::makeDoubleModel(Labels(W * H, L));
        for (std::size_t v = 0; v < W * H; ++v) {
            std::vector<double> t(L);
            for (double& x : t) {
                x = scale * u(rng);
            }
            kovarn_test::addFactor(gm, {v}, t);
        }
        const double weight = std::fabs(u(rng));
        for (std::size_t y = 0; y < H; ++y) {
            for (std::size_t x = 0; x < W; ++x) {
                const std::size_t p = x + W * y;
                for (const std::size_t q : {p + 1, p + W}) {
                    if ((q == p + 1 && x + 1 == W) || (q == p + W && y + 1 == H)) {
                        continue;
                    }
                    const double constant = trial % 3 == 0 ? u(rng) : 0.0;
                    std::vector<double> t(L * L);
                    for (std::size_t a = 0; a < L; ++a) {
                        for (std::size_t b = 0; b < L; ++b) {
                            t[a + L * b] = scale * (constant + weight * (a == b ? 0.0 : 1.0));
                        }
                    }
                    // Near-form: one entry off by a relative 1e-9 (far beyond the fit rule).
                    if (trial % 4 == 1) {
                        t[L * L - 1] += 1e-9 * std::fmax(1.0, std::fabs(t[L * L - 1]));
                    }
                    kovarn_test::addFactor(gm, {p, q}, t);
                }
            }
        }
        if (trial % 5 == 0) {
            kovarn_test::addFactor(gm, {}, {scale * u(rng)});
        }
        checkClaims(gm, "trial " + std::to_string(trial));
    }
}

TEST(SolveModel, RefusesCostsBeforeAnyOptimiserRuns) {
    Model nan = kovarn_test::makeDoubleModel({2, 2});
    kovarn_test::addFactor(nan, {0, 1}, {0.0, std::nan(""), 1.0, 0.0});
    // Costs whose largest values sum to 1.2e39: beyond the float that maxprodbp computes in.
    const Model big = squareModel({3e38, 1e38}, {0.0, 1.0, 1.0, 0.0});
    struct Case {
        const Model* gm;
        const char* algorithm;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {&nan, "bruteforce", {"-a bruteforce", "factor 0", "nan", "(1, 0)"}},
        {&nan, "icm", {"-a icm", "nan"}},
        {&big, "maxprodbp", {"-a maxprodbp", "1.2e+39", "float"}},
    };
    for (const Case& c : cases) {
        kovarn_solve::Request request;
        request.algorithm = c.algorithm;
        bool called = false;
        request.improved = [&](const Labels&, double) { called = true; };
        try {
            kovarn_solve::solveModel(*c.gm, request);
            ADD_FAILURE() << c.algorithm << ": no exception";
        } catch (const kovarn_solve::NotApplicable& e) {
            for (const std::string& part : c.parts) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(called) << c.algorithm;
    }
}

TEST(SolveModel, ManyLabelsOfOneVariableNeedNoLabelPairTables) {
    // One variable of 20000 labels and no factor: no optimiser may build a 20000 x 20000 table.
    Model gm = kovarn_test::makeDoubleModel({20000});
    for (const char* algorithm : {"auto", "trws", "icm", "bp"}) {
        kovarn_solve::Request request;
        request.algorithm = algorithm;
        const kovarn_solve::Outcome out = kovarn_solve::solveModel(gm, request);
        EXPECT_EQ(out.energy, 0.0) << algorithm;
        EXPECT_NE(out.algorithm.find("model library"), std::string::npos) << out.algorithm;
    }
    kovarn_test::addFactor(gm, {0}, std::vector<double>(20000, 1.5));
    kovarn_solve::Request request;
    const kovarn_solve::Outcome out = kovarn_solve::solveModel(gm, request);
    EXPECT_EQ(out.energy, 1.5);
    EXPECT_TRUE(out.optimum);
}

// A model of n variables with `labels` labels on the given edges, random unary and pairwise
// tables (not metric) in [-2, 2].
Model randomModel(std::size_t n, std::size_t labels,
                  const std::vector<std::pair<std::size_t, std::size_t>>& edges,
                  std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    Model gm = kovarn_test::makeDoubleModel(Labels(n, labels));
    for (std::size_t v = 0; v < n; ++v) {
        std::vector<double> t(labels);
        for (double& x : t) {
            x = u(rng);
        }
        kovarn_test::addFactor(gm, {v}, t);
    }
    for (const auto& [p, q] : edges) {
        std::vector<double> t(labels * labels);
        for (double& x : t) {
            x = 2.0 * u(rng);
        }
        kovarn_test::addFactor(gm, {p, q}, t);
    }
    return gm;
}

std::vector<std::pair<std::size_t, std::size_t>> gridEdges(std::size_t w, std::size_t h) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t p = 0; p < w * h; ++p) {
        if (p % w + 1 < w) {
            e.emplace_back(p, p + 1);
        }
        if (p + w < w * h) {
            e.emplace_back(p, p + w);
        }
    }
    return e;
}

std::vector<std::pair<std::size_t, std::size_t>> completeEdges(std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q = p + 1; q < n; ++q) {
            e.emplace_back(p, q);
        }
    }
    return e;
}

kovarn_solve::Outcome solveWith(const Model& gm, const char* algorithm) {
    kovarn_solve::Request request;
    request.algorithm = algorithm;
    return kovarn_solve::solveModel(gm, request);
}

// Random (not metric) tables on grids, odd cycles and complete graphs: exact proves the
// enumerated optimum, qpbo never claims more than it has, fusion never ends above ICM, auto's
// fusion step never above TRW-S, and expansion and swap leave the grid engine for the fused moves.
TEST(SolveModel, RoofDualityMethodsAgainstEnumeration) {
    const unsigned seed = 24;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<std::pair<std::size_t, std::size_t>> cycle = {
        {0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}};
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t labels = 2 + static_cast<std::size_t>(trial % 2);
        const int shape = trial / 2;
        const Model gm = shape == 0 ? randomModel(9, labels, gridEdges(3, 3), rng)
            : shape == 1            ? randomModel(5, labels, cycle, rng)
                                    : randomModel(6, labels, completeEdges(6), rng);
        const double optimum = enumerate(gm);
        const double slack = rounding(gm);
        const kovarn_solve::Outcome exact = solveWith(gm, "exact");
        EXPECT_NEAR(exact.energy, optimum, slack);
        EXPECT_TRUE(exact.optimum);
        ASSERT_TRUE(exact.proven.has_value());
        EXPECT_LE(*exact.proven, 1.0);
        if (labels == 2) {
            const kovarn_solve::Outcome qpbo = solveWith(gm, "qpbo");
            EXPECT_GE(qpbo.energy, optimum - slack);
            ASSERT_TRUE(qpbo.proven.has_value());
            EXPECT_EQ(qpbo.optimum, *qpbo.proven == 1.0);
            if (qpbo.optimum) {
                EXPECT_NEAR(qpbo.energy, optimum, slack);
            }
        } else {
            EXPECT_THROW(solveWith(gm, "qpbo"), kovarn_solve::NotApplicable);
        }
        EXPECT_LE(solveWith(gm, "fusion").energy, solveWith(gm, "icm").energy + slack);
        EXPECT_LE(solveWith(gm, "auto").energy, solveWith(gm, "trws").energy + slack);
        if (shape == 0 && labels == 3) {
            for (const char* moves : {"expansion", "swap"}) {
                EXPECT_NE(solveWith(gm, moves).algorithm.find("model library"), std::string::npos);
            }
        }
    }
}

// Potts tables are metric: expansion and swap stay on the grid engine.
TEST(SolveModel, MetricGridsKeepTheGridEngineMoves) {
    Model gm = kovarn_test::makeDoubleModel(Labels(6, 3));
    for (std::size_t v = 0; v < 6; ++v) {
        kovarn_test::addFactor(gm, {v}, {0.5 * (v % 3), 1.0, 0.25});
    }
    for (const auto& [p, q] : gridEdges(3, 2)) {
        kovarn_test::addFactor(gm, {p, q}, {0, 1, 1, 1, 0, 1, 1, 1, 0});
    }
    for (const char* moves : {"expansion", "swap"}) {
        EXPECT_NE(solveWith(gm, moves).algorithm.find("grid engine"), std::string::npos) << moves;
    }
}

// Beyond what partial optimality proves and enumeration may visit, exact searches within the
// time limit: a sound bound, and an optimum claimed only where the bound reaches the energy.
TEST(SolveModel, ExactSearchesBeyondEnumeration) {
    std::mt19937 rng(25);
    const Model gm = randomModel(16, 3, completeEdges(16), rng);
    kovarn_solve::Request request;
    request.algorithm = "exact";
    request.timeLimit = 1.0;
    const kovarn_solve::Outcome exact = kovarn_solve::solveModel(gm, request);
    EXPECT_NE(exact.algorithm.find("branch and bound"), std::string::npos) << exact.algorithm;
    ASSERT_TRUE(exact.bound.has_value());
    EXPECT_LE(*exact.bound, exact.energy + 1e-9);
    EXPECT_EQ(exact.optimum, !exact.timeLimitReached);
    const kovarn_solve::Outcome trws = solveWith(gm, "trws");
    EXPECT_LE(*exact.bound, trws.energy + 1e-9);
}

TEST(MethodTable, EveryGridMethodIsOneRowOfEveryFrontEnd) {
    std::set<std::string> names;
    for (const kovarn_solve::AlgorithmRow& row : kovarn_solve::algorithmRows()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(row.grid != nullptr || row.native != nullptr) << row.name;
        if (row.grid != nullptr) {
            EXPECT_NO_THROW(kovarn::grid::methodFromName(row.grid)) << row.name;
        }
        EXPECT_EQ(kovarn_solve::findAlgorithm(row.name), &row);
    }
    for (const kovarn::grid::MethodTraits& m : kovarn::grid::methods()) {
        EXPECT_EQ(names.count(m.name), 1u) << m.name;
        EXPECT_EQ(kovarn::grid::methodFromName(m.name), m.method);
        EXPECT_STREQ(kovarn::grid::traits(m.method).name, m.name);
    }
    EXPECT_EQ(kovarn_solve::findAlgorithm("lbp"), nullptr);
}

} // namespace
