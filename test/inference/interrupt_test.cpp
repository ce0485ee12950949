// An interrupt cuts the long steps of the optimisers: a sweep over a huge label count, a sweep of
// moves, a message iteration ends once it fires, and an exception from its check leaves through
// infer. A cut step claims nothing it did not finish.
#include "kovarn/utilities/interrupt.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/external/alphabetaswap.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"
#include "kovarn/inference/fusion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/trws.hpp"
#include "kovarn/inference/visitors.hpp"
#include "random_models.hpp"

namespace {

using kovarn::Interrupt;
using kovarn_test::addFactor;
using kovarn_test::Model;
typedef kovarn::ICM<Model> Icm;
typedef kovarn::BeliefPropagation<Model> Bp;
typedef kovarn::TRWS<Model> Trws;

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

// A chain whose unaries prefer the last label, so that any move or proposal leaves the all-zero
// start; with a fired interrupt the moves, the fusion and TRW-S keep it, uncut they leave it.
template<class INF>
void expectCutBeforeTheFirstMove() {
    Model gm = kovarn_test::makeModel({4, 4, 4});
    for (std::size_t v = 0; v < 3; ++v) {
        addFactor(gm, {v}, {3.0f, 2.0f, 1.0f, 0.0f});
    }
    addFactor(gm, {0, 1}, std::vector<float>(16, 0.5f));
    addFactor(gm, {1, 2}, std::vector<float>(16, 0.5f));
    std::vector<std::size_t> x;

    Interrupt never;
    typename INF::Parameter whole;
    whole.interrupt_ = &never;
    INF full(gm, whole);
    full.infer();
    full.arg(x);
    EXPECT_EQ(x, (std::vector<std::size_t>{3, 3, 3}));

    Interrupt fired = firedInterrupt();
    typename INF::Parameter cut;
    cut.interrupt_ = &fired;
    INF inf(gm, cut);
    kovarn::TimingVisitor<INF> visitor;
    inf.infer(visitor);
    inf.arg(x);
    EXPECT_EQ(x, (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(visitor.steps().size(), 1u);
}

TEST(Interrupt, CutsMovesFusionAndTrws) {
    expectCutBeforeTheFirstMove<kovarn::AlphaBetaSwap<Model>>();
    expectCutBeforeTheFirstMove<kovarn::AlphaExpansion<Model>>();
    expectCutBeforeTheFirstMove<kovarn::Fusion<Model>>();
    expectCutBeforeTheFirstMove<Trws>();
}

// A cut TRW-S iteration adds no bound; the next run starts from zero messages, so its bounds
// are those of a fresh run. The cut falls in the second iteration, when the messages of the
// first point the other way, on a grid, where the chain weights are below 1.
TEST(Interrupt, TrwsAfterACutBoundsAsAFreshRun) {
    const std::size_t w = 25; // 625 variables: 1250 polls an iteration, a test every 256
    Model gm = kovarn_test::makeModel(std::vector<std::size_t>(w * w, 2));
    for (std::size_t v = 0; v < w * w; ++v) {
        addFactor(gm, {v}, {static_cast<float>((v * 37) % 11) / 4.0f, 1.25f});
    }
    for (const auto& [u, v] : kovarn_test::gridEdges(w, w, false)) {
        addFactor(gm, {u, v}, {0.0f, 1.5f, 1.5f, 0.0f});
    }
    Interrupt interrupt;
    std::size_t tests = 0;
    interrupt.setCheck([&tests] { return ++tests == 6; }, std::chrono::milliseconds(0));
    Trws::Parameter parameter(2);
    parameter.interrupt_ = &interrupt;
    Trws cut(gm, parameter);
    cut.infer();
    ASSERT_TRUE(interrupt.fired());
    Trws one(gm, Trws::Parameter(1));
    one.infer();
    EXPECT_EQ(cut.bound(), one.bound());

    interrupt = Interrupt();
    cut.infer();
    Trws fresh(gm, Trws::Parameter(2));
    fresh.infer();
    EXPECT_EQ(cut.bound(), fresh.bound());
    std::vector<std::size_t> x;
    std::vector<std::size_t> y;
    cut.arg(x);
    fresh.arg(y);
    EXPECT_LE(gm.evaluate(x), gm.evaluate(y));
}

// Swap skips the pairs no variable takes: over 3000 labels of one variable (4.5 million pairs)
// the sweep ends at once and finds the best label.
TEST(Interrupt, SwapOverManyLabelsSkipsPairsNobodyTakes) {
    const std::size_t labels = 3000;
    Model gm = kovarn_test::makeModel({labels});
    std::vector<float> unary(labels);
    for (std::size_t l = 0; l < labels; ++l) {
        unary[l] = static_cast<float>((l * 7919) % labels);
    }
    addFactor(gm, {0}, unary);
    const auto start = Interrupt::Clock::now();
    kovarn::AlphaBetaSwap<Model> swap(gm);
    swap.infer();
    std::vector<std::size_t> x;
    swap.arg(x);
    EXPECT_EQ(gm.evaluate(x), 0.0f);
    EXPECT_LT(std::chrono::duration<double>(Interrupt::Clock::now() - start).count(), 2.0);
}

} // namespace
