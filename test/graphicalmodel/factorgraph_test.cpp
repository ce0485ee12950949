/*
 * Checks the factor graph view of a graphical model: which factors contain a variable, which
 * variables a factor has, and the queries built on these two relations. The small models are given
 * as lists of variable indices per factor, so a factor's id is its position in the list.
 * FactorGraph is a base of the model type, and its queries are called either on the model directly
 * or through a reference to that base. Iterators walk one variable's factors or one factor's
 * variables; they clamp at both ends and refuse to be compared with iterators of another sequence.
 * Out-of-range arguments must fail a named assertion.
 */
#include "kovarn/graphicalmodel/graphviews/factorgraph.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"

#include "error_testing.hpp"
#include "model_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Graph = kovarn::FactorGraph<GM>;

using kovarn_test::expectAssertion;
using kovarn_test::makeModel;

std::vector<std::size_t> factorsOf(const GM& gm, std::size_t v) {
    return std::vector<std::size_t>(gm.factorsOfVariableBegin(v), gm.factorsOfVariableEnd(v));
}

// Copies into a standard vector so that results can be compared with a braced list in one
// expectation.
std::vector<std::size_t> toStd(const tensa::Vector<std::size_t>& v) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        out.push_back(v[i]);
    }
    return out;
}

// Variable 3 lies in factors 1, 4 and 7.
GM makeSpread() { return makeModel(6, {{0, 1}, {2, 3}, {4}, {1, 2}, {3, 4}, {0}, {5}, {0, 3, 5}}); }

TEST(FactorGraph, ForwardingQueriesCarryTheModelChecks) {
    const GM gm = makeModel(3, {{0, 1}});
    // Through the base reference, numberOfVariables() counts the whole model, while
    // numberOfVariables(0) counts the variables of factor 0. numberOfFactors works the same way
    // for a variable.
    const Graph& graph = gm;
    EXPECT_EQ(graph.numberOfVariables(), 3u);
    EXPECT_EQ(graph.numberOfFactors(), 1u);
    EXPECT_EQ(graph.numberOfVariables(0), 2u);
    EXPECT_EQ(graph.numberOfFactors(1), 1u);
    EXPECT_EQ(graph.variableOfFactor(0, 1), 1u);
    EXPECT_EQ(graph.factorOfVariable(0, 0), 0u);
    expectAssertion([&] { graph.numberOfFactors(3); }, "variableIndex < numberOfVariables()");
    // Variable 2 lies in no factor, so even factor number 0 is out of range.
    expectAssertion([&] { graph.factorOfVariable(2, 0); },
                    "factorNumber < numberOfFactors(variableIndex)");
    expectAssertion([&] { graph.numberOfVariables(1); }, "factorIndex < numberOfFactors()");
}

TEST(FactorGraph, RangesListFactorsAscendingAndVariablesInOrder) {
    const GM gm = makeSpread();
    EXPECT_EQ(factorsOf(gm, 3), (std::vector<std::size_t>{1, 4, 7}));
    EXPECT_EQ(gm.factorsOfVariableEnd(3) - gm.factorsOfVariableBegin(3), 3);
    EXPECT_EQ(std::distance(gm.factorsOfVariableBegin(3), gm.factorsOfVariableEnd(3)), 3);
    EXPECT_EQ(std::vector<std::size_t>(gm.variablesOfFactorBegin(7), gm.variablesOfFactorEnd(7)),
              (std::vector<std::size_t>{0, 3, 5}));
    EXPECT_EQ(factorsOf(gm, 5), (std::vector<std::size_t>{6, 7}));

    // Standard algorithms run on the ranges.
    const auto begin = gm.factorsOfVariableBegin(3);
    const auto end = gm.factorsOfVariableEnd(3);
    EXPECT_TRUE(std::binary_search(begin, end, std::size_t(4)));
    EXPECT_FALSE(std::binary_search(begin, end, std::size_t(5)));
    // Within 1, 4, 7 the first value not below 5 is 7. For 8 there is none, so the search ends at
    // the end position, offset 3.
    EXPECT_EQ(*std::lower_bound(begin, end, std::size_t(5)), 7u);
    EXPECT_EQ(std::lower_bound(begin, end, std::size_t(8)) - begin, 3);
    auto it = begin;
    std::advance(it, 2);
    EXPECT_EQ(*it, 7u);
    EXPECT_EQ(begin[1], 4u);
}

