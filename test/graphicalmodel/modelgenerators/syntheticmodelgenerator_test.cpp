/*
 * Pins down the grid models that the synthetic generator builds: factor order, table sharing,
 * exact random values and error messages. Most tests fill a Parameter, call buildGrid with a seed
 * and extents, then read tables back through the factors' function indices; a few call addFunction
 * or addUnaries directly on a model from getGM. Random values come from the process-wide std::rand
 * state, so replaying a sequence means calling std::srand first and then drawing in the
 * generator's own order. Unary factors precede pairwise ones, which is why factor numbers such as
 * 9 or 4 select the first pair.
 */
#include "kovarn/graphicalmodel/modelgenerators/syntheticmodelgenerator.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/utilities/error.hpp"

#include "model_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Generator = kovarn::SyntheticModelGenerator2<GM>;
using Parameter = Generator::Parameter;
using Pair = std::pair<std::size_t, std::size_t>;

using kovarn_test::pairwiseVariables;
using kovarn_test::tableOf;

// Sets only kinds and parameters, with the first-order entry ahead of the second-order one.
// Sharing flags and varyingStates_ keep their defaults, so both orders share one table unless a
// test changes the result. An empty list goes with NONE, which takes no parameters.
Parameter makeParameter(Generator::FunctionTypes first, std::vector<float> firstParameter,
                        Generator::FunctionTypes second, std::vector<float> secondParameter) {
    Parameter p;
    p.functionTypes_ = {first, second};
    p.functionParameters_ = {std::move(firstParameter), std::move(secondParameter)};
    return p;
}

// The uniform draw of the generator, step by step in the precisions it prescribes.
float expectedUniform(float p0, float p1) {
    // Consumes exactly one std::rand value, so the order of calls is part of the expected result.
    // The remainder is at most 999999, which a float holds exactly.
    const float u = static_cast<float>(std::rand() % 1000000);
    const float t = u * (p1 - p0);
    // The product is rounded to float before the double scaling, and callers compare with exact
    // equality, so moving a cast could change the last bit. For p0 = -0.5, p1 = 3 and a remainder
    // of 500000, t is 1750000, which scales to 1.75 and gives 1.25.
    return static_cast<float>(static_cast<double>(t) * 1e-6 + static_cast<double>(p0));
}

TEST(SyntheticModelGenerator2, DefaultParameter) {
    const Parameter p;
    EXPECT_TRUE(p.isConsistent());
    ASSERT_EQ(p.functionTypes_.size(), 2u);
    EXPECT_EQ(p.functionTypes_[0], Generator::UNIFORM_RANDOM);
    EXPECT_EQ(p.functionTypes_[1], Generator::UNIFORM_RANDOM);
    EXPECT_EQ(p.functionParameters_, (std::vector<std::vector<float>>{{0, 1}, {0, 1}}));
    EXPECT_EQ(p.sharedFunctions_, (std::vector<bool>{true, true}));
    EXPECT_FALSE(p.varyingStates_);
    Parameter q;
    // Three flags against two kinds: a length mismatch between the lists is enough to make the
    // parameter inconsistent.
    q.sharedFunctions_.push_back(true);
    EXPECT_FALSE(q.isConsistent());
}

TEST(SyntheticModelGenerator2, ThreeByThreeGridHasFactorOrderAndSharedTables) {
    const GM gm = Generator().buildGrid(0, 3, 3, 2, Parameter());
    ASSERT_EQ(gm.numberOfVariables(), 9u);
    // 9 unary factors plus 12 pairs, 6 along either axis. The two tables are one for all unaries
    // and one for all pairs.
    ASSERT_EQ(gm.numberOfFactors(), 21u);
    ASSERT_EQ(gm.functions<0>().size(), 2u);
    for (std::size_t v = 0; v < 9; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(gm.numberOfLabels(v), 2u);
        ASSERT_EQ(gm[v].numberOfVariables(), 1u);
        EXPECT_EQ(gm[v].variableIndex(0), v);
        // The shared unary table is added before the pairwise one, hence index 0 here and index 1
        // for factors 9 to 20.
        EXPECT_EQ(gm[v].functionIndex(), 0u);
    }
    for (std::size_t f = 9; f < 21; ++f) {
        EXPECT_EQ(gm[f].functionIndex(), 1u);
    }
    // Variables are visited in the order 0, 3, 6, 1, 4, 7, 2, 5, 8, and a variable v links first
    // to v + 1, then to v + 3, where those neighbours exist. Variable 6 has no v + 3, so {6, 7} is
    // followed directly by {1, 2}.
    const std::vector<Pair> expected = {{0, 1}, {0, 3}, {3, 4}, {3, 6}, {6, 7}, {1, 2},
                                        {1, 4}, {4, 5}, {4, 7}, {7, 8}, {2, 5}, {5, 8}};
    EXPECT_EQ(pairwiseVariables(gm), expected);
    const auto& unary = gm.functions<0>()[0];
    const auto& pairwise = gm.functions<0>()[1];
    ASSERT_EQ(unary.dimension(), 1u);
    ASSERT_EQ(pairwise.dimension(), 2u);
    EXPECT_EQ(pairwise.shape(0), 2u);
    EXPECT_EQ(pairwise.shape(1), 2u);
    for (const std::vector<float>& t : {tableOf(gm, 0), tableOf(gm, 9)}) {
        for (float x : t) {
            EXPECT_GE(x, 0.0f);
            EXPECT_LT(x, 1.0f);
        }
    }
}

