/*
 * Runs a table of float pairs through an approximate equality check with an absolute tolerance of
 * 1e-6, in both argument orders.
 */
#include "kovarn/utilities/numeric.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kovarn::isNumericEqual;

struct Case {
    float a;
    float b;
    bool equal;
    const char* name;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN fails every ordered comparison, and inf - inf is NaN too, so even two equal infinities
// expect false, unlike with ==.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tolerance is the double 1e-6, compared after the float difference is widened.
const Case kCases[] = {
    {1.0f, 1.000001f, true, "difference about 9.54e-7"},
    {1.0f, 1.0000015f, false, "difference above 1e-6"},
    {0.0f, 1e-6f, true, "float nearest 1e-6 lies below the double 1e-6"},
    {0.0f, 2e-6f, false, "twice the tolerance"},
    {-0.5f, -0.5000005f, true, "negative values"},
    {0.0f, -0.0f, true, "signed zeros"},
    {16.0f, std::nextafter(16.0f, 17.0f), false, "adjacent floats at 16 differ by more"},
    {16.0f, 16.0f, true, "identical values at 16"},
    {8.0f, std::nextafter(8.0f, 9.0f), true, "adjacent floats at 8 differ by less"},
    {kInf, kInf, false, "equal infinities give NaN"},
    {-kInf, -kInf, false, "equal negative infinities give NaN"},
    {kInf, -kInf, false, "opposite infinities"},
    {1.0f, kInf, false, "finite and infinite"},
    {kNaN, kNaN, false, "NaN and NaN"},
    {kNaN, 1.0f, false, "NaN and a number"},
};

// The tolerance does not scale with magnitude: the step up from 8 is 2^-20, about 9.54e-7, and
// passes, while the step up from 16 is 2^-19, about 1.9e-6, and fails.
TEST(IsNumericEqual, BoundaryCases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isNumericEqual(c.a, c.b), c.equal);
        EXPECT_EQ(isNumericEqual(c.b, c.a), c.equal) << "argument order changed the result";
    }
}

} // namespace
