/*
 * Builds small graphical models, queries them, evaluates labelings, then copies and moves the
 * models. The helpers follow the order the model needs: a table is registered first, and the
 * identifier it yields is passed on to a factor with a variable list. Failure tests name the text
 * of the broken condition and its header, so rewording such a condition in the library means
 * changing the expectations here. Several tests inspect the model after a failure, because some
 * checks run before a factor is stored and others after it. The last test exercises the sorted set
 * on its own.
 */
#include "kovarn/graphicalmodel/graphicalmodel.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/randomaccessset.hpp"

#include "error_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Function = GM::ExplicitFunctionType;
using Space = GM::SpaceType;
using FunctionId = GM::FunctionIdentifier;

// The helpers below pass float tables and size_t labels straight to the model, so a changed alias
// stops the build here instead of converting values silently.
static_assert(std::is_same<GM::ValueType, float>::value, "model values are float");
static_assert(std::is_same<GM::IndexType, std::size_t>::value, "indices are size_t");
static_assert(std::is_same<GM::LabelType, std::size_t>::value, "labels are size_t");
static_assert(std::is_same<GM::OperatorType, kovarn::Adder>::value, "energies are sums");
static_assert(std::is_base_of<kovarn::FactorGraph<GM>, GM>::value, "model is a factor graph");

using kovarn_test::expectAssertion;

// Takes one entry per variable, the entry being that variable's label count: {2, 3} gives variable
// 0 two labels and variable 1 three.
Space makeSpace(std::vector<std::size_t> labels) { return Space(labels.begin(), labels.end()); }

// Fills the table by scalar index and leaves the rest at 0, so tests that care about the shape
// alone pass an empty value list. The list must not be longer than the table; nothing here checks
// that.
FunctionId addTable(GM& gm, std::vector<std::size_t> shape, std::vector<float> values) {
    Function f(shape.begin(), shape.end(), 0.0f);
    for (std::size_t i = 0; i < values.size(); ++i) {
        f(i) = values[i];
    }
    return gm.addFunction(f);
}

std::size_t addFactor(GM& gm, const FunctionId& id, std::vector<std::size_t> variables) {
    return gm.addFactor(id, variables.begin(), variables.end());
}

// The model of two binary variables with unary tables (1, 2) and (0.5, 4) and a Potts-like
// pairwise table over (0, 1).
GM makeExampleModel() {
    GM gm(makeSpace({2, 2}));
    addFactor(gm, addTable(gm, {2}, {1.0f, 2.0f}), {0});
    addFactor(gm, addTable(gm, {2}, {0.5f, 4.0f}), {1});
    // First coordinate fastest: (0,0), (1,0), (0,1), (1,1).
    addFactor(gm, addTable(gm, {2, 2}, {0.0f, 1.0f, 1.0f, 0.0f}), {0, 1});
    return gm;
}

// Compares addresses, not contents: a factor still tied to the model it was copied or moved from
// would look right until that model changed or was destroyed.
void expectFactorsPointTo(const GM& gm) {
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        EXPECT_EQ(&gm[f].graphicalModel(), &gm) << "factor " << f;
    }
}

const char* const kModelFile = "graphicalmodel.hpp";
const char* const kFactorFile = "graphicalmodel_factor.hpp";
const char* const kWrapperFile = "graphicalmodel_function_wrapper.hpp";

TEST(GraphicalModel, NewModelHasOneEmptyAdjacencyPerVariable) {
    const GM gm(makeSpace({2, 2, 2}));
    EXPECT_EQ(gm.numberOfVariables(), 3u);
    EXPECT_EQ(gm.numberOfFactors(), 0u);
    EXPECT_TRUE(gm.functions<0>().empty());
    for (std::size_t v = 0; v < 3; ++v) {
        EXPECT_EQ(gm.numberOfFactors(v), 0u);
        EXPECT_EQ(gm.numberOfLabels(v), 2u);
    }
    expectAssertion([&] { gm.numberOfFactors(3); }, "variableIndex < numberOfVariables()",
                    kModelFile);
}

