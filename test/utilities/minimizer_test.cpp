/*
 * Checks that the minimum operator starts from positive infinity and that its comparison is a
 * strict less-than, including for ties, infinities and NaN.
 */
#include "kovarn/utilities/minimizer.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using kovarn::Minimizer;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Minimizer, NeutralElements) {
    EXPECT_EQ(Minimizer::neutral<float>(), kInf);
    EXPECT_EQ(Minimizer::ineutral<float>(), -kInf);
    float f = 0.0f;
    // The by-reference overload writes into its argument, so f starts at 0 to make a missing write
    // show up.
    Minimizer::neutral(f);
    EXPECT_EQ(f, kInf);
    EXPECT_EQ(Minimizer::neutral<double>(), std::numeric_limits<double>::infinity());
}

TEST(Minimizer, BopIsStrictLess) {
    // Ordered comparisons with NaN are false, so the rows expect false whichever argument holds
    // it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float a;
        float b;
        bool better;
        const char* name;
    };
    const Case cases[] = {
        {1.0f, 2.0f, true, "less"},
        {2.0f, 1.0f, false, "greater"},
        {1.0f, 1.0f, false, "equal"},
        {-1e30f, kInf, true, "finite below +inf"},
        {0.0f, kInf, true, "zero below +inf"},
        {kInf, kInf, false, "inf and inf"},
        {nan, 1.0f, false, "NaN first"},
        {1.0f, nan, false, "NaN second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Minimizer::bop(c.a, c.b), c.better);
    }
}

} // namespace
