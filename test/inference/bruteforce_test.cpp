/*
 * Checks exhaustive minimisation on small hand-made tables and on generated grids, down to which
 * of several equal optima is returned. Several tests hand a model with its expected labelling and
 * value to one shared helper, which runs the search and compares exactly. Labellings are visited
 * with variable 0 fastest, and this order decides both ties and the sequence of visitor calls, so
 * the expected results depend on it. Two visitors watch a run from inside: one records the calls,
 * the other can answer false to end the search early. The last test takes its expectation from a
 * separate enumeration instead of hand-worked sums.
 */
#include "kovarn/inference/bruteforce.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/graphicalmodel/modelgenerators/syntheticmodelgenerator.hpp"
#include "kovarn/utilities/minimizer.hpp"

#include "model_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using BF = kovarn::Bruteforce<GM, kovarn::Minimizer>;
using Labels = std::vector<std::size_t>;
using Generator = kovarn::SyntheticModelGenerator2<GM>;

using kovarn_test::addFactor;
using kovarn_test::firstOptimum;
using kovarn_test::makeModel;

// Records every visitor call as (kind, value); kinds: 'b' begin, 'v' visit, 'e' end.
struct RecordingVisitor {
    struct Call {
        char kind;
        float value;
        bool operator==(const Call& o) const { return kind == o.kind && value == o.value; }
    };
    std::vector<Call> calls;
    void begin(const BF&, float a, float b) { record('b', a, b); }
    void operator()(const BF&, float a, float b) { record('v', a, b); }
    void end(const BF&, float a, float b) { record('e', a, b); }
    void record(char kind, float a, float b) {
        // The two values passed to a visitor must be equal in every call, so keeping the first
        // loses nothing.
        EXPECT_EQ(a, b);
        calls.push_back({kind, a});
    }
};

// Runs brute force on gm and checks that it ends normally with the labelling expected, of
// the given value, written over a longer labelling of other labels.
void expectOptimum(const GM& gm, const Labels& expected, const float value) {
    BF bf(gm);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(bf.infer(), kovarn::NORMAL);
    Labels x(gm.numberOfVariables() + 1, 7);
    ASSERT_EQ(bf.arg(x), kovarn::NORMAL);
    EXPECT_EQ(x, expected);
    EXPECT_EQ(bf.value(), value);
}

TEST(Bruteforce, InterfaceBeforeAndAfterInfer) {
    GM gm = makeModel({2, 3});
    addFactor(gm, {0}, {4, 1});
    addFactor(gm, {1}, {2, 0.5f, 3});
    BF bf(gm);
    EXPECT_EQ(bf.name(), "Brute-Force");
    EXPECT_EQ(&bf.graphicalModel(), &gm);
    Labels x = {9};
    EXPECT_EQ(bf.arg(x), kovarn::NORMAL);
    EXPECT_EQ(x, (Labels{0, 0}));
    // Before infer the labelling is all zeros, worth 4 + 2 = 6. Afterwards it is (1, 1), worth 1 +
    // 0.5 = 1.5.
    EXPECT_EQ(bf.value(), 6.0f);
    EXPECT_EQ(bf.infer(), kovarn::NORMAL);
    EXPECT_EQ(bf.arg(x), kovarn::NORMAL);
    EXPECT_EQ(x, (Labels{1, 1}));
    EXPECT_EQ(bf.value(), 1.5f);
    // Even a finished search claims no lower bound.
    EXPECT_EQ(bf.bound(), -std::numeric_limits<float>::infinity());
    for (std::size_t n : {std::size_t(0), std::size_t(2)}) {
        Labels untouched = {7, 7, 7};
        EXPECT_EQ(bf.arg(untouched, n), kovarn::UNKNOWN);
        EXPECT_EQ(untouched, (Labels{7, 7, 7}));
    }
    // A second run finds the same optimum.
    EXPECT_EQ(bf.infer(), kovarn::NORMAL);
    EXPECT_EQ(bf.arg(x), kovarn::NORMAL);
    EXPECT_EQ(x, (Labels{1, 1}));
}

TEST(Bruteforce, TiesKeepTheFirstVisited) {
    GM potts = makeModel({2, 2});
    // The energies in visiting order are 0, 3, 3, 0. Only a strict improvement may replace the
    // best labelling, otherwise (1, 1) would win.
    addFactor(potts, {0, 1}, {0, 3, 3, 0});
    expectOptimum(potts, {0, 0}, 0.0f);

    GM constant = makeModel({3, 2, 2});
    // Variable 1 is in no factor, so its labels tie as well and it must stay at 0.
    addFactor(constant, {0, 2}, std::vector<float>(6, 1.25f));
    expectOptimum(constant, {0, 0, 0}, 1.25f);

    // Equal optima at (1, 0) and (0, 1): (1, 0) comes first in odometer order.
    GM tie = makeModel({2, 2});
    addFactor(tie, {0, 1}, {3, 1, 1, 3});
    expectOptimum(tie, {1, 0}, 1.0f);
}

