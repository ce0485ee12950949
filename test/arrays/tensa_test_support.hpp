// Shared helpers of the array tests: type parameters over value types and coordinate orders,
// and a check that a call fails with the array library's text.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kovarn/arrays/coordinate_order.hpp"

namespace tensa_test {

template<class V, tensa::CoordinateOrder O>
struct Param {
    using Value = V;
    static constexpr tensa::CoordinateOrder order = O;
};

using Params = ::testing::Types<Param<float, tensa::FirstCoordinateFastest>,
                                Param<float, tensa::LastCoordinateFastest>,
                                Param<std::size_t, tensa::FirstCoordinateFastest>,
                                Param<std::size_t, tensa::LastCoordinateFastest>>;

// Runs f and returns the text of the std::runtime_error it throws, or a note that it threw
// nothing.
template<class F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace tensa_test

#define EXPECT_TENSA_FAILS(statement)                                                              \
    EXPECT_EQ(::tensa_test::failureOf([&] { (void)(statement); }), "Assertion failed.")
