/*
 * Checks that RuntimeError puts "Kovarn error: " before its message, even an empty one, and can be
 * caught as std::runtime_error.
 */
#include "kovarn/utilities/error.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

using kovarn::RuntimeError;

static_assert(std::is_base_of<std::runtime_error, RuntimeError>::value,
              "RuntimeError must be a std::runtime_error");

TEST(RuntimeError, PrefixesMessage) {
    const RuntimeError e("Incorrect function type id.");
    EXPECT_STREQ(e.what(), "Kovarn error: Incorrect function type id.");
    EXPECT_STREQ(RuntimeError("").what(), "Kovarn error: ");
}

TEST(RuntimeError, CaughtAsStandardRuntimeError) {
    try {
        throw RuntimeError("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Kovarn error: boom");
        // Leaves the test once the handler has run; falling out of the catch block would reach
        // FAIL below.
        return;
    }
    FAIL() << "not caught as std::runtime_error";
}

} // namespace
