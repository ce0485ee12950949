// TimingVisitor: records every step, prints its progress line and stops an algorithm on a time
// or gap limit; a visitor returning void never stops one.
#include "kovarn/inference/visitors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/trws.hpp"
#include "random_models.hpp"

namespace {

using kovarn_test::Model;

// With a print interval of 0, a time limit of 0 seconds and a gap limit of -1, only the time limit
// can end the run. Any elapsed time reaches 0 seconds, so the first visit must already stop the
// algorithm.
template<class INF>
void expectOneStepOnZeroTimeLimit(const Model& gm) {
    INF inf(gm);
    kovarn::TimingVisitor<INF> visitor(0, 0.0, -1.0);
    inf.infer(visitor);
    EXPECT_EQ(visitor.steps(), std::vector<std::size_t>{1});
    EXPECT_EQ(visitor.stopReason(), kovarn::TimingVisitor<INF>::TIME_LIMIT);
    // An ASSERT, since the next lines index element 0, which an empty record does not have.
    ASSERT_EQ(visitor.values().size(), 1u);
    // Exact equality holds because the algorithm makes no further step after the stop, so what it
    // reports at the end is what the visitor recorded.
    EXPECT_EQ(visitor.values()[0], inf.value());
    EXPECT_EQ(visitor.bounds()[0], inf.bound());
    EXPECT_GE(visitor.seconds()[0], 0.0);
}

TEST(TimingVisitor, ZeroTimeLimitStopsAfterOneStep) {
    // A loopy model on which none of the three stops by itself after one step.
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[8]);
    expectOneStepOnZeroTimeLimit<kovarn::ICM<Model>>(gm);
    expectOneStepOnZeroTimeLimit<kovarn::BeliefPropagation<Model>>(gm);
    expectOneStepOnZeroTimeLimit<kovarn::TRWS<Model>>(gm);
}

TEST(TimingVisitor, GapLimitStopsTrwsOnATreeOnceSolved) {
    typedef kovarn::TRWS<Model> Trws;
    for (const kovarn_test::ModelCase& c : kovarn_test::pairwiseCases()) {
        if (!c.tree) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildModel(c);
        Trws::Parameter parameter;
        parameter.absoluteGap_ = -1.0; // only the visitor stops it
        // Must stay well above the steps any tree needs, so that n below this number proves a stop
        // by the gap and not by running out of iterations.
        parameter.maxIterations_ = 200;
        Trws trws(gm, parameter);
        const double limit = 1e-6;
        kovarn::TimingVisitor<Trws> visitor(0, std::numeric_limits<double>::infinity(), limit);
        trws.infer(visitor);
        ASSERT_EQ(visitor.stopReason(), kovarn::TimingVisitor<Trws>::GAP);
        const std::size_t n = visitor.steps().size();
        ASSERT_LT(n, parameter.maxIterations_);
        // The stop came at the first step whose gap is within the limit, the optimum found.
        for (std::size_t i = 0; i < n; ++i) {
            const double value = visitor.values()[i];
            // The gap is relative to the value, but the divisor is at least 1, so an optimum near
            // zero does not blow it up: value 0.5 and bound 0.4 give 0.1 / 1 = 0.1.
            const double gap = (value - visitor.bounds()[i]) / std::max(std::fabs(value), 1.0);
            // Checks both directions: steps before the last must still be above the limit, and the
            // last must be within it. A stop that came one step late would fail here too.
            EXPECT_EQ(gap <= limit, i + 1 == n) << "step " << i + 1;
        }
        const float optimum = kovarn_test::optimum(gm);
        EXPECT_NEAR(visitor.values().back(), optimum, kovarn_test::tolerance(optimum));
        EXPECT_NEAR(visitor.bounds().back(), optimum, kovarn_test::tolerance(optimum));
    }
}

// Counts the steps; returns nothing, so it never stops an algorithm.
struct CountingVisitor {
    template<class INF>
    void begin(const INF&) {}
    template<class INF>
    void operator()(const INF&) {
        ++steps;
    }
    template<class INF>
    void end(const INF&) {}
    std::size_t steps = 0;
};

TEST(TimingVisitor, VoidVisitorChangesNothing) {
    const Model gm = kovarn_test::buildModel(kovarn_test::pairwiseCases()[6]);
    typedef kovarn::TRWS<Model> Trws;
    Trws::Parameter parameter;
    parameter.maxIterations_ = 7;
    // A negative gap limit keeps the solver's own gap rule from firing, so both runs are to make
    // all 7 iterations.
    parameter.absoluteGap_ = -1.0;
    Trws plain(gm, parameter);
    Trws visited(gm, parameter);
    CountingVisitor visitor;
    plain.infer();
    visited.infer(visitor);
    EXPECT_EQ(visitor.steps, 7u);
    // Compared without a tolerance: both solvers do the same arithmetic in the same order, so a
    // visitor that only watches cannot change a single bit.
    EXPECT_EQ(plain.value(), visited.value());
    EXPECT_EQ(plain.bound(), visited.bound());
}

// An algorithm reporting fixed numbers, to check the printed line.
struct FixedInference {
    // The type, value() and bound() are all that TimingVisitor needs here from an algorithm, so no
    // solver has to run.
    typedef float ValueType;
    float value() const { return value_; }
    float bound() const { return bound_; }
    float value_;
    float bound_;
};

TEST(TimingVisitor, PrintsEveryNthStep) {
    std::ostringstream out;
    kovarn::TimingVisitor<FixedInference> visitor(2, std::numeric_limits<double>::infinity(), -1.0,
                                                  out);
    // The expected gap is (1834.25 - 1790) / 1834.25 = 0.02412, printed as 2.41%.
    FixedInference inf{1834.25f, 1790.0f};
    visitor.begin(inf);
    EXPECT_TRUE(visitor(inf));
    EXPECT_TRUE(visitor(inf));
    // Set before step 3 and seen in the line of step 4. A bound of -infinity gives no finite gap,
    // so that line must leave the gap out.
    inf.bound_ = -std::numeric_limits<float>::infinity();
    // The form with two extra numbers counts as a step like the plain one.
    EXPECT_TRUE(visitor(inf, 0.0f, 0.0f));
    EXPECT_TRUE(visitor(inf));
    visitor.end(inf);
    std::istringstream lines(out.str());
    std::string first;
    std::string second;
    std::string rest;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, rest);
    // Finding the text at position 0 tests for a prefix. The elapsed time behind it differs
    // between runs, so only its closing unit is checked.
    EXPECT_EQ(first.rfind("step 2  value 1834.25  bound 1790.00  gap 2.41%  ", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 2), " s");
    EXPECT_EQ(second.rfind("step 4  value 1834.25  bound -inf  ", 0), 0u) << second;
    EXPECT_EQ(second.find("gap"), std::string::npos) << second;
    // The third read finds nothing, so steps 1 and 3, begin and end printed no line.
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(visitor.steps(), (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(visitor.stopReason(), kovarn::TimingVisitor<FixedInference>::NONE);
}

} // namespace
