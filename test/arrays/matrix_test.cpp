/*
 * Checks the two-dimensional array for each value type and coordinate order in the shared
 * parameter list. The tests cover construction and element layout, empty and overflowing extents,
 * and assignment between different shapes. Access by coordinates is compared with access by a
 * single storage index, which is where the two orders differ.
 */
#include "kovarn/arrays/matrix.hpp"

#include <cstddef>
#include <limits>

#include <gtest/gtest.h>

#include "tensa_test_support.hpp"

namespace {

using tensa::FirstCoordinateFastest;

template<class P>
class MatrixTyped : public ::testing::Test {};
TYPED_TEST_SUITE(MatrixTyped, tensa_test::Params);

TYPED_TEST(MatrixTyped, ExtentsValueAndLayout) {
    using Value = typename TypeParam::Value;
    tensa::Matrix<Value> m(2, 3, Value(7), TypeParam::order);
    EXPECT_EQ(m.dimension(), 2u);
    EXPECT_EQ(m.shape(0), 2u);
    EXPECT_EQ(m.shape(1), 3u);
    EXPECT_EQ(m.size(), 6u);
    EXPECT_EQ(m(1, 2), Value(7));
    // The last of six elements is at offset 5 in both orders: 1 + 2 * 2 or 1 * 3 + 2.
    EXPECT_EQ(&m(1, 2) - &m(0, 0), 5);
    const bool firstFastest = TypeParam::order == FirstCoordinateFastest;
    m(1, 0) = Value(4);
    // Element (1, 0) is one step from the start when the first coordinate is fastest, otherwise a
    // whole row of 3.
    EXPECT_EQ(m(firstFastest ? 1 : 3), Value(4));
    EXPECT_TENSA_FAILS(m(2, 0));
    EXPECT_TENSA_FAILS(m(0, 3));
}

TYPED_TEST(MatrixTyped, ZeroExtentIsEmpty) {
    using Value = typename TypeParam::Value;
    // A zero extent is accepted here, unlike in the shape constructor of Tensa, but leaves no
    // element to access.
    const std::size_t extents[][2] = {{0, 3}, {3, 0}, {0, 0}};
    for (const auto& e : extents) {
        const tensa::Matrix<Value> m(e[0], e[1], Value(1), TypeParam::order);
        EXPECT_EQ(m.size(), 0u);
        EXPECT_TENSA_FAILS(m(0, 0));
    }
}

TYPED_TEST(MatrixTyped, OverflowingExtentsFail) {
    using Value = typename TypeParam::Value;
    const std::size_t half = std::size_t(1) << 32;
    EXPECT_TENSA_FAILS(tensa::Matrix<Value>(half, half, Value(0), TypeParam::order));
    EXPECT_TENSA_FAILS(tensa::Matrix<Value>(std::numeric_limits<std::size_t>::max(), 2, Value(0),
                                            TypeParam::order));
}

TYPED_TEST(MatrixTyped, AssignmentTakesSourceShape) {
    using Value = typename TypeParam::Value;
    tensa::Matrix<Value> source(3, 4, Value(0), TypeParam::order);
    for (std::size_t k = 0; k < 12; ++k) {
        source(k) = Value(k);
    }
    // Four elements must become twelve, so the old storage cannot be kept.
    tensa::Matrix<Value> target(2, 2, Value(9), TypeParam::order);
    target = source;
    ASSERT_EQ(target.shape(0), 3u);
    ASSERT_EQ(target.shape(1), 4u);
    for (std::size_t c0 = 0; c0 < 3; ++c0) {
        for (std::size_t c1 = 0; c1 < 4; ++c1) {
            EXPECT_EQ(target(c0, c1), source(c0, c1));
        }
    }
    target(0, 0) = Value(99);
    EXPECT_EQ(source(0, 0), Value(0)) << "the copy is independent";
    target = tensa::Matrix<Value>();
    EXPECT_EQ(target.size(), 0u);
    EXPECT_TENSA_FAILS(target(0, 0));
}

} // namespace