TEST(SyntheticModelGenerator2, DrawsFollowThePlatformGeneratorInOrder) {
    // Unary table of variable 0 first, then the pairwise table with x1 running fastest.
    const Parameter p =
        makeParameter(Generator::UNIFORM_RANDOM, {1, 2}, Generator::UNIFORM_RANDOM, {-0.5f, 3});
    // The seed is 2^32 + 7, wider than the unsigned value std::srand takes. Replaying with 7
    // matches only if the low 32 bits are what counts.
    const GM gm = Generator().buildGrid(0x100000007ull, 2, 2, 3, p);
    // Reseeding has to come after buildGrid, which draws from the same global state. From here on
    // 3 unary draws and then 9 pairwise draws must follow without any other std::rand call between
    // them.
    std::srand(7u);
    std::vector<float> unary(3);
    for (float& x : unary) {
        x = expectedUniform(1, 2);
    }
    EXPECT_EQ(tableOf(gm, 0), unary);
    // A 2 by 2 grid has unary factors 0 to 3, so factor 4 is the first pair.
    const auto& pairwise = gm.functions<0>()[gm[4].functionIndex()];
    for (std::size_t x0 = 0; x0 < 3; ++x0) {
        for (std::size_t x1 = 0; x1 < 3; ++x1) {
            EXPECT_EQ(pairwise(x0, x1), expectedUniform(-0.5f, 3)) << x0 << "," << x1;
        }
    }
}

TEST(SyntheticModelGenerator2, SameSeedGivesIdenticalTables) {
    const Generator g;
    const Parameter p =
        makeParameter(Generator::UNIFORM_RANDOM, {0, 1}, Generator::RANDOM_POTTS, {1, 4});
    const GM a = g.buildGrid(5, 4, 3, 3, p);
    // The first build has already advanced the global random state, so equality with it shows that
    // buildGrid reseeds on entry rather than continuing the sequence.
    const GM b = g.buildGrid(5, 4, 3, 3, p);
    const GM c = g.buildGrid(6, 4, 3, 3, p);
    ASSERT_EQ(a.numberOfFactors(), b.numberOfFactors());
    for (std::size_t f = 0; f < a.numberOfFactors(); ++f) {
        EXPECT_EQ(tableOf(a, f), tableOf(b, f)) << f;
    }
    EXPECT_NE(tableOf(a, 0), tableOf(c, 0));
}

TEST(SyntheticModelGenerator2, VaryingStatesGivesEveryFactorItsOwnTable) {
    Parameter p;
    // The sharing flags are still true here, so this setting overrides them: 9 unary and 12
    // pairwise tables instead of 2. Label counts remain 2 for all variables.
    p.varyingStates_ = true;
    const GM gm = Generator().buildGrid(1, 3, 3, 2, p);
    ASSERT_EQ(gm.numberOfFactors(), 21u);
    EXPECT_EQ(gm.functions<0>().size(), 21u);
    std::set<std::size_t> functions;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        functions.insert(gm[f].functionIndex());
    }
    EXPECT_EQ(functions.size(), 21u);
    for (std::size_t v = 0; v < 9; ++v) {
        EXPECT_EQ(gm.numberOfLabels(v), 2u);
    }
}

