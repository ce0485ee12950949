/*
 * Checks a move maker, which holds a current labelling with its energy and brings both up to date
 * when some variables change labels. It starts with label 0 everywhere; valueAfterMove tells what
 * a move would cost and leaves the state alone, while move carries it out and returns the new
 * energy. Expected energies come from small tables worked out by hand or from evaluating the whole
 * labelling afresh. Moves within a test build on each other, so an expectation holds only after
 * the moves before it.
 */
#include "kovarn/inference/movemaker.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/graphicalmodel/modelgenerators/syntheticmodelgenerator.hpp"

#include "model_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Labels = std::vector<std::size_t>;

using kovarn_test::addFactor;
using kovarn_test::makeModel;

// 2 x 2 grid, variables 0 1 / 2 3, Potts tables (0 on equal labels, 3 otherwise).
GM pottsSquare() {
    GM gm = makeModel({2, 2, 2, 2});
    // Each variable lies on two edges, so changing one variable alone from a uniform labelling
    // breaks two edges and costs 2 * 3 = 6.
    for (const Labels& edge : {Labels{0, 1}, Labels{0, 2}, Labels{1, 3}, Labels{2, 3}}) {
        addFactor(gm, edge, {0, 3, 3, 0});
    }
    return gm;
}

TEST(Movemaker, PottsSquareMoves) {
    const GM gm = pottsSquare();
    kovarn::Movemaker<GM> mm(gm);
    EXPECT_EQ(mm.value(), 0.0f);
    const Labels zero = {0};
    const Labels one = {1};
    const Labels first = {0};
    EXPECT_EQ(mm.valueAfterMove(first.begin(), first.end(), one.begin()), 6.0f);
    const Labels both = {0, 1};
    const Labels ones = {1, 1};
    // Edge 0-1 agrees again after both change, and edges 0-2 and 1-3 now differ: 6 once more.
    EXPECT_EQ(mm.valueAfterMove(both.begin(), both.end(), ones.begin()), 6.0f);
    // valueAfterMove changed nothing: the same question gives the same answer.
    EXPECT_EQ(mm.value(), 0.0f);
    EXPECT_EQ(mm.state(0), 0u);
    EXPECT_EQ(mm.move(first.begin(), first.end(), one.begin()), 6.0f);
    EXPECT_EQ(mm.value(), 6.0f);
    EXPECT_EQ(mm.state(0), 1u);
    // Staying put recomputes nothing and keeps the value.
    EXPECT_EQ(mm.move(first.begin(), first.end(), one.begin()), 6.0f);
    const Labels all = {0, 1, 2, 3};
    const Labels allOnes = {1, 1, 1, 1};
    // From {1, 0, 0, 0}: variable 0 is listed but already has its label, and once the others join
    // it no edge differs.
    EXPECT_EQ(mm.move(all.begin(), all.end(), allOnes.begin()), 0.0f);
    EXPECT_EQ(mm.move(first.begin(), first.end(), zero.begin()), 6.0f);
}

