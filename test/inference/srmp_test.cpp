// SRMP: a bound that never decreases and never passes the optimum on models of any order, exact
// on trees; hard entries respected and infeasibility proven where a label loses every support.
#include "kovarn/inference/srmp.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "higher_order_models.hpp"
#include "random_models.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::SRMP<Model> Srmp;

const double kInf = std::numeric_limits<double>::infinity();

Srmp::Parameter withHardCost(std::size_t iterations, double hardCost) {
    Srmp::Parameter parameter(iterations, -1.0);
    parameter.hardCost_ = hardCost;
    return parameter;
}

// Runs iterations and checks every step's bound and value against the optimum.
void expectSoundRun(const Model& gm, double hardCost, double optimum, bool tree) {
    Srmp srmp(gm, withHardCost(60, hardCost));
    kovarn::TimingVisitor<Srmp> visitor(0, kInf, -1.0);
    srmp.infer(visitor);
    const double tolerance = 1e-5 * std::fmax(1.0, std::fabs(optimum));
    ASSERT_FALSE(visitor.bounds().empty());
    for (std::size_t i = 0; i < visitor.bounds().size(); ++i) {
        EXPECT_LE(visitor.bounds()[i], optimum + tolerance) << "step " << i;
        if (i > 0) {
            EXPECT_GE(visitor.bounds()[i], visitor.bounds()[i - 1]);
        }
    }
    if (optimum == kInf) {
        EXPECT_EQ(srmp.bestEnergy(), kInf);
        return;
    }
    EXPECT_GE(srmp.bestEnergy(), optimum - tolerance);
    if (tree) {
        EXPECT_NEAR(srmp.exactBound(), optimum, tolerance);
        EXPECT_NEAR(srmp.bestEnergy(), optimum, tolerance);
    }
}

TEST(SRMP, BoundBelowTheOptimumAndExactOnTreesOfAnyOrder) {
    for (const kovarn_test::ScopedCase& c : kovarn_test::scopedCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildScoped(c);
        // Hard entries forbidden, then the same model with every entry a cost.
        expectSoundRun(gm, kovarn_test::kHard, kovarn_test::feasibleOptimum(gm), c.tree);
        expectSoundRun(gm, kInf, kovarn_test::optimum(gm), c.tree && c.hardFraction == 0.0);
    }
}

TEST(SRMP, BoundBelowTheOptimumOnPairwiseModels) {
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        // The larger grids add enumeration time, not shapes.
        if (kovarn_test::labellings(gm) > 5000.0) {
            continue;
        }
        expectSoundRun(gm, kInf, kovarn_test::optimum(gm), c.tree);
    }
    for (const kovarn_test::ModelCase& c : kovarn_test::higherOrderCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        expectSoundRun(gm, kInf, kovarn_test::optimum(gm), c.tree);
    }
}

TEST(SRMP, DegenerateModels) { kovarn_test::expectOptimalOnDegenerateModels<Srmp>(true); }

TEST(SRMP, ProvesInfeasibilityWhenALabelLosesEverySupport) {
    // Label 0 of x0 is forbidden by the pair (0, 1), label 1 by the triple (0, 1, 2).
    Model gm = kovarn_test::makeModel({2, 2, 2});
    const float h = kovarn_test::kHard;
    kovarn_test::addFactor(gm, {0, 1}, {h, 0, h, 0});
    kovarn_test::addFactor(gm, {0, 1, 2}, {0, h, 0, h, 0, h, 0, h});
    ASSERT_EQ(kovarn_test::feasibleOptimum(gm), kInf);
    Srmp srmp(gm, withHardCost(10, h));
    srmp.infer();
    EXPECT_TRUE(srmp.infeasible());
    EXPECT_EQ(srmp.bound(), std::numeric_limits<float>::infinity());
    // As costs, the same model has an ordinary optimum and bound.
    Srmp soft(gm, withHardCost(10, kInf));
    soft.infer();
    EXPECT_FALSE(soft.infeasible());
    EXPECT_LE(soft.bound(), kovarn_test::optimum(gm));
}

TEST(SRMP, StartingPointAndStoppingRules) {
    const kovarn_test::ScopedCase c = kovarn_test::scopedCases()[4];
    const Model gm = kovarn_test::buildScoped(c);
    std::vector<std::size_t> best;
    const double optimum = kovarn_test::feasibleOptimum(gm, &best);
    // An optimal start closes the gap as soon as the bound reaches it; a bound that cannot
    // rise over the window stops the run.
    Srmp started(gm, Srmp::Parameter(500, 0.0));
    started.setStartingPoint(best.begin());
    EXPECT_NEAR(started.value(), optimum, 1e-5);
    kovarn::TimingVisitor<Srmp> stall(0, kInf, -1.0);
    Srmp stalling(gm, Srmp::Parameter(500, -1.0, 1e30, 3));
    stalling.infer(stall);
    EXPECT_EQ(stall.steps().size(), 4u);
    std::vector<std::size_t> wrong(gm.numberOfVariables(), 0);
    wrong[2] = 3;
    EXPECT_THROW(started.setStartingPoint(wrong.begin()), kovarn::RuntimeError);
}

TEST(SRMP, RefusesValuesThatAreNotFinite) {
    Model gm = kovarn_test::makeModel({2, 2});
    kovarn_test::addFactor(gm, {0, 1}, {0, std::numeric_limits<float>::quiet_NaN(), 0, 0});
    EXPECT_THROW(Srmp srmp(gm), kovarn::RuntimeError);
}

} // namespace
