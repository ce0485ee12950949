/*
 * Builds grid-shaped graphical models from a height, width, state count and pairwise function, and
 * checks their descriptions, sizes, factor order and table values. Each test of models constructs
 * a Grid with a behaviour, a number of tests and an offset, then asks getModel for one model by
 * index. That model is examined through its factors and through functions<0>(), the list of tables
 * that several factors may share. Expected factor counts follow from the shape: height x (width -
 * 1) + width x (height - 1) pairs, plus one unary factor per variable when unary terms are on.
 */
#include "kovarn/blackbox/blackboxtestgrid.hpp"

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/blackbox/blackboxtestbase.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/utilities/error.hpp"

#include "model_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Grid = kovarn::BlackBoxTestGrid<GM>;
using Pair = std::pair<std::size_t, std::size_t>;

using kovarn_test::pairwiseVariables;
using kovarn_test::tableOf;

// Counting by number of variables separates unary factors (order 1) from pairwise ones (order 2),
// which one numberOfFactors() total cannot do.
std::size_t countOfOrder(const GM& gm, std::size_t order) {
    std::size_t n = 0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        n += gm[f].numberOfVariables() == order ? 1 : 0;
    }
    return n;
}

// Pins the numeric values and the 4-byte size, so reordering the enumerators or changing their
// underlying type fails here.
TEST(BlackBoxBehaviour, Values) {
    static_assert(sizeof(kovarn::BlackBoxBehaviour) == 4, "32-bit");
    static_assert(sizeof(Grid::BlackBoxFunction) == 4, "32-bit");
    EXPECT_EQ(static_cast<int>(kovarn::PASS), 0);
    EXPECT_EQ(static_cast<int>(kovarn::OPTIMAL), 1);
    EXPECT_EQ(static_cast<int>(kovarn::FAIL), 2);
    EXPECT_EQ(static_cast<int>(Grid::RANDOM), 0);
    EXPECT_EQ(static_cast<int>(Grid::POTTS), 1);
    EXPECT_EQ(static_cast<int>(Grid::NEGATIVE_POTTS), 2);
}

