// BeliefPropagation particulars: on trees its beliefs are the exact min-marginals, under both
// schedules and with damping; its stopping rule; the parameters and values it refuses.
#include "kovarn/inference/beliefpropagation.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random_models.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::BeliefPropagation<Model> Bp;

// min over all labellings with x_v = l of the energy, minus the optimum, by enumeration.
std::vector<std::vector<double>> minMarginals(const Model& gm) {
    // One evaluate call is made per labelling, so the cost is the product of the label counts and
    // only small models are practical.
    const std::size_t n = gm.numberOfVariables();
    std::vector<std::vector<double>> m(n);
    for (std::size_t v = 0; v < n; ++v) {
        m[v].assign(gm.numberOfLabels(v), std::numeric_limits<double>::infinity());
    }
    std::vector<std::size_t> x(n, 0);
    double best = std::numeric_limits<double>::infinity();
    // The labelling is evaluated before it is advanced, so the all-zero one counts too, and a
    // model without variables is evaluated once and then left.
    for (;;) {
        const double e = gm.evaluate(x);
        best = std::min(best, e);
        for (std::size_t v = 0; v < n; ++v) {
            m[v][x[v]] = std::min(m[v][x[v]], e);
        }
        std::size_t i = 0;
        // An odometer with variable 0 fastest: a digit that reaches its label count returns to 0
        // and carries into the next. With label counts 2 and 3 the order is (0,0), (1,0), (0,1),
        // (1,1), (0,2), (1,2); the next carry runs past the last digit, i equals n, and the loop
        // ends.
        while (i < n && ++x[i] == gm.numberOfLabels(i)) {
            x[i++] = 0;
        }
        if (i == n) {
            break;
        }
    }
    // best is final only after the whole enumeration. The optimal labelling has some label at
    // every variable, so with a finite optimum the smallest entry of each row becomes 0.
    for (std::vector<double>& row : m) {
        for (double& value : row) {
            value -= best;
        }
    }
    return m;
}

TEST(BeliefPropagation, BeliefsAreMinMarginalsOnTrees) {
    std::vector<kovarn_test::ModelCase> trees;
    for (const auto& cases : {kovarn_test::pairwiseCases(), kovarn_test::higherOrderCases()}) {
        for (const kovarn_test::ModelCase& c : cases) {
            if (c.tree) {
                trees.push_back(c);
            }
        }
    }
    // Damping mixes old messages into new ones and slows their approach to the fixed point; the
    // damped entry has twice the iteration limit of the others.
    const Bp::Parameter parameters[] = {Bp::Parameter(200, 0.0, 1e-9, Bp::PARALLEL),
                                        Bp::Parameter(200, 0.0, 1e-9, Bp::SEQUENTIAL),
                                        Bp::Parameter(400, 0.5, 1e-9, Bp::PARALLEL)};
    for (const kovarn_test::ModelCase& c : trees) {
        const Model gm = kovarn_test::buildModel(c);
        const std::vector<std::vector<double>> expected = minMarginals(gm);
        for (const Bp::Parameter& parameter : parameters) {
            SCOPED_TRACE(::testing::Message() << c.name << " schedule " << parameter.schedule_
                                              << " damping " << parameter.damping_);
            Bp bp(gm, parameter);
            bp.infer();
            // The interface's slot answers the same belief as a factor over the variable.
            const kovarn::Inference<Model, kovarn::Minimizer>& base = bp;
            // One factor serves all variables, so each call must replace the index, label count
            // and values left by the one before.
            Bp::IndependentFactorType factor;
            for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
                std::vector<float> belief;
                ASSERT_EQ(bp.marginal(v, belief), kovarn::NORMAL);
                ASSERT_EQ(belief.size(), expected[v].size());
                for (std::size_t l = 0; l < belief.size(); ++l) {
                    EXPECT_NEAR(belief[l], expected[v][l], 1e-4) << "variable " << v;
                }
                ASSERT_EQ(base.marginal(v, factor), kovarn::NORMAL);
                ASSERT_EQ(factor.numberOfVariables(), 1u);
                EXPECT_EQ(factor.variableIndex(0), v);
                EXPECT_EQ(factor.numberOfLabels(0), gm.numberOfLabels(v));
                // Both calls read the same finished run, so their values must agree exactly,
                // without the tolerance used against the enumeration.
                EXPECT_EQ(factor.values(), belief);
            }
        }
    }
}

TEST(BeliefPropagation, MarginalRefusesAVariableOutsideTheModel) {
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[0]);
    Bp bp(gm);
    bp.infer();
    const kovarn::Inference<Model, kovarn::Minimizer>& base = bp;
    Bp::IndependentFactorType factor;
    ASSERT_EQ(base.marginal(0, factor), kovarn::NORMAL);
    const std::vector<float> before = factor.values();
    // The variable count is the first index past the end. The refused call must leave the factor
    // as the earlier successful call filled it, which the two checks below confirm.
    EXPECT_THROW(base.marginal(gm.numberOfVariables(), factor), std::runtime_error);
    EXPECT_EQ(factor.variableIndex(0), 0u);
    EXPECT_EQ(factor.values(), before);
}

TEST(BeliefPropagation, StopsOnceMessagesSettle) {
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[0]);
    // Min-sum messages on a chain of 7 settle after a few sweeps, well before 100.
    Bp bp(gm, Bp::Parameter(100, 0.0, 1e-9));
    kovarn::TimingVisitor<Bp> visitor(0, std::numeric_limits<double>::infinity(), -1.0);
    bp.infer(visitor);
    // Fewer than 20 steps shows that the tolerance ended the run and not the limit of 100.
    EXPECT_LT(visitor.steps().size(), 20u);
    EXPECT_GT(visitor.steps().size(), 1u);
    // A tolerance nothing stays below stops after one iteration.
    Bp once(gm, Bp::Parameter(100, 0.0, std::numeric_limits<double>::infinity()));
    kovarn::TimingVisitor<Bp> single(0, std::numeric_limits<double>::infinity(), -1.0);
    once.infer(single);
    EXPECT_EQ(single.steps().size(), 1u);
}

TEST(BeliefPropagation, RefusesBadDampingAndValues) {
    using kovarn_test::addFactor;
    using kovarn_test::makeModel;
    const Model plain = makeModel({2, 2});
    // The range is half open, so 1.0 itself is refused. NaN compares false with everything, so a
    // check for damping below 0 or at least 1 would let it pass.
    for (const double damping : {-0.1, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(damping);
        try {
            Bp bp(plain, Bp::Parameter(10, damping));
            ADD_FAILURE() << "no error";
        } catch (const kovarn::RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Kovarn error: BeliefPropagation: damping_ must lie in [0, 1)");
        }
    }
    Model gm = makeModel({2, 2, 2});
    // The first variable runs fastest, so entry 6 = 0 + 2 * 1 + 4 * 1 belongs to labels (0, 1, 1),
    // the ones the message must name.
    addFactor(gm, {0, 1, 2}, {0, 0, 0, 0, 0, 0, std::numeric_limits<float>::infinity(), 0});
    try {
        Bp bp(gm);
        ADD_FAILURE() << "no error";
    } catch (const kovarn::RuntimeError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Kovarn error: BeliefPropagation: factor 0 has the value inf at labels (0, 1, 1)");
    }
}

} // namespace