TEST(GraphicalModel, AccessorsCheckTheirIndices) {
    GM gm(makeSpace({2, 3, 2}));
    // The 2 x 3 shape has to match the label counts of variables 0 and 1, otherwise adding the
    // factor below would fail.
    const FunctionId pair = addTable(gm, {2, 3}, {});
    addFactor(gm, pair, {0, 1});
    EXPECT_EQ(gm.numberOfLabels(1), 3u);
    // With an argument, numberOfVariables takes a factor index and counts that factor's variables;
    // without one it gives the model's total.
    EXPECT_EQ(gm.numberOfVariables(0), 2u);
    EXPECT_EQ(gm.variableOfFactor(0, 1), 1u);
    EXPECT_EQ(gm.factorOfVariable(1, 0), 0u);
    EXPECT_EQ(gm[0].functionIndex(), pair.functionIndex);

    expectAssertion([&] { gm.numberOfLabels(3); }, "index < this->numberOfVariables()", kModelFile);
    expectAssertion([&] { gm.numberOfVariables(1); }, "factorIndex < numberOfFactors()",
                    kModelFile);
    expectAssertion([&] { gm.variableOfFactor(1, 0); }, "factorIndex < numberOfFactors()",
                    kModelFile);
    expectAssertion([&] { gm.variableOfFactor(0, 2); },
                    "variableNumber < numberOfVariables(factorIndex)", kModelFile);
    expectAssertion([&] { gm.factorOfVariable(3, 0); }, "variableIndex < numberOfVariables()",
                    kModelFile);
    // Variable 2 exists but belongs to no factor, so the check on the variable passes and factor
    // number 0 is already out of range.
    expectAssertion([&] { gm.factorOfVariable(2, 0); },
                    "factorNumber < numberOfFactors(variableIndex)", kModelFile);
    expectAssertion([&] { gm[1]; }, "index < this->numberOfFactors()", kModelFile);
    expectAssertion([&] { gm[0].variableIndex(2); }, "j < variableIndices_.size()", kFactorFile);
}

TEST(GraphicalModel, AdjacencyListsFactorsAscending) {
    GM gm(makeSpace({2, 2, 2}));
    // Both factors below use this one identifier; variable 1 lies in both, so its adjacency is 0,
    // 1 while variables 0 and 2 have one entry.
    const FunctionId pair = addTable(gm, {2, 2}, {});
    EXPECT_EQ(addFactor(gm, pair, {0, 1}), 0u);
    EXPECT_EQ(addFactor(gm, pair, {1, 2}), 1u);
    EXPECT_EQ(gm.numberOfFactors(1), 2u);
    EXPECT_EQ(gm.factorOfVariable(1, 0), 0u);
    EXPECT_EQ(gm.factorOfVariable(1, 1), 1u);
    EXPECT_EQ(gm.numberOfFactors(0), 1u);
    EXPECT_EQ(gm.numberOfFactors(2), 1u);
    // Functions are never shared or merged: equal tables are stored twice.
    const FunctionId again = addTable(gm, {2, 2}, {});
    EXPECT_EQ(again.functionIndex, 1u);
    EXPECT_EQ(gm.functions<0>().size(), 2u);
}