TEST(BlackBoxTestGrid, InfoText) {
    struct Case {
        std::size_t height;
        std::size_t width;
        std::size_t states;
        bool varying;
        bool unary;
        Grid::BlackBoxFunction function;
        const char* text;
        const char* name;
    };
    // The variable count is height x width, as in 2 x 5 = 10, and varying states put a "<" before
    // the state count. The value 7 matches no enumerator, so its name is empty and two spaces
    // remain after the equals sign.
    const Case cases[] = {
        {4, 4, 2, false, true, Grid::POTTS,
         "    - 2nd order grid model with 16 variables and 2 states (functionType = potts with "
         "unary )",
         "potts with unary"},
        {3, 3, 2, true, false, Grid::RANDOM,
         "    - 2nd order grid model with 9 variables and <2 states (functionType = random "
         "without unary )",
         "varying states without unary"},
        {2, 5, 3, false, false, Grid::NEGATIVE_POTTS,
         "    - 2nd order grid model with 10 variables and 3 states (functionType = negative "
         "potts without unary )",
         "negative potts"},
        {3, 3, 2, false, true, static_cast<Grid::BlackBoxFunction>(7),
         "    - 2nd order grid model with 9 variables and 2 states (functionType =  with unary )",
         "unknown function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid(c.height, c.width, c.states, c.varying, c.unary, c.function, kovarn::PASS, 1, 0);
        EXPECT_EQ(grid.infoText(), c.text);
    }
    EXPECT_EQ(Grid::functionString(Grid::RANDOM), "random");
    EXPECT_EQ(Grid::functionString(Grid::POTTS), "potts");
    EXPECT_EQ(Grid::functionString(Grid::NEGATIVE_POTTS), "negative potts");
    EXPECT_EQ(Grid::functionString(static_cast<Grid::BlackBoxFunction>(-1)), "");
}

TEST(BlackBoxTestGrid, CountsBehaviourAndDeletionThroughTheBase) {
    // The unique_ptr below deletes a Grid through its base, which is undefined behaviour unless
    // the base destructor is virtual.
    static_assert(std::has_virtual_destructor<kovarn::BlackBoxTestBase<GM>>::value, "");
    static_assert(std::is_abstract<kovarn::BlackBoxTestBase<GM>>::value, "");
    std::unique_ptr<kovarn::BlackBoxTestBase<GM>> test(
        new Grid(2, 2, 2, false, true, Grid::POTTS, kovarn::OPTIMAL, 0, 0));
    EXPECT_EQ(test->numberOfTests(), 0u);
    EXPECT_EQ(test->behaviour(), kovarn::OPTIMAL);
    EXPECT_EQ(test->infoText(),
              "    - 2nd order grid model with 4 variables and 2 states (functionType = potts "
              "with unary )");
    // reset destroys the first grid through the base pointer. The second differs in behaviour and
    // count, so constants in place of the constructor arguments would show.
    test.reset(new Grid(2, 2, 2, false, true, Grid::POTTS, kovarn::FAIL, 5, 0));
    EXPECT_EQ(test->numberOfTests(), 5u);
    EXPECT_EQ(test->behaviour(), kovarn::FAIL);
}

TEST(BlackBoxTestGrid, RejectsAGridWhoseSizeOverflows) {
    // 2^32 x 2^32 is 2^64, which wraps to 0 in a 64-bit std::size_t, so an unchecked product would
    // look like an empty grid. The shift itself needs std::size_t to be wider than 32 bits.
    const std::size_t half = std::size_t(1) << 32;
    try {
        Grid grid(half, half, 2, false, true, Grid::POTTS, kovarn::PASS, 1, 0);
        ADD_FAILURE() << "no exception: " << grid.infoText();
    } catch (const kovarn::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Kovarn error: Grid size overflows the index type.");
    }
    // The largest sizes that fit, and empty grids, are accepted.
    Grid wide(1, ~std::size_t(0), 2, false, true, Grid::POTTS, kovarn::PASS, 0, 0);
    // A zero side gives 0 variables however large the other side is, and 1 x (2^64 - 1) above just
    // fits. getModel is not called on either grid, so no model of that size is built.
    Grid empty(0, ~std::size_t(0), 2, false, true, Grid::POTTS, kovarn::PASS, 0, 0);
    EXPECT_EQ(empty.infoText(),
              "    - 2nd order grid model with 0 variables and 2 states (functionType = potts "
              "with unary )");
    EXPECT_EQ(wide.numberOfTests(), 0u);
}

TEST(BlackBoxTestGrid, PairwiseKinds) {
    struct Case {
        Grid::BlackBoxFunction function;
        float low; // pairwise entries off the diagonal lie in [low, high]
        float high;
        bool pottsShape; // 0 on the diagonal, one value elsewhere
        const char* name;
    };
    // Equal low and high pin the Potts value exactly, while the random kinds get a range. The
    // upper bounds lie just under 2 and 1 because the check below is inclusive.
    const Case cases[] = {
        {Grid::RANDOM, 1.0f, 1.999999f, false, "random"},
        {Grid::POTTS, 3.0f, 3.0f, true, "potts"},
        {Grid::NEGATIVE_POTTS, -3.0f, -3.0f, true, "negative potts"},
        {static_cast<Grid::BlackBoxFunction>(3), 0.0f, 0.999999f, false, "unknown: defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid(3, 3, 2, false, false, c.function, kovarn::PASS, 2, 0);
        const GM gm = grid.getModel(1);
        ASSERT_EQ(gm.numberOfVariables(), 9u);
        // A 3 x 3 grid has 3 x 2 horizontal and 3 x 2 vertical pairs. With unary terms off, these
        // 12 are all the factors and table 0 is the pairwise one.
        ASSERT_EQ(gm.numberOfFactors(), 12u);
        EXPECT_EQ(countOfOrder(gm, 2), 12u);
        // One shared pairwise table.
        EXPECT_EQ(gm.functions<0>().size(), 1u);
        const auto& t = gm.functions<0>()[0];
        for (std::size_t x0 = 0; x0 < 2; ++x0) {
            for (std::size_t x1 = 0; x1 < 2; ++x1) {
                // Only Potts tables have a zero diagonal; for the other kinds equal labels must
                // fall in the range like any other entry.
                if (c.pottsShape && x0 == x1) {
                    EXPECT_EQ(t(x0, x1), 0.0f);
                } else {
                    EXPECT_GE(t(x0, x1), c.low);
                    EXPECT_LE(t(x0, x1), c.high);
                }
            }
        }
    }
}

TEST(BlackBoxTestGrid, UnaryTermsAreUniformFromOneToTwo) {
    Grid grid(2, 3, 3, false, true, Grid::POTTS, kovarn::PASS, 1, 0);
    const GM gm = grid.getModel(0);
    // Six unary factors, then 2 x 2 horizontal and 3 x 1 vertical pairs, which makes 7.
    ASSERT_EQ(gm.numberOfFactors(), 6u + 7u);
    // One shared unary table of 3 draws, then the shared Potts table.
    EXPECT_EQ(gm.functions<0>().size(), 2u);
    // The unary factors come first and in variable order, so factor v belongs to variable v.
    for (std::size_t v = 0; v < 6; ++v) {
        ASSERT_EQ(gm[v].numberOfVariables(), 1u);
        EXPECT_EQ(gm[v].variableIndex(0), v);
        EXPECT_EQ(gm.numberOfLabels(v), 3u);
    }
    // As all six unary factors share one table, looking at factor 0 covers them all.
    for (float x : tableOf(gm, 0)) {
        EXPECT_GE(x, 1.0f);
        EXPECT_LT(x, 2.0f);
    }
}

TEST(BlackBoxTestGrid, HeightIsRowsAndWidthIsColumns) {
    // Variable (column c, row r) is c + width * r; the walk runs down each column.
    Grid grid(2, 3, 2, false, false, Grid::POTTS, kovarn::PASS, 1, 0);
    const GM gm = grid.getModel(0);
    // With width 3, the walk starts at variable 0 with its right pair {0, 1} and lower pair {0,
    // 3}, goes down to 3 for {3, 4}, then on to column 1. A swap of height and width would change
    // both the numbering and this order.
    EXPECT_EQ(pairwiseVariables(gm),
              (std::vector<Pair>{{0, 1}, {0, 3}, {3, 4}, {1, 2}, {1, 4}, {4, 5}, {2, 5}}));
    Grid column(4, 1, 2, false, false, Grid::POTTS, kovarn::PASS, 1, 0);
    EXPECT_EQ(pairwiseVariables(column.getModel(0)), (std::vector<Pair>{{0, 1}, {1, 2}, {2, 3}}));
    // A single cell has no neighbour, so only its unary factor remains.
    Grid single(1, 1, 2, false, true, Grid::POTTS, kovarn::PASS, 1, 0);
    const GM one = single.getModel(0);
    EXPECT_EQ(one.numberOfVariables(), 1u);
    EXPECT_EQ(one.numberOfFactors(), 1u);
    EXPECT_EQ(countOfOrder(one, 2), 0u);
}

TEST(BlackBoxTestGrid, ModelIsDeterminedByOffsetPlusIndex) {
    Grid a(3, 3, 2, false, true, Grid::RANDOM, kovarn::PASS, 4, 0);
    Grid b(3, 3, 2, false, true, Grid::RANDOM, kovarn::PASS, 4, 2);
    // Offset 0 with index 3 and offset 2 with index 1 both add up to 3, so these models must match
    // table by table. Asking twice for index 3 shows that getModel carries no random state from
    // one call to the next.
    const GM a3 = a.getModel(3);
    const GM a3again = a.getModel(3);
    const GM b1 = b.getModel(1);
    const GM a0 = a.getModel(0);
    ASSERT_EQ(a3.numberOfFactors(), 21u);
    // One differing factor is enough to show that the sum 0 gives another model than the sum 3.
    bool someDiffer = false;
    for (std::size_t f = 0; f < a3.numberOfFactors(); ++f) {
        EXPECT_EQ(tableOf(a3, f), tableOf(a3again, f)) << f;
        EXPECT_EQ(tableOf(a3, f), tableOf(b1, f)) << f;
        someDiffer = someDiffer || tableOf(a3, f) != tableOf(a0, f);
    }
    EXPECT_TRUE(someDiffer);
}

TEST(BlackBoxTestGrid, VaryingStatesGivesOwnTablesAndSameLabelCounts) {
    Grid grid(3, 3, 2, true, true, Grid::RANDOM, kovarn::PASS, 1, 0);
    const GM gm = grid.getModel(0);
    ASSERT_EQ(gm.numberOfFactors(), 21u);
    // Without varying states the tables are shared; here each of the 9 unary and 12 pairwise
    // factors has its own.
    EXPECT_EQ(gm.functions<0>().size(), 21u);
    // A set collapses equal counts, so the result {2} means that every variable has exactly 2
    // labels.
    std::set<std::size_t> labels;
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        labels.insert(gm.numberOfLabels(v));
    }
    EXPECT_EQ(labels, (std::set<std::size_t>{2}));
}

} // namespace
