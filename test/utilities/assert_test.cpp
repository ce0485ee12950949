// The checks must stay active in builds that define NDEBUG.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "kovarn/utilities/assert.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "error_testing.hpp"

namespace {

using kovarn_test::failureOf;

// Counts how often the asserted expression runs; the test resets it first, so repeated runs in one
// process start from zero.
int evaluations = 0;

TEST(KovarnAssert, PassingCheckDoesNothingAndEvaluatesOnce) {
    evaluations = 0;
    EXPECT_NO_THROW(KOVARN_ASSERT(++evaluations == 1));
    EXPECT_EQ(evaluations, 1);
}

TEST(KovarnAssert, FailingCheckThrowsWithExpressionFileAndLine) {
    // The failing KOVARN_ASSERT must stay on the line directly below, because the expected number
    // is this line plus one; anything inserted between them breaks the comparison.
    const long expectedLine = __LINE__ + 1;
    const std::string m = failureOf([] { KOVARN_ASSERT(1 + 1 == 3); });
    const std::string expected = std::string("Kovarn assertion 1 + 1 == 3 failed in file ") +
        __FILE__ + ", line " + std::to_string(expectedLine) + "\n";
    EXPECT_EQ(m, expected);
}

TEST(KovarnAssert, ActiveWhenNdebugIsDefined) {
    EXPECT_THROW(KOVARN_ASSERT(false), std::runtime_error);
}

} // namespace
