// TRWS particulars: a bound that never decreases and never passes the optimum, its stopping
// rules, and the models it refuses.
#include "kovarn/inference/trws.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random_models.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::TRWS<Model> Trws;

// Each model runs with two node weights, and at each step the optimum must lie between bound and
// value. The tolerance covers rounding against the optimum only; the comparisons between
// neighbouring steps are exact.
TEST(TRWS, BoundRisesMonotonicallyBelowTheOptimum) {
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        const float optimum = kovarn_test::optimum(gm);
        for (const double weight : {0.0, 0.5}) {
            Trws::Parameter parameter(30, -1.0);
            parameter.nodeWeight_ = weight;
            Trws trws(gm, parameter);
            kovarn::TimingVisitor<Trws> visitor(0, std::numeric_limits<double>::infinity(), -1.0);
            trws.infer(visitor);
            // Fixes the number of steps first, so that the loop below cannot pass on an empty
            // record.
            ASSERT_EQ(visitor.bounds().size(), 30u);
            for (std::size_t i = 0; i < visitor.bounds().size(); ++i) {
                EXPECT_LE(visitor.bounds()[i], optimum + kovarn_test::tolerance(optimum));
                EXPECT_GE(visitor.values()[i], optimum - kovarn_test::tolerance(optimum));
                if (i > 0) {
                    EXPECT_GE(visitor.bounds()[i], visitor.bounds()[i - 1]);
                    // Recorded values may never rise, so each step reports the best labelling
                    // found so far, not the latest one.
                    EXPECT_LE(visitor.values()[i], visitor.values()[i - 1]);
                }
            }
        }
    }
}

// Steps made before a stopping rule fires.
std::size_t stepsUntilStop(const Model& gm, const Trws::Parameter& parameter) {
    Trws trws(gm, parameter);
    // The visitor has no limit of its own, so the number of recorded steps depends on the solver's
    // parameters alone.
    kovarn::TimingVisitor<Trws> visitor(0, std::numeric_limits<double>::infinity(), -1.0);
    trws.infer(visitor);
    return visitor.steps().size();
}

TEST(TRWS, StoppingRules) {
    // Both models are picked by position, so reordering pairwiseCases() would change what this
    // test checks.
    const Model chain = kovarn_test::buildModel(kovarn_test::pairwiseCases()[0]);
    const Model grid = kovarn_test::buildModel(kovarn_test::pairwiseCases()[8]);
    // A chain is solved in one iteration: the gap rule stops it there.
    EXPECT_EQ(stepsUntilStop(chain, Trws::Parameter(50, 0.0)), 1u);
    // The same chain without the gap rule runs through all its iterations, although it is solved
    // after the first.
    EXPECT_EQ(stepsUntilStop(chain, Trws::Parameter(50, -1.0)), 50u);
    // The first rise is from -infinity; a huge tolerance stops at the second iteration.
    EXPECT_EQ(stepsUntilStop(grid, Trws::Parameter(50, -1.0, 1e30)), 2u);
    // No iterations allowed means no visit at all, not one visit with the starting state.
    EXPECT_EQ(stepsUntilStop(grid, Trws::Parameter(0, -1.0)), 0u);
}

TEST(TRWS, RefusesWhatItCannotSolve) {
    using kovarn_test::addFactor;
    using kovarn_test::makeModel;
    // Each case builds its model inside the loop, under its own trace name, and gives the full
    // error text behind the common prefix.
    struct Case {
        const char* name;
        std::function<Model()> build;
        double nodeWeight;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"third order",
         [] {
             Model gm = makeModel({2, 2, 2});
             addFactor(gm, {0, 1, 2}, std::vector<float>(8, 0.0f));
             return gm;
         },
         0.0, "TRWS: factor 0 has order 3; only factors of order at most 2 are supported"},
        {"nan",
         [] {
             Model gm = makeModel({3, 2});
             // The first label runs fastest, so with 3 labels for variable 0 index 4 is 1 + 3 * 1,
             // the labels (1, 1) named in the message.
             addFactor(gm, {0, 1}, {0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), 0});
             return gm;
         },
         0.0, "TRWS: factor 0 has the value nan at labels (1, 1)"},
        {"node weight", [] { return makeModel({2}); }, 1.5, "TRWS: nodeWeight_ must lie in [0, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model gm = c.build();
        Trws::Parameter parameter;
        parameter.nodeWeight_ = c.nodeWeight;
        try {
            // The constructor itself has to throw; infer is never reached.
            Trws trws(gm, parameter);
            ADD_FAILURE() << "no error";
        } catch (const kovarn::RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Kovarn error: ") + c.text);
        }
    }
}

} // namespace