TEST(FactorGraph, IteratorsClampAtTheEndAndRefuseForeignSequences) {
    const GM gm = makeSpread();
    const auto end = gm.factorsOfVariableEnd(3);
    auto it = end;
    // Stepping past the end leaves the iterator at offset 3 instead of moving on.
    ++it;
    EXPECT_EQ(it - gm.factorsOfVariableBegin(3), 3);
    auto copy = it++;
    EXPECT_FALSE(copy != end);
    EXPECT_FALSE(it != end);
    it = gm.factorsOfVariableBegin(3);
    const auto previous = it++;
    EXPECT_EQ(*previous, 1u);
    EXPECT_EQ(*it, 4u);
    // The iterator is at offset 1, and the step of 10 is cut to the end at offset 3.
    it += 10;
    EXPECT_FALSE(it != end);
    // Steps back clamp at the start, in either spelling and at the extreme difference.
    it -= 1;
    EXPECT_EQ(*it, 7u);
    it += -100;
    EXPECT_EQ(it - gm.factorsOfVariableBegin(3), 0);
    --it;
    EXPECT_EQ(*it, 1u);
    // The smallest std::ptrdiff_t has no positive counterpart, so this step cannot be handled by
    // negating it and adding. Subtracting it must land at the end, and adding it must return to
    // the start.
    it -= std::numeric_limits<std::ptrdiff_t>::min();
    EXPECT_FALSE(it != end);
    it += std::numeric_limits<std::ptrdiff_t>::min();
    EXPECT_EQ(*it, 1u);
    expectAssertion([&] { *end; }, "index_ < accessor_.size()");
    // Variables 0 and 3 have separate factor lists, so an offset in one means nothing in the
    // other. Comparing and subtracting both have to assert.
    expectAssertion([&] { static_cast<void>(gm.factorsOfVariableBegin(0) != end); },
                    "it.accessor_ == accessor_");
    expectAssertion([&] { static_cast<void>(gm.factorsOfVariableBegin(0) - end); },
                    "this->accessor_ == it.accessor_");
    // The variables of different factors are different sequences too.
    expectAssertion(
        [&] { static_cast<void>(gm.variablesOfFactorBegin(0) != gm.variablesOfFactorEnd(7)); },
        "it.accessor_ == accessor_");
    // A default-constructed iterator belongs to no graph, so reading it fails on that check before
    // any index is looked at.
    const Graph::ConstFactorIterator detached;
    expectAssertion([&] { *detached; }, "factorGraph_ != NULL");
}

TEST(FactorGraph, VariableFactorConnectionSearchesSortedVariables) {
    const GM gm = makeModel(6, {{0, 1}, {0, 2}, {1, 1}, {0, 2, 5}});
    EXPECT_TRUE(gm.variableFactorConnection(1, 0));
    EXPECT_FALSE(gm.variableFactorConnection(1, 1));
    // Factor 3 covers 0, 2 and 5, so the sweep hits the first, a middle and the last position as
    // well as the gaps between them.
    for (std::size_t v = 0; v < 6; ++v) {
        EXPECT_EQ(gm.variableFactorConnection(v, 3), v == 0 || v == 2 || v == 5) << v;
    }
    // Factor 2 lists variable 1 twice. The search needs strictly ascending variables and asserts
    // on this instead of answering.
    expectAssertion([&] { gm.variableFactorConnection(1, 2); },
                    "variableOfFactor(factor, j-1) < variableOfFactor(factor, j)");
    expectAssertion([&] { gm.variableFactorConnection(0, 4); }, "factor < numberOfFactors()");
    expectAssertion([&] { gm.variableFactorConnection(6, 0); }, "variable < numberOfVariables()");
}

