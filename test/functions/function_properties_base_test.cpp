// The property tests must stay active in builds that define NDEBUG.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "kovarn/functions/function_properties_base.hpp"

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/functions/explicit_function.hpp"

#include "error_testing.hpp"

namespace {

using Function = kovarn::ExplicitFunction<float>;

using kovarn_test::expectAssertion;
using kovarn_test::failureOf;

// A pairwise table of extents (n0, n1) with f(a, b) = value(a, b).
Function table(const std::size_t n0, const std::size_t n1,
               const std::function<float(int, int)>& value) {
    // The table starts at 0 and is then filled in storage order, the first coordinate running
    // fastest.
    const std::size_t shape[] = {n0, n1};
    Function f(shape, shape + 2);
    for (std::size_t b = 0; b < n1; ++b) {
        for (std::size_t a = 0; a < n0; ++a) {
            // The labels become signed here so that a - b can be negative in the value functions.
            // With std::size_t, 0 - 1 would wrap to a huge number.
            f(a, b) = value(static_cast<int>(a), static_cast<int>(b));
        }
    }
    return f;
}

std::function<float(int, int)> potts(const float w) {
    // The weight is captured by value because the closure outlives this call's parameter.
    return [w](int a, int b) { return a == b ? 0.0f : w; };
}

float absolute(int a, int b) { return static_cast<float>(std::abs(a - b)); }
float squared(int a, int b) { return static_cast<float>((a - b) * (a - b)); }

// One row of the table test: the extents, the function that fills the entries, the verdict
// expected from each of the two property tests, and the name shown when a check fails.
struct Case {
    std::size_t n0;
    std::size_t n1;
    std::function<float(int, int)> value;
    bool absoluteAccepted;
    bool squaredAccepted;
    const char* name;
};

// Weight f(1, 0) and truncation f(n0 - 1, 0) are read from the table itself.
const Case kCases[] = {
    {3, 3, potts(2.0f), true, true, "Potts, positive weight, 3 labels"},
    {5, 5, potts(0.5f), true, true, "Potts, positive weight, 5 labels"},
    {3, 3, potts(-1.0f), false, false, "Potts, negative weight, 3 labels: 2w is not above w"},
    {2, 2, potts(-1.0f), true, true, "Potts, negative weight, 2 labels"},
    {3, 3, absolute, true, true, "|a-b| over 3 labels (squared: w 1, T 2)"},
    {4, 4, absolute, true, false, "|a-b| over 4 labels (squared: 2 is neither 4 nor 3)"},
    {3, 3, squared, false, true, "(a-b)^2 over 3 labels (absolute: 2 is not above T 4)"},
    {5, 5, [](int a, int b) { return std::min(absolute(a, b), 2.0f); }, true, true,
     "min(|a-b|, 2) over 5 labels"},
    {3, 5, absolute, true, false, "second extent larger than the first"},
    {3, 3, [](int a, int b) { return a == 0 && b == 1 ? 1.0f + 5e-7f : potts(1.0f)(a, b); }, true,
     true, "entry within the tolerance"},
    {3, 3, [](int a, int b) { return a == 0 && b == 1 ? 1.0f + 2e-6f : potts(1.0f)(a, b); }, false,
     false, "entry beyond the tolerance"},
    {3, 3,
     [](int a, int b) {
         // Column 0 gives w = f(1, 0) = 2 and T = f(2, 0) = 1; row 0 would give 1 and 4.
         const float f[3][3] = {{0, 1, 4}, {2, 0, 1}, {1, 2, 0}};
         // The first index selects the row, so column 0 reads 0, 2, 1. With w = 2 and T = 1, the
         // entry at (0, 2) is 4 = 2 * 2 and the one at (0, 1) is T, which fits the absolute form.
         // The squared form would need 4 * 2 = 8 or T = 1 at (0, 2), so it is refused.
         return f[a][b];
     },
     true, false, "weight and truncation come from the first column"},
};

TEST(FunctionProperties, TruncatedDifferenceTable) {
    for (const Case& c : kCases) {
        // The row's name is attached to any failure in this iteration, since the two expectations
        // below are the same source lines for all rows.
        SCOPED_TRACE(c.name);
        const Function f = table(c.n0, c.n1, c.value);
        EXPECT_EQ(f.isTruncatedAbsoluteDifference(), c.absoluteAccepted);
        EXPECT_EQ(f.isTruncatedSquaredDifference(), c.squaredAccepted);
    }
}

TEST(FunctionProperties, OnlyPairwiseTablesAreTested) {
    const std::size_t three[] = {1, 2, 2}; // a first extent of 1 is not checked here
    const std::size_t one[] = {4};
    // The empty range three..three gives a table of dimension 0, so the loop covers dimensions 3,
    // 1 and 0. Its one element is 0, and the answer must still be false, not a failed assertion.
    const Function constant(three, three, 0.0f);
    for (const Function& f : {Function(three, three + 3), Function(one, one + 1), constant}) {
        EXPECT_FALSE(f.isTruncatedAbsoluteDifference());
        EXPECT_FALSE(f.isTruncatedSquaredDifference());
    }
}

TEST(FunctionProperties, FirstExtentBelowTwoFailsTheAssertion) {
    // With a first extent of 1 there is no entry f(1, 0) to take the weight from, so both tests
    // must stop with an assertion instead of answering.
    const Function f = table(1, 3, absolute);
    const std::string expression = "f.shape(0)>static_cast<LABEL>(1)";
    const std::string file = "function_properties_base.hpp";
    expectAssertion([&] { (void)f.isTruncatedAbsoluteDifference(); }, expression, file);
    expectAssertion([&] { (void)f.isTruncatedSquaredDifference(); }, expression, file);
}

TEST(FunctionProperties, FunctionWithoutStorageFailsTheArrayCheck) {
    // A table without storage has no shape to inspect. The message expected here is the plain one
    // from the table's own access check, not the extent expression of the test above.
    const Function f;
    EXPECT_EQ(failureOf([&] { (void)f.isTruncatedAbsoluteDifference(); }), "Assertion failed.");
    EXPECT_EQ(failureOf([&] { (void)f.isTruncatedSquaredDifference(); }), "Assertion failed.");
}

} // namespace
