// Expansion and swap on any graph: never above their start, never below the exhaustive
// optimum, exact where the theory says so, and refusing the models the max-flow cannot take.
#include "kovarn/inference/external/alphabetaswap.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../random_models.hpp"
#include "kovarn/inference/external/mrflib.hpp"

namespace {

using kovarn_test::Model;

// The fixture is empty and only carries the algorithm type: each TYPED_TEST below runs once with
// expansion and once with swap, reaching the algorithm as TypeParam.
template<class INF>
class GraphCutMove : public ::testing::Test {};

using Moves = ::testing::Types<kovarn::AlphaExpansion<Model>, kovarn::AlphaBetaSwap<Model>>;
TYPED_TEST_SUITE(GraphCutMove, Moves);

// The uniform-label cases, with random (not metric) tables among them.
std::vector<kovarn_test::ModelCase> uniformCases() {
    // A case whose label list has one entry uses that count for every variable. Callers rely on
    // this when they read the label count from variable 0 alone.
    std::vector<kovarn_test::ModelCase> cases;
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        if (c.labels.size() == 1) {
            cases.push_back(c);
        }
    }
    return cases;
}

// Runs one algorithm from the given start and brackets its result. The start needs an entry for
// every variable, since only its begin iterator is passed on. A failed ASSERT leaves this helper
// but not the calling test, so the remaining cases still run.
template<class INF>
void expectBetweenOptimumAndStart(const Model& gm, const typename INF::Parameter& parameter,
                                  const std::vector<std::size_t>& start) {
    const float optimum = kovarn_test::optimum(gm);
    const float startValue = gm.evaluate(start);
    INF inf(gm, parameter);
    inf.setStartingPoint(start.begin());
    ASSERT_EQ(inf.infer(), kovarn::NORMAL);
    std::vector<std::size_t> x;
    ASSERT_EQ(inf.arg(x), kovarn::NORMAL);
    // Compared exactly, unlike the two limits below: the reported value must be the model's own
    // energy of the returned labelling.
    EXPECT_EQ(inf.value(), gm.evaluate(x));
    EXPECT_GE(inf.value(), optimum - kovarn_test::tolerance(optimum));
    EXPECT_LE(inf.value(), startValue + kovarn_test::tolerance(startValue));
    // Moves give only an upper limit on the optimum, so the bound has to stay at minus infinity.
    EXPECT_EQ(inf.bound(), -std::numeric_limits<float>::infinity());
}

TYPED_TEST(GraphCutMove, StaysBetweenOptimumAndStart) {
    for (const kovarn_test::ModelCase& c : uniformCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        const std::size_t k = gm.numberOfLabels(0);
        std::vector<std::size_t> start(gm.numberOfVariables());
        for (std::size_t v = 0; v < start.size(); ++v) {
            // A mixed but repeatable start that stays inside the label range: with k = 3 the
            // variables get 0, 1, 2, 0 and so on, with k = 2 they get 1, 0, 1, 0.
            start[v] = (v * 7 + 3) % k;
        }
        typename TypeParam::Parameter parameter;
        expectBetweenOptimumAndStart<TypeParam>(gm, parameter, start);
        // The second run changes two things at once: the order is now seeded and the start is
        // label 0 everywhere.
        parameter.seed_ = c.seed;
        expectBetweenOptimumAndStart<TypeParam>(gm, parameter,
                                                std::vector<std::size_t>(start.size(), 0));
    }
}

// With two labels both moves are the whole problem: exact for non-negative Potts weights.
TYPED_TEST(GraphCutMove, ExactOnTwoLabelPotts) {
    // The variable count must match the edge list, as in 4 * 3 = 12 for the first grid. It also
    // sets the price of the exhaustive optimum: 16 variables with two labels already mean 65536
    // labellings.
    const std::vector<kovarn_test::ModelCase> cases = {
        {"grid8",
         12,
         kovarn_test::gridEdges(4, 3, true),
         {2},
         kovarn_test::Tables::POTTS,
         false,
         {},
         31},
        {"complete5",
         5,
         kovarn_test::completeEdges(5),
         {2},
         kovarn_test::Tables::POTTS,
         false,
         {},
         32},
        {"grid4",
         16,
         kovarn_test::gridEdges(4, 4, false),
         {2},
         kovarn_test::Tables::POTTS,
         false,
         {},
         33},
    };
    for (const kovarn_test::ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        const float optimum = kovarn_test::optimum(gm);
        TypeParam inf(gm);
        inf.infer();
        // A swap of labels 0 and 1 lets every variable choose freely between both. With a weight w
        // >= 0 the equal labels cost 0 + 0 and the unequal ones w + w, so the minimum cut finds
        // the true optimum.
        EXPECT_NEAR(inf.value(), optimum, kovarn_test::tolerance(optimum));
    }
}

