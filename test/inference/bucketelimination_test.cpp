// BucketElimination: the optimum of enumeration on models of every shape and order, with whole
// buckets (exact elimination) and with every bucket split into mini-buckets (a bound the search
// must close); infeasibility proven only where no labelling avoids the hard entries; a cut-short
// run keeps a sound bound.
#include "kovarn/inference/bucketelimination.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "higher_order_models.hpp"
#include "random_models.hpp"
#include "search_testing.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::BucketElimination<Model> Buckets;

const double kInf = std::numeric_limits<double>::infinity();

// Whole buckets, or (split) no work allowed: every function its own mini-bucket.
Buckets::Parameter parameter(double hardCost, bool split) {
    Buckets::Parameter p;
    p.hardCost_ = hardCost;
    if (split) {
        p.work_ = 0.0;
    }
    return p;
}

// A closed run whose energy and bound are the enumerated optimum, and whose mini-bucket bound
// is below it (equal to it when no bucket is split).
void expectProvenOptimum(const Model& gm, double hardCost, double optimum) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "mini-buckets" : "whole buckets");
        Buckets buckets(gm, parameter(hardCost, split));
        EXPECT_EQ(buckets.exact(), !split || buckets.plan().exact);
        buckets.infer();
        EXPECT_TRUE(buckets.closed());
        if (optimum == kInf) {
            EXPECT_EQ(buckets.bestEnergy(), kInf);
            EXPECT_EQ(buckets.bound(), std::numeric_limits<float>::infinity());
            continue;
        }
        const double tolerance = 1e-5 * std::fmax(1.0, std::fabs(optimum));
        EXPECT_NEAR(buckets.bestEnergy(), optimum, tolerance);
        EXPECT_NEAR(buckets.bound(), optimum, tolerance);
        EXPECT_NEAR(buckets.value(), optimum, tolerance);
        EXPECT_LE(buckets.rootBound(), optimum + tolerance);
        if (buckets.exact()) {
            EXPECT_NEAR(buckets.rootBound(), optimum, tolerance);
        }
    }
}

TEST(BucketElimination, EqualsEnumerationOnModelsOfAnyOrder) {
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
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        if (kovarn_test::labellings(gm) <= 5000.0) {
            expectProvenOptimum(gm, kInf, kovarn_test::optimum(gm));
        }
    }
}

TEST(BucketElimination, SplitsBucketsOnlyBeyondTheBudget) {
    // A binary 4 x 3 grid with diagonals: the joint tables of its buckets hold up to 2^5 entries.
    kovarn_test::ModelCase c{
        "grid", 12, kovarn_test::gridEdges(4, 3, true), {2}, kovarn_test::Tables::RANDOM, false,
        {},     7};
    const Model gm = kovarn_test::buildModel(c);
    Buckets whole(gm);
    EXPECT_TRUE(whole.exact());
    EXPECT_GE(whole.plan().largestJoint, 16.0);
    Buckets split(gm, parameter(kInf, true));
    EXPECT_FALSE(split.exact());
    EXPECT_LE(split.plan().largestJoint, whole.plan().largestJoint);
    // A budget between the two takes a cap in between, and still proves the optimum.
    Buckets::Parameter middle;
    middle.work_ = 0.5 * whole.plan().work;
    Buckets between(gm, middle);
    EXPECT_LE(between.plan().work, middle.work_);
    between.infer();
    EXPECT_TRUE(between.closed());
    EXPECT_NEAR(between.bestEnergy(), kovarn_test::optimum(gm), 1e-4);
}

TEST(BucketElimination, ProvesInfeasibilityThatNoLabelShowsAlone) {
    for (const bool odd : {true, false}) {
        SCOPED_TRACE(odd);
        const Model gm = kovarn_test::equalityCycle(odd);
        expectProvenOptimum(gm, kovarn_test::kHard, kovarn_test::feasibleOptimum(gm));
    }
}

TEST(BucketElimination, CutShortItKeepsASoundBound) {
    const Model gm = kovarn_test::buildScoped(kovarn_test::scopedCases()[7]);
    kovarn_test::expectSoundWhenCutShort<Buckets>(gm, parameter(kovarn_test::kHard, true));
}

TEST(BucketElimination, StartsFromAGivenLabelling) {
    const Model gm = kovarn_test::buildScoped(kovarn_test::scopedCases()[4]);
    kovarn_test::expectStartKept<Buckets>(gm, parameter(kovarn_test::kHard, true));
}

} // namespace