TEST(SyntheticModelGenerator2, UnsharedFlagsPerOrder) {
    Parameter p;
    p.sharedFunctions_ = {false, true};
    const GM gm = Generator().buildGrid(1, 3, 2, 2, p);
    // 6 unary tables and 1 shared pairwise table.
    EXPECT_EQ(gm.functions<0>().size(), 7u);
    p.sharedFunctions_ = {true, false};
    const GM gm2 = Generator().buildGrid(1, 3, 2, 2, p);
    // One shared unary table, plus one table for each of the 7 pairs of a 3 by 2 grid: 4 along the
    // longer axis and 3 along the shorter.
    EXPECT_EQ(gm2.functions<0>().size(), 1u + 7u);
}

TEST(SyntheticModelGenerator2, NoUnariesDrawNothing) {
    const Parameter withUnary =
        makeParameter(Generator::UNIFORM_RANDOM, {0, 1}, Generator::UNIFORM_RANDOM, {0, 1});
    const Parameter without = makeParameter(Generator::NONE, {}, Generator::UNIFORM_RANDOM, {0, 1});
    const GM a = Generator().buildGrid(3, 3, 3, 2, withUnary);
    const GM b = Generator().buildGrid(3, 3, 3, 2, without);
    ASSERT_EQ(b.numberOfFactors(), 12u);
    EXPECT_EQ(b.functions<0>().size(), 1u);
    EXPECT_EQ(pairwiseVariables(a), pairwiseVariables(b));
    // Both builds use seed 3, but the first spends two draws on its shared unary table before the
    // pairwise one. Its pair table therefore starts at the third draw, while the model without
    // unaries starts at the first. Factor 9 and factor 0 are the same pair, {0, 1}.
    EXPECT_NE(tableOf(a, 9), tableOf(b, 0));
}

TEST(SyntheticModelGenerator2, DegenerateGridShapes) {
    const Parameter p = makeParameter(Generator::NONE, {}, Generator::POTTS, {1});
    const GM column = Generator().buildGrid(0, 1, 4, 2, p);
    // With one extent equal to 1 only neighbours along the other axis remain, so both orientations
    // give the same chain of three pairs.
    EXPECT_EQ(pairwiseVariables(column), (std::vector<Pair>{{0, 1}, {1, 2}, {2, 3}}));
    const GM row = Generator().buildGrid(0, 4, 1, 2, p);
    EXPECT_EQ(pairwiseVariables(row), (std::vector<Pair>{{0, 1}, {1, 2}, {2, 3}}));
    // A single variable: no pairwise table is built, so its kind is never checked.
    const Parameter bad = makeParameter(Generator::CONSTANT, {2}, Generator::NONE, {});
    const GM single = Generator().buildGrid(0, 1, 1, 3, bad);
    ASSERT_EQ(single.numberOfFactors(), 1u);
    EXPECT_EQ(tableOf(single, 0), (std::vector<float>{2, 2, 2}));
}

