/*
 * Checks Adder on floats and doubles: neutral overwrites its argument with zero, the two-operand
 * op adds into its second argument, and iop takes one summand back out of a three-operand sum.
 */
#include "kovarn/utilities/adder.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using kovarn::Adder;

TEST(Adder, NeutralIsZero) {
    float f = 7.0f;
    Adder::neutral(f);
    EXPECT_EQ(f, 0.0f);
    double d = -3.0;
    Adder::neutral(d);
    EXPECT_EQ(d, 0.0);
}

TEST(Adder, TwoOperandFormAccumulatesIntoSecond) {
    float energy = 0.0f;
    Adder::neutral(energy);
    for (const float value : {1.5f, 2.0f, -0.25f}) {
        Adder::op(value, energy);
    }
    EXPECT_FLOAT_EQ(energy, 3.25f);
}

TEST(Adder, InverseUndoesThreeOperandForm) {
    const float pairs[][2] = {{1.0f, 2.0f}, {-3.5f, 0.125f}, {1e6f, 1e-3f}, {0.1f, 0.2f}};
    for (const auto& p : pairs) {
        float sum = 0.0f;
        Adder::op(p[0], p[1], sum);
        EXPECT_EQ(sum, p[0] + p[1]);
        float back = 0.0f;
        // The tolerance grows with the sum: for 1e6 and 1e-3 it is about 1, since a float near 1e6
        // cannot hold the added 0.001.
        Adder::iop(sum, p[1], back);
        // Only single-precision rounding separates back from a.
        EXPECT_NEAR(back, p[0], 1e-6f * (1.0f + std::abs(sum)));
    }
}

} // namespace
