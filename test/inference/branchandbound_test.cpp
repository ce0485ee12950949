// BranchAndBound: the optimum of enumeration on models of every shape and order, infeasibility
// proven only where no labelling avoids the hard entries, and an anytime result whose bound
// never passes the optimum when the search is cut short.
#include "kovarn/inference/branchandbound.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "higher_order_models.hpp"
#include "random_models.hpp"
#include "search_testing.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::BranchAndBound<Model> Search;

const double kInf = std::numeric_limits<double>::infinity();

Search::Parameter withHardCost(double hardCost) {
    Search::Parameter parameter;
    parameter.hardCost_ = hardCost;
    return parameter;
}

// A closed search whose energy and bound are the enumerated optimum.
void expectProvenOptimum(const Model& gm, double hardCost, double optimum) {
    Search search(gm, withHardCost(hardCost));
    search.infer();
    EXPECT_TRUE(search.closed());
    if (optimum == kInf) {
        EXPECT_EQ(search.bestEnergy(), kInf);
        EXPECT_EQ(search.bound(), std::numeric_limits<float>::infinity());
        return;
    }
    const double tolerance = 1e-5 * std::fmax(1.0, std::fabs(optimum));
    EXPECT_NEAR(search.bestEnergy(), optimum, tolerance);
    EXPECT_NEAR(search.bound(), optimum, tolerance);
    EXPECT_NEAR(search.value(), optimum, tolerance);
}

TEST(BranchAndBound, EqualsEnumerationOnModelsOfAnyOrder) {
    for (const kovarn_test::ScopedCase& c : kovarn_test::scopedCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildScoped(c);
        expectProvenOptimum(gm, kovarn_test::kHard, kovarn_test::feasibleOptimum(gm));
        expectProvenOptimum(gm, kInf, kovarn_test::optimum(gm));
    }
    for (const kovarn_test::ModelCase& c : kovarn_test::higherOrderCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        expectProvenOptimum(gm, kInf, kovarn_test::optimum(gm));
    }
}

TEST(BranchAndBound, EqualsEnumerationOnPairwiseModels) {
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        // The larger grids add enumeration time, not shapes.
        if (kovarn_test::labellings(gm) <= 5000.0) {
            expectProvenOptimum(gm, kInf, kovarn_test::optimum(gm));
        }
    }
}

TEST(BranchAndBound, ProvesInfeasibilityThatNoLabelShowsAlone) {
    for (const bool odd : {true, false}) {
        SCOPED_TRACE(odd);
        const Model gm = kovarn_test::equalityCycle(odd);
        expectProvenOptimum(gm, kovarn_test::kHard, kovarn_test::feasibleOptimum(gm));
    }
}

TEST(BranchAndBound, CutShortItKeepsASoundBound) {
    const Model gm = kovarn_test::buildScoped(kovarn_test::scopedCases()[4]);
    kovarn_test::expectSoundWhenCutShort<Search>(gm, withHardCost(kovarn_test::kHard));
}

TEST(BranchAndBound, StartsFromAGivenLabelling) {
    const Model gm = kovarn_test::buildScoped(kovarn_test::scopedCases()[7]);
    kovarn_test::expectStartKept<Search>(gm, withHardCost(kovarn_test::kHard));
}

TEST(BranchAndBound, FrustratedModelsNeedTheSearch) {
    // Random tables on a 4 x 3 grid with diagonals: the relaxation is not tight, the search is.
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        kovarn_test::ModelCase c{"frustrated",
                                 12,
                                 kovarn_test::gridEdges(4, 3, true),
                                 {2},
                                 kovarn_test::Tables::RANDOM,
                                 false,
                                 {},
                                 seed};
        const Model gm = kovarn_test::buildModel(c);
        expectProvenOptimum(gm, kInf, kovarn_test::optimum(gm));
    }
}

} // namespace