TEST(GraphicalModel, RejectedVariableListsLeaveTheModelUnchanged) {
    struct Case {
        std::vector<std::size_t> variables;
        const char* expression;
    };
    // The list {3} has one variable against a two-dimensional table, yet the range condition is
    // the one expected: the variable list is checked before it is compared with the function.
    const Case cases[] = {
        {{2, 1}, "variableIndices_[i - 1] <= variableIndices_[i]"},
        {{3}, "variableIndices_[0] < gm->numberOfVariables()"},
        {{1, 3}, "variableIndices_[i] < gm->numberOfVariables()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        GM gm(makeSpace({2, 2, 2}));
        const FunctionId pair = addTable(gm, {2, 2}, {});
        expectAssertion([&] { addFactor(gm, pair, c.variables); }, c.expression, kFactorFile);
        // Neither the factor list nor any adjacency may have grown, so a caller can catch the
        // failure and go on with the same model.
        EXPECT_EQ(gm.numberOfFactors(), 0u);
        for (std::size_t v = 0; v < 3; ++v) {
            EXPECT_EQ(gm.numberOfFactors(v), 0u);
        }
    }
}

TEST(GraphicalModel, RepeatedVariableIsListedOnce) {
    GM gm(makeSpace({2, 3}));
    const FunctionId pair = addTable(gm, {3, 3}, {});
    // The factor keeps both positions, hence two variables for factor 0, while the adjacency of
    // variable 1 holds the factor once. The condition on the list allows equal neighbours and
    // refuses descending ones.
    EXPECT_EQ(addFactor(gm, pair, {1, 1}), 0u);
    EXPECT_EQ(gm.numberOfFactors(1), 1u);
    EXPECT_EQ(gm.numberOfVariables(0), 2u);
}

TEST(GraphicalModel, InconsistentFactorFailsAndStaysInTheModel) {
    struct Case {
        const char* name;
        std::vector<std::size_t> shape;
        std::vector<std::size_t> variables;
        std::size_t functionIndexOffset;
        const char* expression;
    };
    // In "extents" position 0 agrees (2 and 2) and position 1 does not (2 labels against 3). In
    // "function index" the single stored table has index 0, and the offset makes it 1, which is
    // not below the size 1.
    const Case cases[] = {
        {"extents",
         {2, 3},
         {0, 1},
         0,
         "factor.numberOfLabels(i) == meta::FieldAccess::template byIndex<IX> "
         "(gm.functionDataField_).functionData_.functions_[functionIndex].shape(i)"},
        {"order", {2}, {0, 1}, 0, "numVar == dimFunction"},
        {"function index",
         {2, 2},
         {0, 1},
         1,
         "functionIndex < meta::FieldAccess::template byIndex<IX> "
         "(gm.functionDataField_).functionData_.functions_.size()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GM gm(makeSpace({2, 2}));
        FunctionId id = addTable(gm, c.shape, {});
        id.functionIndex += c.functionIndexOffset;
        expectAssertion([&] { addFactor(gm, id, c.variables); }, c.expression, kWrapperFile);
        // Unlike a bad variable list, a mismatch with the function is found after the factor has
        // been stored and entered in the adjacency of variables 0 and 1. A caller that catches
        // this failure holds a model with the bad factor in it.
        EXPECT_EQ(gm.numberOfFactors(), 1u);
        EXPECT_EQ(gm.numberOfFactors(0), 1u);
        EXPECT_EQ(gm.numberOfFactors(1), 1u);
    }
}

// A factor whose function has another order fails its check but stays in the model;
// evaluating it must fail instead of reading more (or fewer) labels than the factor has.
TEST(GraphicalModel, FactorOfAnotherOrderThanItsFunctionIsNotEvaluated) {
    struct Case {
        const char* name;
        std::vector<std::size_t> shape;
        std::vector<std::size_t> variables;
    };
    // Function order against factor order: 2 and 1, 1 and 2, 1 and 0.
    const Case cases[] = {
        {"function of higher order", {2, 2}, {0}},
        {"function of lower order", {2}, {0, 1}},
        {"constant factor of a unary function", {2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GM gm(makeSpace({2, 2}));
        const FunctionId id = addTable(gm, c.shape, {});
        expectAssertion([&] { addFactor(gm, id, c.variables); }, "numVar == dimFunction",
                        kWrapperFile);
        ASSERT_EQ(gm.numberOfFactors(), 1u);
        const std::vector<std::size_t> labels = {1, 1};
        // Evaluation through the model and the direct call on the factor below must both stop at
        // the comparison of orders.
        expectAssertion([&] { gm.evaluate(labels); }, "functionDimension() == numberOfVariables()",
                        kFactorFile);
        expectAssertion([&] { gm[0](labels.begin()); },
                        "functionDimension() == numberOfVariables()", kFactorFile);
    }
}

TEST(GraphicalModel, UnknownFunctionTypeIsALibraryError) {
    GM gm(makeSpace({2, 2}));
    FunctionId id = addTable(gm, {2}, {});
    // The table was registered under type 0, the one list these tests use; 1 names no function
    // type of this model.
    id.functionType = 1;
    try {
        addFactor(gm, id, {0});
        ADD_FAILURE() << "no exception";
    } catch (const kovarn::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Kovarn error: Incorrect function type id.");
    }
    // The type is looked up after the factor was stored, so the factor remains here too.
    EXPECT_EQ(gm.numberOfFactors(), 1u);
}

TEST(GraphicalModel, FunctionWithoutStorageIsRejectedBeforeStoring) {
    GM gm(makeSpace({2}));
    try {
        gm.addFunction(Function());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // This message names neither a condition nor a header, so it is compared whole instead of
        // through expectAssertion.
        EXPECT_STREQ(e.what(), "Assertion failed.");
    }
    EXPECT_TRUE(gm.functions<0>().empty());
}

// A moved-in table and reserved storage give the same model as copies added without
// reserving: same handles, tables, adjacency and energies.
TEST(GraphicalModel, MovedTablesAndReservedStorageBuildTheSameModel) {
    const GM copied = makeExampleModel();
    GM moved(makeSpace({2, 2}));
    // Reserving may not change any count: variable 0 and variable 1 each end up in two factors,
    // their unary one and the shared pairwise one.
    moved.reserveFactors(3);
    moved.reserveFactorsOfVariable(0, 2);
    moved.reserveFactorsOfVariable(1, 2);
    for (std::size_t f = 0; f < copied.numberOfFactors(); ++f) {
        // A local copy is taken first, so that moving from it leaves the const model intact for
        // the comparisons below.
        Function table = copied.functions<0>()[copied[f].functionIndex()];
        const FunctionId id = moved.addFunction(std::move(table));
        EXPECT_EQ(table.size(), 0u) << "the table was copied, not moved";
        EXPECT_EQ(id.functionIndex, copied[f].functionIndex());
        std::vector<std::size_t> variables(copied[f].variableIndicesBegin(),
                                           copied[f].variableIndicesEnd());
        EXPECT_EQ(addFactor(moved, id, variables), f);
    }
    for (std::size_t v = 0; v < 2; ++v) {
        ASSERT_EQ(moved.numberOfFactors(v), copied.numberOfFactors(v));
        for (std::size_t k = 0; k < moved.numberOfFactors(v); ++k) {
            EXPECT_EQ(moved.factorOfVariable(v, k), copied.factorOfVariable(v, k));
        }
    }
    for (const std::vector<std::size_t>& x : {std::vector<std::size_t>{0, 0}, {1, 0}, {0, 1}}) {
        // Exact equality is fair here, since both models add the same floats in the same factor
        // order.
        EXPECT_EQ(moved.evaluate(x), copied.evaluate(x));
    }
    expectAssertion([&] { moved.reserveFactorsOfVariable(2, 1); },
                    "variableIndex < numberOfVariables()", kModelFile);
}

TEST(GraphicalModel, EvaluatesTheSumOfItsFactors) {
    const GM gm = makeExampleModel();
    struct Case {
        std::vector<std::size_t> labels;
        float value;
    };
    // Unary, unary, pairwise: (0, 0) gives 1 + 0.5 + 0 = 1.5, (1, 0) gives 2 + 0.5 + 1 = 3.5, (0,
    // 1) gives 1 + 4 + 1 = 6 and (1, 1) gives 2 + 4 + 0 = 6.
    const Case cases[] = {{{0, 0}, 1.5f}, {{1, 0}, 3.5f}, {{0, 1}, 6.0f}, {{1, 1}, 6.0f}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(gm.evaluate(c.labels), c.value);
        // An iterator or a pointer carries no length, so the caller must provide a label for each
        // variable of the model.
        EXPECT_FLOAT_EQ(gm.evaluate(c.labels.begin()), c.value);
        EXPECT_FLOAT_EQ(gm.evaluate(c.labels.data()), c.value);
    }
    // Label 2 is one past the last label of variable 1, which has the labels 0 and 1.
    const std::vector<std::size_t> bad = {0, 2};
    expectAssertion([&] { gm.evaluate(bad); },
                    "labelIndices[factors_[j].variableIndex(i)] < factors_[j].numberOfLabels(i)",
                    kModelFile);
}

TEST(GraphicalModel, ConstantFactorAddsItsValue) {
    GM gm(makeSpace({2}));
    const std::size_t* none = nullptr;
    // An empty shape range makes a table without dimensions that holds the single value 2.5. The
    // factor over no variables shows up in no adjacency, yet evaluation still adds it.
    const FunctionId constant = gm.addFunction(Function(none, none, 2.5f));
    EXPECT_EQ(gm.addFactor(constant, none, none), 0u);
    EXPECT_EQ(gm.numberOfVariables(0), 0u);
    EXPECT_EQ(gm.numberOfFactors(0), 0u);
    EXPECT_FLOAT_EQ(gm.evaluate(std::vector<std::size_t>{1}), 2.5f);
}

TEST(GraphicalModel, TruncationTestsSkipFactorsThatAreNotPairwise) {
    GM gm(makeSpace({2, 2}));
    addFactor(gm, addTable(gm, {2}, {0.0f, 1.0f}), {0});
    // On two labels the absolute and the squared difference coincide (0 or 1), so this table
    // passes both tests below. The unary factor must answer false rather than fail.
    addFactor(gm, addTable(gm, {2, 2}, {0.0f, 1.0f, 1.0f, 0.0f}), {0, 1});
    EXPECT_FALSE(gm[0].isTruncatedAbsoluteDifference());
    EXPECT_FALSE(gm[0].isTruncatedSquaredDifference());
    EXPECT_TRUE(gm[1].isTruncatedAbsoluteDifference());
    EXPECT_TRUE(gm[1].isTruncatedSquaredDifference());
}

TEST(GraphicalModel, FactorSizeIsTheNumberOfLabelCombinations) {
    GM gm(makeSpace({2, 3, std::size_t(1) << 40, std::size_t(1) << 40}));
    addFactor(gm, addTable(gm, {2, 3}, {}), {0, 1});
    EXPECT_EQ(gm[0].size(), 6u);
    // A factor that disagrees with its function stays in the model; its label count
    // overflows and is refused rather than wrapped.
    expectAssertion(
        [&] {
            addFactor(gm, addTable(gm, {2, 2}, {}), {2, 3});
        },
        "factor.numberOfLabels(i) == meta::FieldAccess::template byIndex<IX> "
        "(gm.functionDataField_).functionData_.functions_[functionIndex].shape(i)",
        kWrapperFile);
    // The condition divides instead of multiplying: after the first variable the result is 2^40,
    // while the largest 64-bit value divided by 2^40 is 2^24 - 1, so the second step is refused
    // before it can wrap.
    expectAssertion([&] { gm[1].size(); },
                    "labels == 0 || result <= std::numeric_limits<std::size_t>::max() / labels",
                    kFactorFile);
}

TEST(GraphicalModel, CopiesAreDeepAndTheirFactorsPointToTheCopy) {
    const std::vector<std::size_t> labels = {1, 0};
    GM* original = new GM(makeExampleModel());
    const GM copy(*original);
    // Starts with another number of variables, so anything left over from before the assignment
    // would show in the counts.
    GM assigned(makeSpace({3}));
    assigned = *original;
    delete original; // the copies must not refer to it any more
    for (const GM* gm : std::vector<const GM*>{&copy, &assigned}) {
        EXPECT_EQ(gm->numberOfVariables(), 2u);
        EXPECT_EQ(gm->numberOfFactors(), 3u);
        EXPECT_EQ(gm->numberOfFactors(1), 2u);
        expectFactorsPointTo(*gm);
        EXPECT_FLOAT_EQ(gm->evaluate(labels), 3.5f);
    }
    // Self-assignment keeps the model intact.
    const GM& alias = assigned;
    // Source and target are the same object here; an assignment that dropped its old content
    // before copying would lose the model.
    assigned = alias;
    expectFactorsPointTo(assigned);
    EXPECT_FLOAT_EQ(assigned.evaluate(labels), 3.5f);
}

TEST(GraphicalModel, MovesHandOverFactorsAndEmptyTheSource) {
    const std::vector<std::size_t> labels = {1, 0};
    GM source = makeExampleModel();
    GM moved(std::move(source));
    expectFactorsPointTo(moved);
    EXPECT_FLOAT_EQ(moved.evaluate(labels), 3.5f);
    // The standard promises just a valid state for moved-from library types; this model promises
    // more, namely no variables and no factors.
    EXPECT_EQ(source.numberOfVariables(), 0u); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.numberOfFactors(), 0u);

    GM target(makeSpace({4, 4, 4}));
    {
        // The block ends the life of the source before the checks, so a factor still pointing to
        // it would dangle.
        GM temporary = makeExampleModel();
        target = std::move(temporary);
    }
    expectFactorsPointTo(target);
    EXPECT_EQ(target.numberOfVariables(), 2u);
    EXPECT_FLOAT_EQ(target.evaluate(labels), 3.5f);

    // A moved-from model can be assigned to again.
    source = target;
    expectFactorsPointTo(source);
    EXPECT_FLOAT_EQ(source.evaluate(labels), 3.5f);
}

TEST(GraphicalModel, ModelsInAVectorSurviveReallocation) {
    std::vector<GM> models;
    // The vector outgrows its storage along the way and relocates the models it already holds;
    // their factors must follow to the new addresses.
    for (int i = 0; i < 8; ++i) {
        models.push_back(makeExampleModel());
    }
    for (const GM& gm : models) {
        expectFactorsPointTo(gm);
        EXPECT_FLOAT_EQ(gm.evaluate(std::vector<std::size_t>{0, 1}), 6.0f);
    }
}

TEST(RandomAccessSet, KeepsKeysSortedAndUnique) {
    kovarn::RandomAccessSet<std::size_t> set;
    const std::size_t keys[] = {7, 1, 4, 1, 9, 7};
    // The second 1 (position 3) and the second 7 (position 5) are refused. The returned position
    // must still lead to the key that is already there.
    const bool inserted[] = {true, true, true, false, true, false};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto result = set.insert(keys[i]);
        EXPECT_EQ(result.second, inserted[i]) << keys[i];
        EXPECT_EQ(*result.first, keys[i]);
    }
    ASSERT_EQ(set.size(), 4u);
    const std::size_t sorted[] = {1, 4, 7, 9};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set[i], sorted[i]);
    }
    // Gives the first key not below the argument: 7 for 5, and the end for 10, which lies above
    // all keys.
    EXPECT_EQ(*set.lower_bound(5), 7u);
    EXPECT_TRUE(set.lower_bound(10) == set.end());
    const kovarn::RandomAccessSet<std::size_t> copy(set);
    EXPECT_EQ(std::vector<std::size_t>(copy.begin(), copy.end()),
              std::vector<std::size_t>(sorted, sorted + 4));
}

} // namespace
