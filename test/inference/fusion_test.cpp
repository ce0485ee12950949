// Fusion against enumeration: a fusion never costs more than its first labelling, takes each
// label from one of the two, is the best combination when the choice is submodular; Fusion never
// ends above ICM from the same start (its agreement with enumeration is in the optimisers'
// conformance suite); wrong labellings are refused.
#include "kovarn/inference/fusion.hpp"

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/inference/icm.hpp"
#include "random_models.hpp"

namespace {

using kovarn_test::Model;

std::vector<std::size_t> randomLabelling(const Model& gm, std::mt19937& rng) {
    std::vector<std::size_t> x(gm.numberOfVariables());
    for (std::size_t v = 0; v < x.size(); ++v) {
        x[v] = rng() % gm.numberOfLabels(v);
    }
    return x;
}

// The smallest energy over the labellings taking a's or b's label at every variable.
float bestCombination(const Model& gm, const std::vector<std::size_t>& a,
                      const std::vector<std::size_t>& b) {
    float best = gm.evaluate(a);
    std::vector<std::size_t> x(a.size());
    for (std::size_t k = 0; k < (std::size_t(1) << a.size()); ++k) {
        for (std::size_t v = 0; v < a.size(); ++v) {
            x[v] = (k >> v) & 1 ? b[v] : a[v];
        }
        best = std::min(best, gm.evaluate(x));
    }
    return best;
}

TEST(Fuse, NeverCostsMoreThanItsFirstLabelling) {
    std::mt19937 rng(3);
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        for (int trial = 0; trial < 4; ++trial) {
            const std::vector<std::size_t> a = randomLabelling(gm, rng);
            const std::vector<std::size_t> b = randomLabelling(gm, rng);
            const std::vector<std::size_t> x = kovarn::fuse(gm, a, b);
            ASSERT_EQ(x.size(), a.size());
            for (std::size_t v = 0; v < x.size(); ++v) {
                EXPECT_TRUE(x[v] == a[v] || x[v] == b[v]) << v;
            }
            const float ea = gm.evaluate(a);
            EXPECT_LE(gm.evaluate(x), ea + kovarn_test::tolerance(ea));
            EXPECT_EQ(kovarn::fuse(gm, a, a), a);
        }
    }
}

// Expansion proposals on Potts and truncated-linear tables with non-negative weights are
// submodular choices: the fusion is the best of all combinations.
TEST(Fuse, FindsTheBestCombinationOfAnExpansion) {
    std::mt19937 rng(4);
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        if (c.tables == kovarn_test::Tables::RANDOM || c.labels.size() != 1 || c.variables > 12) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        for (std::size_t alpha = 0; alpha < c.labels[0]; ++alpha) {
            const std::vector<std::size_t> a = randomLabelling(gm, rng);
            const std::vector<std::size_t> b(a.size(), alpha);
            const float best = bestCombination(gm, a, b);
            EXPECT_NEAR(gm.evaluate(kovarn::fuse(gm, a, b)), best, kovarn_test::tolerance(best));
        }
    }
}

TEST(Fuse, RefusesLabellingsThatDoNotFitTheModel) {
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[0]);
    const std::vector<std::size_t> good(gm.numberOfVariables(), 0);
    std::vector<std::size_t> high = good;
    high[2] = 3;
    const std::vector<std::size_t> shortLabelling(2, 0);
    EXPECT_THROW(kovarn::fuse(gm, good, high), kovarn::RuntimeError);
    EXPECT_THROW(kovarn::fuse(gm, shortLabelling, good), kovarn::RuntimeError);
    try {
        kovarn::fuse(gm, good, high);
    } catch (const kovarn::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("variable 2 the label 3"), std::string::npos)
            << e.what();
    }
}

TEST(Fusion, NeverEndsAboveICMFromTheSameStart) {
    std::mt19937 rng(5);
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        for (const bool seeded : {false, true}) {
            const std::vector<std::size_t> start = randomLabelling(gm, rng);
            kovarn::ICM<Model> icm(gm);
            icm.setStartingPoint(start.begin());
            icm.infer();
            kovarn::Fusion<Model>::Parameter parameter;
            parameter.trwsIterations_ = 0;
            if (seeded) {
                parameter.seed_ = c.seed;
            }
            kovarn::Fusion<Model> fusion(gm, parameter);
            EXPECT_EQ(fusion.name(), "Fusion");
            fusion.setStartingPoint(start.begin());
            fusion.infer();
            EXPECT_LE(fusion.value(), icm.value() + kovarn_test::tolerance(icm.value()));
        }
    }
}

} // namespace
