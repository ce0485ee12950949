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