TEST(FactorGraph, VariableVariableConnection) {
    const GM gm = makeModel(6, {{0}, {0, 1}, {2, 3, 4}, {5}});
    // A variable does not count as its own neighbour, although variable 0 lies in two factors.
    EXPECT_FALSE(gm.variableVariableConnection(0, 0));
    EXPECT_TRUE(gm.variableVariableConnection(0, 1));
    EXPECT_TRUE(gm.variableVariableConnection(1, 0));
    // Variables 2 and 4 are not adjacent in factor 2, yet sharing the factor is enough to connect
    // them.
    EXPECT_TRUE(gm.variableVariableConnection(2, 4));
    EXPECT_TRUE(gm.variableVariableConnection(4, 3));
    EXPECT_FALSE(gm.variableVariableConnection(1, 2));
    EXPECT_FALSE(gm.variableVariableConnection(0, 5));
    expectAssertion([&] { gm.variableVariableConnection(6, 0); },
                    "variable1 < numberOfVariables()");
    expectAssertion([&] { gm.variableVariableConnection(0, 6); },
                    "variable2 < numberOfVariables()");
}

TEST(FactorGraph, CountsFactorsOfAnOrder) {
    // Variable 1: unary factor 0, pairwise factors 3 and 5.
    const GM gm = makeModel(4, {{1}, {0}, {0, 2}, {0, 1}, {2, 3}, {1, 3}, {0, 1, 2}});
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(1, 2), 2u);
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(1, 1), 1u);
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(1, 3), 1u);
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(1, 0), 0u);
    // The vector starts with contents of its own, which the call must replace and resize to the
    // number of matches.
    tensa::Vector<std::size_t> out(7, 9);
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(1, 2, out), 2u);
    // The matching factors come out in descending order, unlike the ascending iterator ranges.
    // Code that searches this list must not assume ascending ids.
    EXPECT_EQ(toStd(out), (std::vector<std::size_t>{5, 3}));
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(1, 1, out), 1u);
    EXPECT_EQ(toStd(out), (std::vector<std::size_t>{0}));
    // Variable 3 lies in two pairwise factors and no unary one, so the list left by the previous
    // call has to be emptied.
    EXPECT_EQ(gm.numberOfNthOrderFactorsOfVariable(3, 1, out), 0u);
    EXPECT_EQ(out.size(), 0u);
    expectAssertion([&] { gm.numberOfNthOrderFactorsOfVariable(4, 2); },
                    "variable < numberOfVariables()");
    expectAssertion([&] { gm.numberOfNthOrderFactorsOfVariable(4, 2, out); },
                    "variable < numberOfVariables()");
}

TEST(FactorGraph, SecondVariableOfSecondOrderFactor) {
    const GM gm = makeModel(6, {{2, 5}, {1, 2}, {2}, {0, 1}});
    EXPECT_EQ(gm.secondVariableOfSecondOrderFactor(2, 0), 5u);
    EXPECT_EQ(gm.secondVariableOfSecondOrderFactor(5, 0), 2u);
    // Here the given variable is second in the factor {1, 2}, so the first one is returned. The
    // answer does not depend on which side was asked for.
    EXPECT_EQ(gm.secondVariableOfSecondOrderFactor(2, 1), 1u);
    expectAssertion([&] { gm.secondVariableOfSecondOrderFactor(6, 0); },
                    "variable < numberOfVariables()");
    expectAssertion([&] { gm.secondVariableOfSecondOrderFactor(2, 4); },
                    "factor < numberOfFactors()");
    // Each failing call breaks a different precondition: factor 2 has one variable, and factor 3
    // is pairwise but covers 0 and 1, not 2.
    expectAssertion([&] { gm.secondVariableOfSecondOrderFactor(2, 2); },
                    "numberOfVariables(factor) == 2");
    expectAssertion([&] { gm.secondVariableOfSecondOrderFactor(2, 3); },
                    "variableFactorConnection(variable, factor)");
}

TEST(FactorGraph, MaxFactorOrder) {
    // The argument is an upper bound on the number of variables per factor. A model without
    // factors meets the bound 0.
    EXPECT_TRUE(makeModel(3, {}).maxFactorOrder(0));
    EXPECT_TRUE(makeModel(3, {{0}, {0, 1}, {2}}).maxFactorOrder(2));
    EXPECT_FALSE(makeModel(3, {{0}, {0, 1}, {2}}).maxFactorOrder(1));
    // A single factor above the bound is enough to fail, even when it comes after one that meets
    // it.
    EXPECT_FALSE(makeModel(3, {{0, 1}, {0, 1, 2}}).maxFactorOrder(2));
    EXPECT_TRUE(makeModel(3, {{0, 1}, {0, 1, 2}}).maxFactorOrder(3));
}

} // namespace
