/*
 * Runs each case for float and std::size_t elements and checks a one-dimensional array: both index
 * forms, refusal of out-of-range access, the empty state, and copies that own their elements. The
 * coordinate order in the type parameter is not used, so each element type goes through the same
 * checks twice.
 */
#include "kovarn/arrays/vector.hpp"

#include <cstddef>

#include <gtest/gtest.h>

#include "tensa_test_support.hpp"

namespace {

template<class P>
class VectorTyped : public ::testing::Test {};
TYPED_TEST_SUITE(VectorTyped, tensa_test::Params);

TYPED_TEST(VectorTyped, LengthAndValue) {
    using Value = typename TypeParam::Value;
    tensa::Vector<Value> v(4, Value(3));
    EXPECT_EQ(v.dimension(), 1u);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.shape(0), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i], Value(3));
    }
    v[2] = Value(8);
    EXPECT_EQ(v(2), Value(8));
    EXPECT_TENSA_FAILS(v[4]);
}

TYPED_TEST(VectorTyped, ZeroLengthIsEmpty) {
    using Value = typename TypeParam::Value;
    const tensa::Vector<Value> v(0, Value(1));
    EXPECT_EQ(v.size(), 0u);
    EXPECT_TENSA_FAILS(v[0]);
    // Zero length counts as holding no data, so even the dimension query fails instead of
    // returning 1.
    EXPECT_TENSA_FAILS(v.dimension());
    const tensa::Vector<Value> d;
    EXPECT_EQ(d.size(), 0u);
}

TYPED_TEST(VectorTyped, CopyAndAssignment) {
    using Value = typename TypeParam::Value;
    tensa::Vector<Value> source(3, Value(0));
    for (std::size_t i = 0; i < 3; ++i) {
        source[i] = Value(i + 1);
    }
    tensa::Vector<Value> copy(source);
    copy[0] = Value(50);
    EXPECT_EQ(source[0], Value(1));
    tensa::Vector<Value> target(7, Value(9));
    // The target shrinks from 7 to 3 elements, so assignment must take over the length too.
    target = source;
    ASSERT_EQ(target.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(target[i], Value(i + 1));
    }
    target = tensa::Vector<Value>();
    EXPECT_EQ(target.size(), 0u);
}

} // namespace