TEST(SyntheticModelGenerator2, DeterministicTables) {
    struct Case {
        Generator::FunctionTypes type;
        std::vector<float> parameter;
        std::vector<float> table; // first coordinate fastest
        const char* name;
    };
    const Case cases[] = {
        {Generator::POTTS, {3}, {0, 3, 3, 0}, "potts"},
        {Generator::POTTS, {-3}, {0, -3, -3, 0}, "negative potts"},
        {Generator::CONSTANT, {1.5f}, {1.5f, 1.5f, 1.5f, 1.5f}, "constant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 2 by 1 grid without unaries has a single pair, so factor 0 carries the table under
        // test.
        const GM gm = Generator().buildGrid(
            0, 2, 1, 2, makeParameter(Generator::NONE, {}, c.type, c.parameter));
        ASSERT_EQ(gm.numberOfFactors(), 1u);
        EXPECT_EQ(tableOf(gm, 0), c.table);
    }
}

TEST(SyntheticModelGenerator2, AddFunctionOnNonSquareShape) {
    GM gm = Generator().getGM(2, 3, false);
    // Unequal extents reveal swapped coordinates. The row x0 = 2 has no equal partner among x1 = 0
    // and 1, so both of its entries are 2.
    const std::size_t shape[] = {3, 2};
    const auto id = Generator().addFunction(gm, Generator::POTTS, {2}, shape, shape + 2);
    EXPECT_EQ(id.functionIndex, 0u);
    const auto& f = gm.functions<0>()[0];
    EXPECT_EQ(f.shape(0), 3u);
    EXPECT_EQ(f.shape(1), 2u);
    for (std::size_t x0 = 0; x0 < 3; ++x0) {
        for (std::size_t x1 = 0; x1 < 2; ++x1) {
            EXPECT_EQ(f(x0, x1), x0 == x1 ? 0.0f : 2.0f);
        }
    }
    // addFunction stores a table only; no factor refers to it until one is added separately.
    EXPECT_EQ(gm.numberOfFactors(), 0u);
}

TEST(SyntheticModelGenerator2, AddFunctionNeedsTwoExtents) {
    GM gm = Generator().getGM(1, 2, false);
    const std::size_t shape[] = {2};
    // One kind that draws and one that doesn't, both with valid parameters, so the single extent
    // is the only reason to fail.
    for (const auto& kind : {std::make_pair(Generator::UNIFORM_RANDOM, std::vector<float>{0, 1}),
                             std::make_pair(Generator::POTTS, std::vector<float>{1})}) {
        SCOPED_TRACE(kind.first);
        try {
            Generator().addFunction(gm, kind.first, kind.second, shape, shape + 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Assertion failed.");
        }
    }
    // The extent check fires before a table is stored, leaving the model as it was.
    EXPECT_EQ(gm.functions<0>().size(), 0u);
}

TEST(SyntheticModelGenerator2, RandomPottsUsesOneDraw) {
    Parameter p = makeParameter(Generator::NONE, {}, Generator::RANDOM_POTTS, {1, 2});
    // Gives the 12 pairs separate tables, so the weight is checked on 12 draws instead of one.
    p.varyingStates_ = true;
    const GM gm = Generator().buildGrid(11, 3, 3, 3, p);
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& t = gm.functions<0>()[gm[f].functionIndex()];
        // An off-diagonal entry serves as the reference weight. The remaining off-diagonal entries
        // must equal it exactly, which would fail if entries were drawn one by one.
        const float w = t(1, 0);
        EXPECT_GE(w, 1.0f);
        EXPECT_LT(w, 2.0f);
        for (std::size_t x0 = 0; x0 < 3; ++x0) {
            for (std::size_t x1 = 0; x1 < 3; ++x1) {
                EXPECT_EQ(t(x0, x1), x0 == x1 ? 0.0f : w);
            }
        }
    }
}

TEST(SyntheticModelGenerator2, IntegerDrawsStayInRange) {
    Parameter p =
        makeParameter(Generator::INTEGER_RANDOM, {2, 5}, Generator::INTEGER_RANDOM, {-1, 1.5f});
    p.varyingStates_ = true;
    const GM gm = Generator().buildGrid(2, 4, 4, 3, p);
    std::set<float> unaryValues;
    std::set<float> pairwiseValues;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        for (float x : tableOf(gm, f)) {
            (gm[f].numberOfVariables() == 1 ? unaryValues : pairwiseValues).insert(x);
        }
    }
    // The upper bound is excluded: a range of 3 starting at 2 yields 2, 3 and 4. Comparing whole
    // sets also requires each value to turn up at least once for this seed.
    EXPECT_EQ(unaryValues, (std::set<float>{2, 3, 4}));
    // Range 2.5 truncates to 2: the values -1 and 0.
    EXPECT_EQ(pairwiseValues, (std::set<float>{-1, 0}));
}