TEST(Bruteforce, InfiniteAndNanLabellingsDoNotHideTheOptimum) {
    // Hard constraints (+infinity) and a NaN entry, visited before the optimum.
    const float inf = std::numeric_limits<float>::infinity();
    GM gm = makeModel({4, 2});
    addFactor(gm, {0}, {5, inf, std::numeric_limits<float>::quiet_NaN(), 2});
    // In visiting order the energies are 5, inf, NaN, 2, inf, inf, NaN, 1. A comparison with NaN
    // is false, so it must never become the best value, where it would block each later
    // improvement.
    addFactor(gm, {0, 1}, {0, 0, 0, 0, inf, inf, inf, -1});
    expectOptimum(gm, {3, 1}, 1.0f);
}

TEST(Bruteforce, SingleLabelVariableNeverChanges) {
    GM gm = makeModel({3, 1, 2});
    // The smallest value, 1, is entry 4 = 1 + 3 * 1, which is label 1 for variables 0 and 2. Each
    // carry out of variable 0 has to pass through variable 1, which wraps at once.
    addFactor(gm, {0, 1, 2}, {5, 4, 3, 2, 1, 9});
    expectOptimum(gm, {1, 0, 1}, 1.0f);
}

TEST(Bruteforce, VisitorSeesBeginImprovementsAndEnd) {
    GM gm = makeModel({5});
    addFactor(gm, {0}, {3, 5, 1, 1, 0});
    BF bf(gm);
    RecordingVisitor visitor;
    EXPECT_EQ(bf.infer(visitor), kovarn::NORMAL);
    // The start value 3 goes to begin. Label 1 is worse and label 3 only ties with label 2, so
    // neither causes a visit.
    const std::vector<RecordingVisitor::Call> expected = {{'b', 3}, {'v', 1}, {'v', 0}, {'e', 0}};
    EXPECT_EQ(visitor.calls, expected);
}

// Asks the search to stop at the given improvement (counted from 1).
struct StoppingVisitor {
    explicit StoppingVisitor(std::size_t at) : stopAt(at) {}
    std::size_t stopAt;
    std::size_t visits = 0;
    std::vector<float> ends;
    void begin(const BF&, float, float) {}
    // True means go on. With stopAt 1 the first improvement already gives 1 < 1, which is false,
    // and the search stops.
    bool operator()(const BF&, float, float) { return ++visits < stopAt; }
    void end(const BF&, float a, float) { ends.push_back(a); }
};

TEST(Bruteforce, VisitorStopsTheSearchAtAnImprovement) {
    // Improvements in odometer order: label 2 (value 1), then label 4 (value 0).
    GM gm = makeModel({5});
    addFactor(gm, {0}, {3, 5, 1, 1, 0});
    struct Case {
        std::size_t stopAt;
        std::size_t visits;
        std::size_t label;
        float value;
        const char* name;
    };
    // The table has two improvements after the start, so a stopAt of 5 is never reached and visits
    // stays at 2.
    const Case cases[] = {{1, 1, 2, 1.0f, "stop at the first improvement"},
                          {2, 2, 4, 0.0f, "stop at the last improvement"},
                          {5, 2, 4, 0.0f, "never asked to stop"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BF bf(gm);
        StoppingVisitor visitor(c.stopAt);
        EXPECT_EQ(bf.infer(visitor), kovarn::NORMAL);
        EXPECT_EQ(visitor.visits, c.visits);
        // Comparing the whole vector also shows that end is called exactly once, even when the
        // visitor stopped the search.
        EXPECT_EQ(visitor.ends, std::vector<float>{c.value});
        Labels x;
        ASSERT_EQ(bf.arg(x), kovarn::NORMAL);
        EXPECT_EQ(x, Labels{c.label});
        EXPECT_EQ(bf.value(), c.value);
    }
}

TEST(Bruteforce, AgreesWithIndependentEnumeration) {
    // Integer tables keep every sum exact, so ties are decided the same way.
    struct Case {
        std::size_t width;
        std::size_t height;
        std::size_t labels;
        std::size_t seed;
        const char* name;
    };
    const Case cases[] = {{2, 2, 2, 1, "2x2 binary"},
                          {3, 3, 2, 2, "3x3 binary"},
                          {3, 2, 3, 3, "3x2 ternary"},
                          {1, 5, 3, 4, "column"}};
    Generator::Parameter p;
    p.functionTypes_ = {Generator::INTEGER_RANDOM, Generator::INTEGER_RANDOM};
    p.functionParameters_ = {{-3, 3}, {0, 4}};
    p.varyingStates_ = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GM gm = Generator().buildGrid(c.seed, c.width, c.height, c.labels, p);
        float best = 0;
        // firstOptimum stores the optimal value in best through its reference parameter, so it has
        // to run before best is passed on.
        const Labels expected = firstOptimum(gm, best);
        expectOptimum(gm, expected, best);
    }
}

} // namespace