TYPED_TEST(GraphCutMove, AcceptsDegenerateModels) {
    kovarn_test::expectOptimalOnDegenerateModels<TypeParam>(false);
}

// A seeded order is reproducible: two instances with one seed agree.
TYPED_TEST(GraphCutMove, SeededOrderIsReproducible) {
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[6]);
    typename TypeParam::Parameter parameter;
    parameter.seed_ = 5u;
    // Stopping after one iteration keeps the influence of the order visible; longer runs could
    // reach the same labelling from different orders.
    parameter.maxIterations_ = 1;
    TypeParam a(gm, parameter);
    TypeParam b(gm, parameter);
    a.infer();
    b.infer();
    std::vector<std::size_t> xa;
    std::vector<std::size_t> xb;
    a.arg(xa);
    b.arg(xb);
    EXPECT_EQ(xa, xb);
}

// Only constructs the algorithm and never calls infer, so a refusal has to come from the
// constructor. Exceptions of other types pass through and fail the test, and "no error" contains
// none of the expected texts.
std::string errorOf(const Model& gm, bool expansion) {
    try {
        if (expansion) {
            kovarn::AlphaExpansion<Model> inf(gm);
        } else {
            kovarn::AlphaBetaSwap<Model> inf(gm);
        }
    } catch (const kovarn::RuntimeError& e) {
        return e.what();
    }
    return "no error";
}

TEST(GraphCutMoves, RefusesModelsTheMaxFlowCannotTake) {
    using kovarn_test::addFactor;
    using kovarn_test::makeModel;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        // The lambdas that need the special floats copy them, and each model is built only when
        // its case runs.
        std::function<Model()> build;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"unequal labels",
         [] {
             return makeModel({2, 3});
         },
         "variable 1 has 3 labels and variable 0 has 2"},
        {"third order",
         [] {
             Model gm = makeModel({2, 2, 2});
             addFactor(gm, {0, 1}, {0, 1, 1, 0});
             // The valid pairwise factor comes first, so the message must name index 1 and not
             // just the first factor. The table has 2 * 2 * 2 = 8 entries.
             addFactor(gm, {0, 1, 2}, std::vector<float>(8, 0.0f));
             return gm;
         },
         "factor 1 has order 3"},
        {"nan",
         [=] {
             Model gm = makeModel({2, 2});
             // The first label runs fastest, so entry 2 of the table belongs to labels (0, 1), as
             // the expected text says.
             addFactor(gm, {0, 1}, {0, 1, nan, 0});
             return gm;
         },
         "factor 0 has the value nan at labels (0, 1)"},
        {"infinity",
         [=] {
             Model gm = makeModel({2, 2});
             addFactor(gm, {0}, {0, 1});
             addFactor(gm, {1}, {-inf, 1});
             return gm;
         },
         "factor 1 has the value -inf at labels (0)"},
        {"overflowing sum",
         [=] {
             Model gm = makeModel({2, 2});
             addFactor(gm, {0}, {big, 0});
             // Each value is finite and no labelling overflows: labels (0, 1) even cancel to 0.
             // The refusal rests on the sum of absolute values, where -big counts as much as big.
             addFactor(gm, {1}, {0, -big});
             return gm;
         },
         "the largest absolute factor values sum to"},
        {"too many neighbours",
         [] {
             // A star: variable 0 is joined to the 1025 others, one more than the limit.
             Model gm = makeModel(std::vector<std::size_t>(1026, 2));
             for (std::size_t v = 1; v < 1026; ++v) {
                 addFactor(gm, {0, v}, {0, 1, 1, 0});
             }
             return gm;
         },
         "variable 0 has 1025 neighbours; the max-flow takes at most 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model gm = c.build();
        for (const bool expansion : {true, false}) {
            const std::string what = errorOf(gm, expansion);
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
            // Searching backwards from position 0 can match only at the very start, so this checks
            // the prefix.
            EXPECT_EQ(what.rfind("Kovarn error: ", 0), 0u) << what;
        }
    }
}