TEST(SyntheticModelGenerator2, RejectsBadParameters) {
    using G = Generator;
    // One rejected call: the grid extents and parameter to pass, the kind of exception expected,
    // and the text its message must begin with. For assertions, text holds just the failed
    // condition.
    struct Case {
        Parameter parameter;
        std::size_t width;
        std::size_t height;
        bool libraryError; // RuntimeError, else an assertion
        const char* text;
        const char* name;
    };
    Parameter inconsistent;
    // Leaves one flag against two kinds, so the consistency check fails before the tables are
    // looked at.
    inconsistent.sharedFunctions_.pop_back();
    Parameter threeKinds;
    // All three lists grow together, so the parameter stays consistent and the separate check for
    // exactly two kinds is the one that rejects it.
    threeKinds.functionTypes_.push_back(G::CONSTANT);
    threeKinds.functionParameters_.push_back({1});
    threeKinds.sharedFunctions_.push_back(true);
    // Second-order cases use NONE for the first order so that the unary step passes. The integer
    // range {2, 2.5} truncates to 0, which leaves no value to draw, and 1e30 exceeds what a 64-bit
    // integer can hold; both give the same message. In the last case the parameter is valid, but
    // 2^32 times 2^32 is 2^64, one more than the largest 64-bit index.
    const Case cases[] = {
        {inconsistent, 2, 2, false, "parameter.isConsistent()", "inconsistent"},
        {threeKinds, 2, 2, false, "parameter.functionTypes_.size() == 2", "three kinds"},
        {makeParameter(G::POTTS, {1}, G::POTTS, {1}), 2, 2, true,
         "Kovarn error: Unknown function type for unary factors.", "first-order potts"},
        {makeParameter(G::RANDOM_POTTS, {0, 1}, G::POTTS, {1}), 2, 2, true,
         "Kovarn error: Unknown function type for unary factors.", "first-order random potts"},
        {makeParameter(G::NONE, {}, G::NONE, {}), 2, 2, true,
         "Kovarn error: Unknown function type for unary factors.", "second-order none"},
        {makeParameter(G::CONSTANT, {1, 2}, G::POTTS, {1}), 2, 2, false,
         "functionParameter.size() == 1", "constant with two entries"},
        {makeParameter(G::NONE, {}, G::POTTS, {}), 2, 2, false, "functionParameter.size() == 1",
         "potts without entry"},
        {makeParameter(G::UNIFORM_RANDOM, {1}, G::POTTS, {1}), 2, 2, false,
         "functionParameter.size() == 2", "uniform with one entry"},
        {makeParameter(G::NONE, {}, G::RANDOM_POTTS, {1, 2, 3}), 2, 2, false,
         "functionParameter.size() == 2", "random potts with three entries"},
        {makeParameter(G::INTEGER_RANDOM, {2, 1}, G::POTTS, {1}), 2, 2, false,
         "functionParameter[0] <= functionParameter[1]", "first-order p0 > p1"},
        {makeParameter(G::NONE, {}, G::UNIFORM_RANDOM, {2, 1}), 2, 2, false,
         "functionParameter[0] <= functionParameter[1]", "second-order p0 > p1"},
        {makeParameter(G::INTEGER_RANDOM, {2, 2.5f}, G::POTTS, {1}), 2, 2, true,
         "Kovarn error: The range p1 - p0 of an integer random function must be at least 1",
         "integer range below 1"},
        {makeParameter(G::NONE, {}, G::INTEGER_RANDOM, {0, 1e30f}), 2, 2, true,
         "Kovarn error: The range p1 - p0 of an integer random function must be at least 1",
         "integer range beyond 64 bits"},
        {Parameter(), std::size_t(1) << 32, std::size_t(1) << 32, true,
         "Kovarn error: Grid size overflows the index type.", "grid size overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Generator().buildGrid(0, c.width, c.height, 2, c.parameter);
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::RuntimeError& e) {
            EXPECT_TRUE(c.libraryError);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Whatever follows, such as the file name in an assertion message, is left open.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.libraryError);
            const std::string text = std::string("Kovarn assertion ") + c.text + " failed in file ";
            EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
        }
    }
}

TEST(SyntheticModelGenerator2, UnaryChecksRunBeforeAnythingIsAddedOrDrawn) {
    const Generator g;
    GM gm = g.getGM(3, 2, false);
    std::srand(9u);
    // Records the first value of the sequence, then seeds again so that the calls under test start
    // from the same state.
    const int first = std::rand();
    std::srand(9u);
    EXPECT_THROW(g.addUnaries(gm, Generator::INTEGER_RANDOM, {0, 0.5f}, false),
                 kovarn::RuntimeError);
    // Reversed bounds raise an assertion, while the integer range of 0.5 above raises a library
    // error, hence the different exception types.
    EXPECT_THROW(g.addUnaries(gm, Generator::UNIFORM_RANDOM, {1, 0}, false), std::runtime_error);
    EXPECT_EQ(gm.numberOfFactors(), 0u);
    EXPECT_EQ(gm.functions<0>().size(), 0u);
    // Still the first value for seed 9, so neither failing call consumed a draw. A check moved
    // behind the drawing loop would break this.
    EXPECT_EQ(std::rand(), first);
    g.addUnaries(gm, Generator::NONE, {}, true);
    EXPECT_EQ(gm.numberOfFactors(), 0u);
}

} // namespace
