// The invariants the model library's optimisers share, checked against exhaustive search on the
// small random models: a value no better than the optimum and equal to the model's evaluation
// of the labelling, a bound no higher than the optimum, exactness where the algorithm promises
// it, and the degenerate models every optimiser accepts.
#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/fusion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/trws.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/utilities/error.hpp"
#include "random_models.hpp"

namespace {

using kovarn_test::Model;

template<class INF>
struct Traits;

template<>
struct Traits<kovarn::ICM<Model>> {
    static constexpr bool anyOrder = true;
    static constexpr bool exactOnTrees = false;
    static constexpr bool hasBound = false;
};
template<>
struct Traits<kovarn::BeliefPropagation<Model>> {
    static constexpr bool anyOrder = true;
    static constexpr bool exactOnTrees = true;
    static constexpr bool hasBound = false;
};
template<>
struct Traits<kovarn::TRWS<Model>> {
    static constexpr bool anyOrder = false;
    static constexpr bool exactOnTrees = true;
    static constexpr bool hasBound = true;
};

template<>
struct Traits<kovarn::Fusion<Model>> {
    static constexpr bool anyOrder = false;
    // Through its TRW-S proposal.
    static constexpr bool exactOnTrees = true;
    static constexpr bool hasBound = false;
};

template<class INF>
class Optimiser : public ::testing::Test {};

using Optimisers = ::testing::Types<kovarn::ICM<Model>, kovarn::BeliefPropagation<Model>,
                                    kovarn::TRWS<Model>, kovarn::Fusion<Model>>;
TYPED_TEST_SUITE(Optimiser, Optimisers);

template<class INF>
void checkAgainstOptimum(const Model& gm, bool tree) {
    const float optimum = kovarn_test::optimum(gm);
    const float tol = kovarn_test::tolerance(optimum);
    const float start = gm.evaluate(std::vector<std::size_t>(gm.numberOfVariables(), 0));
    INF inf(gm);
    EXPECT_EQ(inf.name().empty(), false);
    ASSERT_EQ(inf.infer(), kovarn::NORMAL);
    std::vector<std::size_t> x;
    ASSERT_EQ(inf.arg(x), kovarn::NORMAL);
    ASSERT_EQ(x.size(), gm.numberOfVariables());
    EXPECT_EQ(inf.value(), gm.evaluate(x));
    EXPECT_GE(inf.value(), optimum - tol);
    EXPECT_LE(inf.value(), start + kovarn_test::tolerance(start));
    EXPECT_LE(inf.bound(), optimum + tol);
    if (Traits<INF>::exactOnTrees && tree) {
        EXPECT_NEAR(inf.value(), optimum, tol);
    }
    if (Traits<INF>::hasBound && tree) {
        EXPECT_NEAR(inf.bound(), optimum, tol);
    }
    if (!Traits<INF>::hasBound) {
        EXPECT_EQ(inf.bound(), -std::numeric_limits<float>::infinity());
    }
    std::vector<std::size_t> twice;
    ASSERT_EQ(inf.arg(twice, 2), kovarn::UNKNOWN);
}

TYPED_TEST(Optimiser, MatchesExhaustiveSearchOnPairwiseModels) {
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        checkAgainstOptimum<TypeParam>(kovarn_test::buildModel(c), c.tree);
    }
}

// The optimisers that take factors of any order (TRW-S refuses them; tested with its errors).
template<class INF>
class AnyOrderOptimiser : public ::testing::Test {};

using AnyOrderOptimisers = ::testing::Types<kovarn::ICM<Model>, kovarn::BeliefPropagation<Model>>;
TYPED_TEST_SUITE(AnyOrderOptimiser, AnyOrderOptimisers);

TYPED_TEST(AnyOrderOptimiser, MatchesExhaustiveSearchOnHigherOrderModels) {
    static_assert(Traits<TypeParam>::anyOrder, "the suite holds the optimisers of any order");
    for (const kovarn_test::ModelCase& c : kovarn_test::higherOrderCases()) {
        SCOPED_TRACE(c.name);
        checkAgainstOptimum<TypeParam>(kovarn_test::buildModel(c), c.tree);
    }
}

TYPED_TEST(Optimiser, AcceptsDegenerateModels) {
    kovarn_test::expectOptimalOnDegenerateModels<TypeParam>(Traits<TypeParam>::hasBound);
}

// A second infer() goes on from the first: one iteration twice reaches the state of two.
TYPED_TEST(Optimiser, SecondInferContinues) {
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[8]);
    typename TypeParam::Parameter once;
    once.maxIterations_ = 1;
    typename TypeParam::Parameter twice;
    twice.maxIterations_ = 2;
    TypeParam stepwise(gm, once);
    TypeParam direct(gm, twice);
    stepwise.infer();
    stepwise.infer();
    direct.infer();
    EXPECT_EQ(stepwise.value(), direct.value());
    EXPECT_EQ(stepwise.bound(), direct.bound());
}

// The cost rule, checked before anything runs: a NaN or infinite value, or largest absolute values
// whose sum leaves float, is refused with a text naming the optimiser; an unsummable model's text
// states the sum over every factor.
TYPED_TEST(Optimiser, RefusesCostsOutsideTheRule) {
    using kovarn_test::addFactor;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = 3e38f;
    struct Case {
        const char* name;
        std::vector<float> unary0, pair, unary1;
        const char* text;
    };
    const Case cases[] = {
        {"nan", {0, 0}, {0, 0, nan, 0}, {0, 0}, ": factor 1 has the value nan at labels (0, 1)"},
        {"infinity", {inf, 0}, {0, 0, 0, 0}, {0, 0}, ": factor 0 has the value inf at labels (0)"},
        {"minus infinity",
         {0, 0},
         {0, -inf, 0, 0},
         {0, 0},
         ": factor 1 has the value -inf at labels (1, 0)"},
        {"unsummable",
         {big, 0},
         {0, -big, 0, 0},
         {0, big},
         ": the largest absolute factor values sum to 9e+38, more than the value type holds"},
        {"unsummable, then nan",
         {big, 0},
         {0, -big, 0, 0},
         {nan, 0},
         ": the largest absolute factor values sum to inf, more than the value type holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model gm = kovarn_test::makeModel({2, 2});
        addFactor(gm, {0}, c.unary0);
        addFactor(gm, {0, 1}, c.pair);
        addFactor(gm, {1}, c.unary1);
        std::string what = "no error";
        try {
            TypeParam optimiser(gm);
        } catch (const kovarn::RuntimeError& e) {
            what = e.what();
        }
        const Model accepted = kovarn_test::makeModel({2, 2});
        const TypeParam plain(accepted);
        EXPECT_EQ(what, "Kovarn error: " + plain.name() + c.text);
    }
}

} // namespace
