// The check must stay active in builds that define NDEBUG.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "kovarn/arrays/assert.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using tensa::tensa_detail::Assert;

TEST(TensaAssert, TrueConditionReturns) {
    EXPECT_NO_THROW(Assert(true));
    // A non-zero integer counts as true.
    EXPECT_NO_THROW(Assert(3));
}

TEST(TensaAssert, FalseConditionThrowsExactText) {
    try {
        Assert(false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The whole message is compared, so rewording it in Assert fails this test.
        EXPECT_STREQ(e.what(), "Assertion failed.");
    }
    // Zero must fail like false, the counterpart of the 3 accepted above.
    EXPECT_THROW(Assert(0), std::runtime_error);
}

} // namespace
