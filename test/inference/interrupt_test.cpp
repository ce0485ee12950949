// An interrupt cuts the long steps of ICM and BP: a sweep over a huge label count or a message
// iteration ends once it fires, and an exception from its check leaves through infer.
#include "kovarn/utilities/interrupt.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/visitors.hpp"
#include "random_models.hpp"

namespace {

using kovarn::Interrupt;
using kovarn_test::addFactor;
using kovarn_test::Model;
typedef kovarn::ICM<Model> Icm;
typedef kovarn::BeliefPropagation<Model> Bp;

Interrupt firedInterrupt() {
    Interrupt interrupt;
    interrupt.setDeadline(Interrupt::Clock::now());
    EXPECT_TRUE(interrupt.test());
    return interrupt;
}

// One variable whose best label is its last: a sweep that is cut does not reach it.
TEST(Interrupt, CutsAnIcmSweep) {
    const std::size_t labels = 10000;
    Model gm = kovarn_test::makeModel({labels});
    std::vector<float> unary(labels);
    for (std::size_t l = 0; l < labels; ++l) {
        unary[l] = static_cast<float>(labels - l);
    }
    addFactor(gm, {0}, unary);
    std::vector<std::size_t> x;

    Interrupt never;
    Icm::Parameter whole(2);
    whole.interrupt_ = &never;
    Icm full(gm, whole);
    full.infer();
    full.arg(x);
    EXPECT_EQ(x[0], labels - 1);
    EXPECT_FALSE(never.fired());

    Interrupt fired = firedInterrupt();
    Icm::Parameter cut(5);
    cut.interrupt_ = &fired;
    Icm icm(gm, cut);
    icm.infer();
    icm.arg(x);
    EXPECT_EQ(x[0], 0u);
}

// A time limit holds within a sweep over 2^40 labels (which would take hours), through the
// deadline and the timing visitor that stops after the cut step.
TEST(Interrupt, TimeLimitHoldsOverTwoToTheFortyLabels) {
    const Model gm = kovarn_test::makeModel({std::size_t(1) << 40});
    const auto start = Interrupt::Clock::now();
    Interrupt interrupt;
    interrupt.setDeadline(start + std::chrono::milliseconds(100));
    Icm::Parameter parameter(1000000);
    parameter.interrupt_ = &interrupt;
    Icm icm(gm, parameter);
    // The visitor starts after the deadline was set: its own limit is a little shorter.
    kovarn::TimingVisitor<Icm> visitor(0, 0.05);
    icm.infer(visitor);
    const double seconds = std::chrono::duration<double>(Interrupt::Clock::now() - start).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(visitor.stopReason(), kovarn::TimingVisitor<Icm>::TIME_LIMIT);
    EXPECT_EQ(visitor.steps().size(), 1u);
}

// The check runs while a sweep runs; what it throws comes out of infer.
TEST(Interrupt, CheckExceptionLeavesThroughInfer) {
    const Model gm = kovarn_test::makeModel({std::size_t(1) << 40});
    Interrupt interrupt;
    std::size_t calls = 0;
    interrupt.setCheck(
        [&calls]() -> bool {
            if (++calls == 3) {
                throw std::runtime_error("interrupted");
            }
            return false;
        },
        std::chrono::milliseconds(1));
    Icm::Parameter parameter(10);
    parameter.interrupt_ = &interrupt;
    Icm icm(gm, parameter);
    EXPECT_THROW(icm.infer(), std::runtime_error);
    EXPECT_EQ(calls, 3u);
}

// x0 prefers label 1 and x1 follows it through a strong equality term; a cut iteration leaves
// the messages as they were, so no belief reaches either variable.
TEST(Interrupt, CutsABpIteration) {
    Model gm = kovarn_test::makeModel({2, 2});
    addFactor(gm, {0}, {5.0f, 0.0f});
    addFactor(gm, {0, 1}, {0.0f, 10.0f, 10.0f, 0.0f});
    std::vector<std::size_t> x;
    for (const Bp::Schedule schedule : {Bp::PARALLEL, Bp::SEQUENTIAL}) {
        SCOPED_TRACE(schedule);
        Bp bp(gm, Bp::Parameter(10, 0.0, 1e-7, schedule));
        bp.infer();
        bp.arg(x);
        EXPECT_EQ(x, (std::vector<std::size_t>{1, 1}));

        Interrupt fired = firedInterrupt();
        Bp::Parameter parameter(10, 0.0, 1e-7, schedule);
        parameter.interrupt_ = &fired;
        Bp cut(gm, parameter);
        cut.infer();
        cut.arg(x);
        EXPECT_EQ(x, (std::vector<std::size_t>{0, 0}));
    }
}

} // namespace