TEST(Movemaker, FactorSharedByMovedVariablesCountsOnce) {
    GM gm = makeModel({2, 2});
    addFactor(gm, {0, 1}, {0, 1, 2, 5});
    kovarn::Movemaker<GM> mm(gm);
    const Labels both = {0, 1};
    const Labels ones = {1, 1};
    // Both moved variables touch the one factor, whose entry for (1, 1) is 5; counting it once per
    // variable would give 10.
    EXPECT_EQ(mm.valueAfterMove(both.begin(), both.end(), ones.begin()), 5.0f);
    // A variable listed twice in one factor is also entered once.
    GM gm2 = makeModel({2, 3});
    // Both axes of the table follow variable 1, so only the diagonal is reached: label 0 reads
    // entry 0 (1), label 2 reads entry 2 + 3 * 2 = 8 (9).
    addFactor(gm2, {1, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    kovarn::Movemaker<GM> mm2(gm2);
    EXPECT_EQ(mm2.value(), 1.0f);
    const Labels second = {1};
    const Labels two = {2};
    EXPECT_EQ(mm2.move(second.begin(), second.end(), two.begin()), 9.0f);
}

TEST(Movemaker, VariableListedTwiceTakesItsLastLabel) {
    GM gm = makeModel({3});
    addFactor(gm, {0}, {5, 7, 11});
    kovarn::Movemaker<GM> mm(gm);
    const Labels twice = {0, 0};
    // The later entry wins: 1 and then 0 leaves variable 0 where it was, at cost 5. The next list,
    // 2 and then 1, ends at label 1 and cost 7.
    const Labels backToStart = {1, 0};
    EXPECT_EQ(mm.valueAfterMove(twice.begin(), twice.end(), backToStart.begin()), 5.0f);
    EXPECT_EQ(mm.move(twice.begin(), twice.end(), backToStart.begin()), 5.0f);
    EXPECT_EQ(mm.state(0), 0u);
    const Labels twoThenOne = {2, 1};
    EXPECT_EQ(mm.move(twice.begin(), twice.end(), twoThenOne.begin()), 7.0f);
    EXPECT_EQ(mm.state(0), 1u);
    EXPECT_EQ(mm.value(), gm.evaluate(Labels{1}));
}

TEST(Movemaker, LeavesInfiniteAndNanLabellingsWithTheRightValue) {
    // Subtracting an infinite or NaN factor value cannot undo it: the value after leaving
    // such a labelling must still be the destination's own value.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    GM gm = makeModel({4, 2});
    addFactor(gm, {0}, {5, inf, nan, 1});
    addFactor(gm, {1}, {0, 2});
    kovarn::Movemaker<GM> mm(gm);
    const Labels first = {0};
    const Labels second = {1};
    // Starting from label 0, the energies run through infinity, 1, NaN and 5, so both special
    // values are entered and then left for a finite one.
    for (std::size_t label : {std::size_t(1), std::size_t(3), std::size_t(2), std::size_t(0)}) {
        const Labels to = {label};
        SCOPED_TRACE(label);
        const float expected = gm.evaluate(Labels{label, mm.state(1)});
        const float moved = mm.move(first.begin(), first.end(), to.begin());
        // NaN compares unequal even to itself, so EXPECT_EQ cannot check this case.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(moved)) << moved;
        } else {
            EXPECT_EQ(moved, expected);
        }
    }
    const Labels one = {1};
    // Variable 0 is back at label 0, so the sum is 5 + 2 = 7; a trace of infinity or NaN left in
    // the running value would show here.
    EXPECT_EQ(mm.move(second.begin(), second.end(), one.begin()), 7.0f);
}

TEST(Movemaker, ModelWithoutFactorsIsZero) {
    const GM gm = makeModel({3, 2});
    kovarn::Movemaker<GM> mm(gm);
    const Labels vars = {0, 1};
    const Labels dest = {2, 1};
    EXPECT_EQ(mm.value(), 0.0f);
    EXPECT_EQ(mm.move(vars.begin(), vars.end(), dest.begin()), 0.0f);
}

TEST(Movemaker, MatchesFreshEvaluationOverRandomMoves) {
    const unsigned seed = 20261221u;
    SCOPED_TRACE(seed);
    using Generator = kovarn::SyntheticModelGenerator2<GM>;
    Generator::Parameter p;
    p.functionTypes_ = {Generator::UNIFORM_RANDOM, Generator::UNIFORM_RANDOM};
    p.functionParameters_ = {{-1, 1}, {0, 2}};
    p.varyingStates_ = true;
    const GM gm = Generator().buildGrid(seed, 4, 3, 3, p);
    kovarn::Movemaker<GM> mm(gm);
    // Mirrors the move maker's labelling from its all-zero start; it is replaced by target after
    // each move.
    Labels state(gm.numberOfVariables(), 0);
    std::srand(seed);
    for (int step = 0; step < 200; ++step) {
        Labels vars;
        Labels dest;
        for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
            // Picks about a third of the variables, so a step can move many at once or, now and
            // then, none.
            if (std::rand() % 3 == 0) {
                vars.push_back(v);
                dest.push_back(static_cast<std::size_t>(std::rand()) % 3);
            }
        }
        Labels target = state;
        for (std::size_t i = 0; i < vars.size(); ++i) {
            target[vars[i]] = dest[i];
        }
        const float predicted = mm.valueAfterMove(vars.begin(), vars.end(), dest.begin());
        // The move maker and the fresh evaluation may add the factor values in a different order,
        // so they agree only up to rounding. move, in contrast, must return exactly what
        // valueAfterMove predicted.
        EXPECT_NEAR(predicted, gm.evaluate(target), 1e-4) << step;
        const float moved = mm.move(vars.begin(), vars.end(), dest.begin());
        EXPECT_EQ(moved, predicted);
        state = target;
        for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
            ASSERT_EQ(mm.state(v), state[v]);
        }
    }
}

TEST(Movemaker, RejectedLabelLeavesMoveMakerConsistent) {
    GM gm = makeModel({2, 2});
    addFactor(gm, {0, 1}, {0, 1, 2, 5});
    kovarn::Movemaker<GM> mm(gm);
    const Labels vars = {0, 1};
    // The valid change of variable 0 comes first in the list, so it may already be noted when
    // variable 1's label is refused.
    const Labels dest = {1, 2}; // variable 1 has only the labels 0 and 1
    try {
        mm.move(vars.begin(), vars.end(), dest.begin());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text =
            "Kovarn assertion *destinationState < gm_.numberOfLabels(*it) failed in file ";
        EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    }
    EXPECT_EQ(mm.value(), 0.0f);
    EXPECT_EQ(mm.state(0), 0u);
    // Variable 0's destination must not linger in the scratch labelling.
    const Labels second = {1};
    const Labels one = {1};
    // With variable 0 at 0 the labelling (0, 1) reads entry 2, which is 2. A destination left over
    // from the refused move would read (1, 1) and give 5.
    EXPECT_EQ(mm.valueAfterMove(second.begin(), second.end(), one.begin()), 2.0f);
    EXPECT_EQ(mm.move(second.begin(), second.end(), one.begin()), 2.0f);
}

} // namespace
