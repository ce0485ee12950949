// Partial optimality by the binary encoding, against enumeration on binary and multi-label
// models of every shape: the ranges hold an optimum (jointly), the bound is below it, convex
// tables are solved outright, binary models get QPBO's labels, and enumeration within the ranges
// finds the optimum.
#include "kovarn/inference/partialoptimality.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/inference/qpbo.hpp"
#include "random_models.hpp"

namespace {

using kovarn_test::Model;

// Checks one result against the enumerated optimum, which the caller passes in so that several
// results of one model can share it. The ranges are validated first because everything after them
// indexes labels by them. An ASSERT that fails here returns from this helper only, and the calling
// test goes on.
void expectSound(const Model& gm, const kovarn::PartialOptimality& p, const float optimum) {
    const float tol = kovarn_test::tolerance(optimum);
    ASSERT_EQ(p.lowest.size(), gm.numberOfVariables());
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        ASSERT_LE(p.lowest[v], p.highest[v]);
        // The upper end is inclusive, so a variable of 3 labels has highest at most 2. That lowest
        // is not above highest also matters to optimumWithin, which carries to the next variable
        // only when a label equals highest.
        ASSERT_LT(p.highest[v], gm.numberOfLabels(v));
    }
    double all = 1.0;
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        all *= static_cast<double>(gm.numberOfLabels(v));
    }
    // Ranges that rule nothing out hold the optimum trivially.
    if (p.labellings() < all) {
        // Comparing minimum energies tests the ranges jointly. If the optima were (0, 1) and (1,
        // 0), ranges fixing both variables to 0 would each agree with some optimum, yet fail here.
        EXPECT_NEAR(kovarn_test::optimumWithin(gm, p.lowest, p.highest), optimum, tol);
    }
    EXPECT_LE(p.bound, optimum + tol);
    // The limit lies above the labellings of the models used here (at most 8192), so an empty
    // answer is a failure and not a cut-off.
    const auto x = kovarn::enumerateWithin(gm, p, 1e6);
    ASSERT_TRUE(x.has_value());
    // Energies are compared and not labels, since tied optima may differ in their labels.
    EXPECT_NEAR(gm.evaluate(*x), optimum, tol);
}

// The pairwise cases of at most 8192 labellings, small multi-label grids, and the binary cases,
// as builders (a model holding factors must not be moved).
std::vector<std::function<Model()>> models() {
    std::vector<kovarn_test::ModelCase> cases = kovarn_test::pairwiseCases();
    const auto grid = kovarn_test::gridEdges(3, 2, true);
    cases.push_back({"grid_potts", 6, grid, {3}, kovarn_test::Tables::POTTS, false, {}, 31});
    cases.push_back({"grid_random", 6, grid, {3}, kovarn_test::Tables::RANDOM, false, {}, 32});
    cases.push_back(
        {"grid_truncated", 6, grid, {4}, kovarn_test::Tables::TRUNCATED, false, {}, 33});
    std::vector<std::function<Model()>> out;
    for (const kovarn_test::ModelCase& c : cases) {
        // Counted from the cycled label counts before anything is built: 2, 3, 4 over 8 variables
        // give 3456 and stay, while 3 labels on 9 variables give 19683 and are dropped.
        double labellings = 1.0;
        for (std::size_t v = 0; v < c.variables; ++v) {
            labellings *= static_cast<double>(c.labels[v % c.labels.size()]);
        }
        if (labellings <= 8192.0) {
            // The case is captured by value because the builders outlive the local vector it comes
            // from.
            out.push_back([c] { return kovarn_test::buildModel(c); });
        }
    }
    for (const kovarn_test::BinaryCase& c : kovarn_test::binaryCases()) {
        out.push_back([c] { return kovarn_test::buildBinaryModel(c); });
    }
    return out;
}

