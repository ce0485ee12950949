/*
 * Checks GraphicalModelDecomposition, which records how the variables and factors of a model are
 * copied into sub-models. Sub-models and sub-variables are added first, because a sub-factor
 * refers to sub-variables by their number within its sub-model and is rejected if they do not
 * exist. Sub-factors are filed either under a model factor or, when they have none, under the list
 * of variables they cover. On top of these lists, complete() gives the copies of a shared variable
 * matching first-order sub-factors, and reorder() renumbers sub-variables by model variable and
 * rewrites the sub-indices to match.
 */
#include "kovarn/graphicalmodel/decomposition/graphicalmodeldecomposition.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "error_testing.hpp"

namespace {

using Decomposition = kovarn::GraphicalModelDecomposition;
using Indices = std::vector<std::size_t>;

using kovarn_test::expectAssertion;

void expectSubFactor(const Decomposition::SubFactor& s, std::size_t subModel, std::size_t subFactor,
                     const Indices& subIndices) {
    EXPECT_EQ(s.subModelId_, subModel);
    EXPECT_EQ(s.subFactorId_, subFactor);
    EXPECT_EQ(s.subIndices_, subIndices);
}

// A model of 4 variables and 6 factors in two sub-models that share variable 3: sub-model 0
// holds only a copy of 3 (sub-variable 0); sub-model 1 holds copies of 0, 1 and 3
// (sub-variables 0, 1, 2) and a copy of the pairwise factor 2 over (0, 1).
Decomposition makeShared() {
    Decomposition d(4, 6, 2);
    // Numbers are counted per sub-model, so variable 3 becomes 0 in sub-model 0 but 2 in sub-model
    // 1. EXPECT is needed here because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(d.addSubVariable(0, 3), 0u);
    EXPECT_EQ(d.addSubVariable(1, 0), 0u);
    EXPECT_EQ(d.addSubVariable(1, 1), 1u);
    EXPECT_EQ(d.addSubVariable(1, 3), 2u);
    EXPECT_EQ(d.addSubFactor(1, 2, Indices{0, 1}), 0u);
    return d;
}

TEST(GraphicalModelDecomposition, ConstructionAndAddingSetUpTheCounts) {
    Decomposition d;
    EXPECT_EQ(d.numberOfSubModels(), 0u);
    Decomposition e(3, 2, 1);
    EXPECT_EQ(e.addSubModel(), 1u);
    EXPECT_EQ(e.numberOfSubModels(), 2u);
    // Sub-variables are numbered in the order they are added, not by model variable: variable 2
    // gets 0 and variable 0 gets 1.
    EXPECT_EQ(e.addSubVariable(1, 2), 0u);
    EXPECT_EQ(e.addSubVariable(1, 0), 1u);
    EXPECT_EQ(e.numberOfSubVariables(0), 0u);
    EXPECT_EQ(e.numberOfSubVariables(1), 2u);
    ASSERT_EQ(e.getVariableLists().size(), 3u);
    ASSERT_EQ(e.getVariableLists()[2].size(), 1u);
    EXPECT_EQ(e.getVariableLists()[2][0].subModelId_, 1u);
    EXPECT_EQ(e.getVariableLists()[2][0].subVariableId_, 0u);
    EXPECT_EQ(e.addSubFactor(1, 1, Indices{1, 0}), 0u);
    // This overload takes the covered variables in place of a factor id. Both overloads draw from
    // the same counter of the sub-model, so this sub-factor gets 1 after the 0 above.
    EXPECT_EQ(e.addSubFactor(1, Indices{0}, Indices{1}), 1u);
    EXPECT_EQ(e.numberOfSubFactors(1), 2u);
    expectSubFactor(e.getFactorLists()[1][0], 1, 0, {1, 0});
    expectSubFactor(e.getEmptyFactorLists().at(Indices{0})[0], 1, 1, {1});
    expectAssertion([&] { e.addSubVariable(2, 0); }, "subModelId < numberOfSubModels_");
    expectAssertion([&] { e.addSubVariable(0, 3); }, "variableId < numberOfVariables_");
}

TEST(GraphicalModelDecomposition, RejectedSubFactorsChangeNothing) {
    Decomposition d = makeShared();
    expectAssertion(
        [&] {
            // Sub-model 1 has sub-variables 0 to 2, so index 0 passes and 3 fails at the second
            // position. The indices must be checked before anything is stored, or the counts below
            // would change.
            d.addSubFactor(1, 0, Indices{0, 3});
        },
        "subIndices[i] < numberOfSubVariables_[subModel]");
    expectAssertion([&] { d.addSubFactor(1, Indices{3}, Indices{3}); },
                    "subIndices[i] < numberOfSubVariables_[subModel]");
    expectAssertion([&] { d.addSubFactor(2, 0, Indices{0}); }, "subModel < numberOfSubModels_");
    expectAssertion([&] { d.addSubFactor(2, Indices{0}, Indices{0}); },
                    "subModel < numberOfSubModels_");
    // Sub-index 0 is valid in sub-model 0, which leaves the factor id as the one bad argument: 6
    // factors allow ids 0 to 5.
    expectAssertion([&] { d.addSubFactor(0, 6, Indices{0}); }, "factorId < numberOfFactors_");
    // These are the counts makeShared() leaves behind: none in sub-model 0 and the pairwise copy
    // in sub-model 1.
    EXPECT_EQ(d.numberOfSubFactors(0), 0u);
    EXPECT_EQ(d.numberOfSubFactors(1), 1u);
    EXPECT_TRUE(d.getFactorLists()[0].empty());
    EXPECT_TRUE(d.getEmptyFactorLists().empty());
}

TEST(GraphicalModelDecomposition, CompleteCopiesTheFirstOrderFactorOfASharedVariable) {
    Decomposition d = makeShared();
    // The single sub-index 0 is the copy of variable 3, which makes factor 5 the first-order
    // factor of that variable.
    EXPECT_EQ(d.addSubFactor(0, 5, Indices{0}), 0u);
    d.complete();
    const std::vector<Decomposition::SubFactor>& copies = d.getFactorLists()[5];
    ASSERT_EQ(copies.size(), 2u);
    expectSubFactor(copies[0], 0, 0, {0});
    // The added copy refers to sub-variable 2, the number of variable 3 in sub-model 1, and is
    // sub-factor 1 because the pairwise copy already holds 0.
    expectSubFactor(copies[1], 1, 1, {2});
    EXPECT_EQ(d.numberOfSubFactors(0), 1u);
    EXPECT_EQ(d.numberOfSubFactors(1), 2u);
    EXPECT_TRUE(d.getEmptyFactorLists().empty());
    // Variables with one copy and the pairwise factor are left alone; a second run adds
    // nothing.
    d.complete();
    EXPECT_EQ(d.getFactorLists()[5].size(), 2u);
    EXPECT_EQ(d.getFactorLists()[2].size(), 1u);
    EXPECT_EQ(d.numberOfSubFactors(1), 2u);
}

TEST(GraphicalModelDecomposition, CompleteUsesTheLastFirstOrderFactor) {
    Decomposition d = makeShared();
    EXPECT_EQ(d.addSubFactor(0, 4, Indices{0}), 0u);
    EXPECT_EQ(d.addSubFactor(1, 5, Indices{2}), 1u);
    d.complete();
    // Factors 4 and 5 both act on variable 3, each in one sub-model. Factor 4 keeps its single
    // copy, while factor 5 is extended to sub-model 0, where it becomes sub-factor 1 after factor
    // 4.
    EXPECT_EQ(d.getFactorLists()[4].size(), 1u);
    const std::vector<Decomposition::SubFactor>& copies = d.getFactorLists()[5];
    ASSERT_EQ(copies.size(), 2u);
    expectSubFactor(copies[1], 0, 1, {0});
}

TEST(GraphicalModelDecomposition, CompleteAddsEmptySubFactorsWithoutAFirstOrderFactor) {
    Decomposition d = makeShared();
    d.complete();
    ASSERT_EQ(d.getEmptyFactorLists().size(), 1u);
    // Empty sub-factors are looked up by the model variables they cover, so both copies of
    // variable 3 share the key {3}.
    const std::vector<Decomposition::SubFactor>& empty = d.getEmptyFactorLists().at(Indices{3});
    ASSERT_EQ(empty.size(), 2u);
    expectSubFactor(empty[0], 0, 0, {0});
    expectSubFactor(empty[1], 1, 1, {2});
    d.complete();
    // The second run finds a sub-factor on each copy already and must not add more.
    EXPECT_EQ(d.getEmptyFactorLists().at(Indices{3}).size(), 2u);
    EXPECT_EQ(d.numberOfSubFactors(0), 1u);
    EXPECT_EQ(d.numberOfSubFactors(1), 2u);
}

TEST(GraphicalModelDecomposition, CompleteCoversEveryCopyWithinOneSubModel) {
    // Variable 0 has two copies in sub-model 0 and one in sub-model 1; one copy already
    // carries an empty sub-factor.
    Decomposition d(1, 0, 2);
    d.addSubVariable(0, 0);
    d.addSubVariable(0, 0);
    d.addSubVariable(1, 0);
    // The existing sub-factor sits on the second copy, sub-variable 1. Coverage therefore has to
    // be judged per sub-variable: a check per sub-model would take sub-model 0 as done and miss
    // sub-variable 0.
    d.addSubFactor(0, Indices{0}, Indices{1});
    d.complete();
    const std::vector<Decomposition::SubFactor>& empty = d.getEmptyFactorLists().at(Indices{0});
    ASSERT_EQ(empty.size(), 3u);
    expectSubFactor(empty[1], 0, 1, {0});
    expectSubFactor(empty[2], 1, 0, {0});
}

TEST(GraphicalModelDecomposition, ReorderNumbersSubVariablesByVariable) {
    Decomposition d(3, 2, 2);
    EXPECT_EQ(d.addSubVariable(0, 2), 0u);
    EXPECT_EQ(d.addSubVariable(0, 1), 1u);
    EXPECT_EQ(d.addSubVariable(1, 2), 0u);
    EXPECT_EQ(d.addSubVariable(1, 0), 1u);
    // In sub-model 0, variable 2 is sub-variable 0 and variable 1 is sub-variable 1. Reordering
    // swaps them, so {1, 0} must become {0, 1} while still meaning variables (1, 2).
    d.addSubFactor(0, 0, Indices{1, 0}); // factor 0 over (1, 2)
    d.addSubFactor(1, 1, Indices{1, 0}); // factor 1 over (0, 2)
    d.addSubFactor(0, Indices{1, 2}, Indices{1, 0});
    d.reorder();
    const auto& variables = d.getVariableLists();
    EXPECT_EQ(variables[0][0].subVariableId_, 0u);
    EXPECT_EQ(variables[1][0].subVariableId_, 0u);
    // Variable 2 comes last in both sub-models, after variable 1 in the first and after variable 0
    // in the second, so both copies end up as 1.
    EXPECT_EQ(variables[2][0].subVariableId_, 1u);
    EXPECT_EQ(variables[2][1].subVariableId_, 1u);
    EXPECT_EQ(d.getFactorLists()[0][0].subIndices_, (Indices{0, 1}));
    EXPECT_EQ(d.getFactorLists()[1][0].subIndices_, (Indices{0, 1}));
    EXPECT_EQ(d.getEmptyFactorLists().at(Indices{1, 2})[0].subIndices_, (Indices{0, 1}));
}

TEST(GraphicalModelDecomposition, ReorderRejectsSubIndicesThatDoNotAscend) {
    // The expected expressions differ between ordinary and empty sub-factors, so each row also
    // tells which of the two lists must raise the failure.
    struct Case {
        const char* name;
        Indices subIndices;
        bool empty;
        const char* expression;
    };
    const Case cases[] = {
        {"descending after renumbering",
         {0, 1},
         false,
         "(*it2).subIndices_[i-1] < (*it2).subIndices_[i]"},
        {"same sub-variable twice",
         {1, 1},
         false,
         "(*it2).subIndices_[i-1] < (*it2).subIndices_[i]"},
        {"empty sub-factor", {0, 1}, true, "(*it3).subIndices_[i-1] < (*it3).subIndices_[i]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own object, so a reorder() stopped by the assertion cannot affect the
        // next row. Adding variable 2 before 1 makes reorder() swap the numbers: {0, 1} turns into
        // {1, 0}, which descends, and {1, 1} into {0, 0}, which does not strictly ascend.
        Decomposition d(3, 1, 1);
        d.addSubVariable(0, 2);
        d.addSubVariable(0, 1);
        if (c.empty) {
            d.addSubFactor(0, Indices{1, 2}, c.subIndices);
        } else {
            d.addSubFactor(0, 0, c.subIndices);
        }
        expectAssertion([&] { d.reorder(); }, c.expression);
    }
}

} // namespace