// 1024 neighbours are still taken: the max-flow's limit itself.
TEST(GraphCutMoves, TakesTheLargestDegree) {
    Model gm = kovarn_test::makeModel(std::vector<std::size_t>(1025, 2));
    for (std::size_t v = 1; v < 1025; ++v) {
        kovarn_test::addFactor(gm, {0, v}, {0, 1, 1, 0});
        // Label 0 costs a leaf 1. From all zeros, at energy 1024, switching a single leaf saves 1
        // and pays 1 on its edge, so reaching 0 takes a move that changes the centre and the
        // leaves together.
        kovarn_test::addFactor(gm, {v}, {1, 0});
    }
    kovarn::AlphaExpansion<Model> inf(gm);
    inf.infer();
    // Every leaf prefers 1 and pulls the centre along.
    EXPECT_EQ(inf.value(), 0.0f);
}

// The native expansion and the grid engine's on one grid: both between optimum and start.
TEST(GraphCutMoves, NativeAndGridEngineExpansionAreBothBounded) {
    for (const unsigned seed : {41u, 42u, 43u}) {
        SCOPED_TRACE(seed);
        // 3^9 labellings: small enough for the exhaustive optimum under the sanitizers.
        const kovarn_test::ModelCase c = {"grid",
                                          9,
                                          kovarn_test::gridEdges(3, 3, false),
                                          {3},
                                          kovarn_test::Tables::TRUNCATED,
                                          false,
                                          {},
                                          seed};
        const Model gm = kovarn_test::buildModel(c);
        const float optimum = kovarn_test::optimum(gm);
        const float start = gm.evaluate(std::vector<std::size_t>(12, 0));
        kovarn::AlphaExpansion<Model> native(gm);
        native.infer();
        // Only one adapter with the TABLES energy may exist at a time; this one is destroyed at
        // the end of each pass, before the next seed builds its own.
        kovarn::external::MRFLIB<Model> grid(gm,
                                             kovarn::external::MRFLIB<Model>::Parameter(
                                                 kovarn::external::MRFLIB<Model>::EXPANSION,
                                                 kovarn::external::MRFLIB<Model>::TABLES, 100));
        grid.infer();
        // The two values are not compared with each other, because expansion may end in different
        // local minima.
        for (const float value : {native.value(), grid.value()}) {
            EXPECT_GE(value, optimum - kovarn_test::tolerance(optimum));
            EXPECT_LE(value, start + kovarn_test::tolerance(start));
        }
    }
}

} // namespace

namespace {

// Potts and truncated linear tables (non-negative weights) are metric, truncated quadratic only
// semi-metric, negative Potts neither; a random table breaks both.
TEST(GraphCutMoves, TellsWhichMovesAreSubmodular) {
    struct Case {
        const char* name;
        std::vector<float> table; // 3 x 3, first label fastest
        bool expansion;
        bool swap;
    };
    // For the truncated quadratic table, going from 0 to 2 costs 4 but by way of 1 only 1 + 1 = 2,
    // which breaks expansion; swap only needs 0 + 0 <= 4 + 4. In the random table labels 0 and 1
    // give 5 + 7 on the diagonal against 6 + 0 off it, which breaks both.
    const std::vector<Case> cases = {
        {"potts", {0, 2, 2, 2, 0, 2, 2, 2, 0}, true, true},
        {"truncated_linear", {0, 1, 2, 1, 0, 1, 2, 1, 0}, true, true},
        {"truncated_quadratic", {0, 1, 4, 1, 0, 1, 4, 1, 0}, false, true},
        {"negative_potts", {0, -1, -1, -1, 0, -1, -1, -1, 0}, false, false},
        {"random", {5, 6, 3, 0, 7, 9, 4, 2, 8}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model gm = kovarn_test::makeModel({3, 3, 3});
        kovarn_test::addFactor(gm, {0, 1}, {0, 2, 2, 2, 0, 2, 2, 2, 0});
        // The first pair always holds a Potts table that suits both moves, so the answer depends
        // on this second factor and a check that stopped at the first would be caught.
        kovarn_test::addFactor(gm, {1, 2}, c.table);
        kovarn_test::addFactor(gm, {0}, {1, 2, 3});
        EXPECT_EQ(kovarn::expansionMovesAreSubmodular(gm), c.expansion);
        EXPECT_EQ(kovarn::swapMovesAreSubmodular(gm), c.swap);
    }
}

} // namespace