TEST(PartialOptimality, RangesHoldAnOptimumOnEveryShape) {
    std::size_t proven = 0;
    for (const std::function<Model()>& build : models()) {
        const Model gm = build();
        SCOPED_TRACE(gm.numberOfFactors());
        const float optimum = kovarn_test::optimum(gm);
        const kovarn::PartialOptimality plain = kovarn::partialOptimality(gm);
        expectSound(gm, plain, optimum);
        const kovarn::PartialOptimality probed = kovarn::partialOptimality(gm, true);
        expectSound(gm, probed, optimum);
        EXPECT_LE(probed.labellings(), plain.labellings());
        proven += plain.numberProven();
    }
    // Full ranges pass expectSound trivially, so at least one proven variable is needed for the
    // loop to have tested anything.
    EXPECT_GT(proven, 0u);
}

TEST(PartialOptimality, BinaryModelsGetTheLabelsOfQPBO) {
    for (const kovarn_test::BinaryCase& c : kovarn_test::binaryCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildBinaryModel(c);
        kovarn::QPBO<Model> q(gm);
        q.infer();
        const std::vector<std::optional<std::size_t>> labels = q.partialLabeling();
        const kovarn::PartialOptimality p = kovarn::partialOptimality(gm);
        for (std::size_t v = 0; v < labels.size(); ++v) {
            // Comparing the two flags checks both directions: neither method may prove a variable
            // that the other leaves open.
            EXPECT_EQ(p.isProven(v), labels[v].has_value()) << v;
            if (labels[v]) {
                EXPECT_EQ(p.lowest[v], *labels[v]) << v;
            }
        }
        EXPECT_NEAR(p.bound, q.bound(), 1e-4);
    }
}

// Convex pairwise tables (w * |a - b|, w >= 0) make the encoding submodular: every variable is
// proven, and the bound is the optimum.
TEST(PartialOptimality, ProvesEveryVariableOfConvexModels) {
    for (const auto& edges : {kovarn_test::chainEdges(6), kovarn_test::gridEdges(3, 2, true)}) {
        // Relies on the edge order of both builders: the last edge ends at the highest variable,
        // (4, 5) in each, so n is 6.
        const std::size_t n = edges.back().second + 1;
        Model gm = kovarn_test::makeModel(std::vector<std::size_t>(n, 4));
        for (std::size_t v = 0; v < n; ++v) {
            // Label 2 is cheapest for each variable, tied with label 0 only at v = 0, where the
            // edges break the tie. The optimum is thus unique, all labels 2 with energy -0.25 * (0
            // + 1 + 2 + 3 + 4 + 5) = -3.75, and every variable can be proven.
            kovarn_test::addFactor(gm, {v}, {0.5f * (v % 3), 1.0f, -0.25f * v, 0.75f});
        }
        for (const auto& [u, v] : edges) {
            std::vector<float> t(16);
            for (std::size_t b = 0; b < 4; ++b) {
                for (std::size_t a = 0; a < 4; ++a) {
                    t[a + 4 * b] = 0.5f * static_cast<float>(a > b ? a - b : b - a);
                }
            }
            kovarn_test::addFactor(gm, {u, v}, t);
        }
        const kovarn::PartialOptimality p = kovarn::partialOptimality(gm);
        EXPECT_EQ(p.numberProven(), n);
        EXPECT_EQ(p.labellings(), 1.0);
        const float optimum = kovarn_test::optimum(gm);
        EXPECT_NEAR(p.bound, optimum, kovarn_test::tolerance(optimum));
        expectSound(gm, p, optimum);
    }
}

TEST(PartialOptimality, EnumerationAnswersNothingBeyondItsLimit) {
    // Index 5 is the cycle of 6 variables with 4 labels. The highest label 3 and the count 4^6 =
    // 4096 below depend on it, so reordering the cases breaks this test.
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[5]);
    kovarn::PartialOptimality nothing;
    nothing.lowest.assign(gm.numberOfVariables(), 0);
    nothing.highest.assign(gm.numberOfVariables(), 3);
    EXPECT_EQ(nothing.labellings(), 4096.0);
    // The limit is inclusive: 4096 labellings are refused at 4095 and enumerated at 4096.
    EXPECT_FALSE(kovarn::enumerateWithin(gm, nothing, 4095.0).has_value());
    const auto x = kovarn::enumerateWithin(gm, nothing, 4096.0);
    ASSERT_TRUE(x.has_value());
    const float optimum = kovarn_test::optimum(gm);
    EXPECT_NEAR(gm.evaluate(*x), optimum, kovarn_test::tolerance(optimum));
}

} // namespace
