// The checks must stay active in builds that define NDEBUG.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "kovarn/arrays/view.hpp"

#include <cstddef>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tensa_test_support.hpp"

namespace {

using tensa::FirstCoordinateFastest;
using tensa::LastCoordinateFastest;

template<class P>
class ViewTyped : public ::testing::Test {};
TYPED_TEST_SUITE(ViewTyped, tensa_test::Params);

// A simple 2 x 3 x 4 view over 0, 1, ..., 23 in the parameter's order.
template<class P>
struct SimpleFixture {
    using Value = typename P::Value;
    // The view keeps a pointer into this vector, so the vector must not be resized or reallocated
    // while the view is in use.
    std::vector<Value> data = std::vector<Value>(24);
    std::size_t shape[3] = {2, 3, 4};
    tensa::View<Value> view;
    SimpleFixture() {
        std::iota(data.begin(), data.end(), Value(0));
        // The first order sets the memory layout, the second the enumeration of scalar indices.
        // Passing the same one twice is what makes the view simple.
        view.assign(shape, shape + 3, data.data(), P::order, P::order);
    }
};

TYPED_TEST(ViewTyped, SimpleViewIndexIsOffset) {
    SimpleFixture<TypeParam> f;
    EXPECT_TRUE(f.view.isSimple());
    EXPECT_EQ(f.view.coordinateOrder(), TypeParam::order);
    EXPECT_EQ(f.view.dimension(), 3u);
    EXPECT_EQ(f.view.size(), 24u);
    for (std::size_t k = 0; k < 24; ++k) {
        // 99 lies outside the 24 valid offsets, so a call that leaves the output unwritten is
        // noticed.
        std::size_t offset = 99;
        f.view.indexToOffset(k, offset);
        EXPECT_EQ(offset, k);
        EXPECT_EQ(f.view(k), f.data[k]);
    }
    std::size_t offset = 99;
    EXPECT_TENSA_FAILS(f.view.indexToOffset(24, offset));
    // A refused index must leave the output argument as it was.
    EXPECT_EQ(offset, 99u);
    EXPECT_TENSA_FAILS(f.view(24));
    EXPECT_TENSA_FAILS(f.view(-1)) << "a negative index converts to a huge size";
}

TYPED_TEST(ViewTyped, CoordinateFormsAgreeWithStrides) {
    SimpleFixture<TypeParam> f;
    const bool firstFastest = TypeParam::order == FirstCoordinateFastest;
    // For shape (2, 3, 4), first-fastest strides are 1, 2 and 2 * 3 = 6; last-fastest strides are
    // 3 * 4 = 12, 4 and 1.
    const std::size_t expected[] = {firstFastest ? 1u : 12u, firstFastest ? 2u : 4u,
                                    firstFastest ? 6u : 1u};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.view.shape(i), f.shape[i]);
        EXPECT_EQ(f.view.strides(i), expected[i]);
    }
    EXPECT_TENSA_FAILS(f.view.shape(3));
    EXPECT_TENSA_FAILS(f.view.strides(3));
    for (std::size_t a = 0; a < 2; ++a) {
        for (std::size_t b = 0; b < 3; ++b) {
            for (std::size_t c = 0; c < 4; ++c) {
                // Coordinates (1, 0, 2), for example, give 1 + 2 * 6 = 13 first-fastest and 12 + 2
                // = 14 last-fastest.
                const std::size_t offset = a * expected[0] + b * expected[1] + c * expected[2];
                const std::size_t sizes[] = {a, b, c};
                const int ints[] = {int(a), int(b), int(c)};
                const std::vector<std::size_t> vec(sizes, sizes + 3);
                // Addresses are compared instead of values, so each coordinate form must reach the
                // vector's own element and not a copy.
                EXPECT_EQ(&f.view(sizes), &f.data[offset]);
                EXPECT_EQ(&f.view(ints), &f.data[offset]);
                EXPECT_EQ(&f.view(vec.begin()), &f.data[offset]);
            }
        }
    }
    // First-fastest, these coordinates give offset 1 + 3 * 2 = 7, which is inside the 24 elements.
    // A check of the offset alone would accept them, so each coordinate has to be tested against
    // its own extent.
    const std::size_t outside[] = {1, 3, 0};
    EXPECT_TENSA_FAILS(f.view(outside));
    const int negative[] = {0, -1, 0};
    EXPECT_TENSA_FAILS(f.view(negative));
}

TYPED_TEST(ViewTyped, WritesThroughToStorage) {
    SimpleFixture<TypeParam> f;
    const std::size_t c[] = {1, 2, 3};
    f.view(c) = typename TypeParam::Value(100);
    // Both orders agree on this offset: 1 + 2 * 2 + 3 * 6 = 23 and 12 + 2 * 4 + 3 = 23.
    EXPECT_EQ(f.data[23], typename TypeParam::Value(100)) << "(1, 2, 3) is the last element";
    f.view(0) = typename TypeParam::Value(7);
    EXPECT_EQ(f.data[0], typename TypeParam::Value(7));
}

TYPED_TEST(ViewTyped, TwoCoordinateAccess) {
    using Value = typename TypeParam::Value;
    std::vector<Value> data(6);
    std::iota(data.begin(), data.end(), Value(0));
    const std::size_t shape[] = {2, 3};
    tensa::View<Value> view(shape, shape + 2, data.data(), TypeParam::order, TypeParam::order);
    for (std::size_t c0 = 0; c0 < 2; ++c0) {
        for (std::size_t c1 = 0; c1 < 3; ++c1) {
            // The expected offset uses the view's own strides, so this ties two-argument access to
            // them; their values are pinned by the stride test above.
            EXPECT_EQ(&view(c0, c1), &data[c0 * view.strides(0) + c1 * view.strides(1)]);
        }
    }
    EXPECT_TENSA_FAILS(view(2, 0));
    EXPECT_TENSA_FAILS(view(0, 3));
    SimpleFixture<TypeParam> threeDimensional;
    EXPECT_TENSA_FAILS(threeDimensional.view(0, 0)) << "dimension must be 2";
}

// One table row: a scalar index, the storage offset it must map to, and its coordinates as trace
// text.
struct NonSimpleCase {
    std::size_t index;
    std::size_t offset;
    const char* name;
};

// 2 x 3 laid out last-fastest (strides (3, 1)) but enumerated first-fastest (shape strides
// (1, 2)): index k is coordinates (k mod 2, k div 2).
const NonSimpleCase kNonSimpleCases[] = {
    {0, 0, "(0, 0)"}, {1, 3, "(1, 0)"}, {2, 1, "(0, 1)"},
    {3, 4, "(1, 1)"}, {4, 2, "(0, 2)"}, {5, 5, "(1, 2)"},
};

TEST(View, NonSimpleIndexToOffset) {
    std::vector<float> data(6);
    std::iota(data.begin(), data.end(), 0.0f);
    const std::size_t shape[] = {2, 3};
    tensa::View<float> view(shape, shape + 2, data.data(), LastCoordinateFastest,
                            FirstCoordinateFastest);
    EXPECT_FALSE(view.isSimple());
    EXPECT_EQ(view.strides(0), 3u);
    EXPECT_EQ(view.strides(1), 1u);
    for (const NonSimpleCase& c : kNonSimpleCases) {
        SCOPED_TRACE(c.name);
        std::size_t offset = 99;
        // Index 3, for example, is (3 mod 2, 3 div 2) = (1, 1), which the strides (3, 1) place at
        // 3 + 1 = 4.
        view.indexToOffset(c.index, offset);
        EXPECT_EQ(offset, c.offset);
        // Each element holds its own offset, so the value read shows that element access uses the
        // same mapping as indexToOffset.
        EXPECT_EQ(view(c.index), data[c.offset]);
    }
    EXPECT_TENSA_FAILS(view(6));
}

TEST(View, NonSimpleOppositeOrders) {
    // 2 x 3 laid out first-fastest, enumerated last-fastest: index k is (k div 3, k mod 3).
    std::vector<float> data(6);
    const std::size_t shape[] = {2, 3};
    tensa::View<float> view(shape, shape + 2, data.data(), FirstCoordinateFastest,
                            LastCoordinateFastest);
    for (std::size_t k = 0; k < 6; ++k) {
        std::size_t offset = 99;
        view.indexToOffset(k, offset);
        // The strides are 1 and 2 here, so index 4, coordinates (1, 1), lands at 1 + 2 = 3.
        EXPECT_EQ(offset, (k / 3) * 1 + (k % 3) * 2);
    }
}

TEST(View, EmptyView) {
    const tensa::View<float> view;
    EXPECT_EQ(view.size(), 0u);
    // Having no data is a valid state: the invariant holds, although element access and extent
    // queries fail.
    EXPECT_NO_THROW(view.testInvariant());
    EXPECT_TRUE(view.isSimple());
    EXPECT_TENSA_FAILS(view.dimension());
    EXPECT_TENSA_FAILS(view.shape(0));
    EXPECT_TENSA_FAILS(view(0));
    const std::size_t c[] = {0};
    EXPECT_TENSA_FAILS(view(c));
}

TEST(View, ZeroDimensionalView) {
    float value = 2.5f;
    // The null pointers need a pointer type to serve as shape iterators. Equal ends make the range
    // empty, and the size is then 1, the product of no extents.
    const std::size_t* none = nullptr;
    tensa::View<float> view(none, none, &value);
    EXPECT_EQ(view.dimension(), 0u);
    EXPECT_EQ(view.size(), 1u);
    EXPECT_TRUE(view.isSimple());
    EXPECT_EQ(&view(0), &value);
    const std::size_t zero[] = {0};
    const int one[] = {1};
    // There is no axis to index, yet the first entry still counts: 0 reaches the value and 1 is
    // refused.
    EXPECT_EQ(&view(zero), &value);
    EXPECT_TENSA_FAILS(view(1));
    EXPECT_TENSA_FAILS(view(one));
}

TEST(View, AssignReplacesGeometryAndData) {
    std::vector<float> a(6, 1.0f);
    std::vector<float> b(4, 2.0f);
    const std::size_t shapeA[] = {2, 3};
    const std::size_t shapeB[] = {4};
    tensa::View<float> view(shapeA, shapeA + 2, a.data());
    // Reassignment replaces dimension, size and data pointer together, so the last index, 3, must
    // now reach b.
    view.assign(shapeB, shapeB + 1, b.data());
    EXPECT_EQ(view.dimension(), 1u);
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(&view(3), &b[3]);
    // A null data pointer with a non-empty shape breaks the invariant. The view is left with
    // that geometry, and every element read and extent query still refuses it.
    EXPECT_TENSA_FAILS(view.assign(shapeA, shapeA + 2, static_cast<float*>(nullptr)));
    const std::size_t origin[] = {0, 0};
    // Index 0 and coordinates (0, 0) are in range for shape (2, 3), so these refusals come from
    // the null pointer and not from a bounds check.
    EXPECT_TENSA_FAILS(view(0));
    EXPECT_TENSA_FAILS(view(origin));
    EXPECT_TENSA_FAILS(view(0, 0));
    EXPECT_TENSA_FAILS(view.shape(0));
    EXPECT_TENSA_FAILS(view.strides(0));
    EXPECT_TENSA_FAILS(view.dimension());
}

TEST(View, OverflowingShapeLeavesViewUnchanged) {
    std::vector<float> a(6, 1.0f);
    const std::size_t shape[] = {2, 3};
    // The product is 2^80, which wraps to 0 in a 64-bit std::size_t, so an unchecked
    // multiplication would pass for an empty shape.
    const std::size_t huge[] = {std::size_t(1) << 40, std::size_t(1) << 40};
    tensa::View<float> view(shape, shape + 2, a.data());
    // The overflow has to be found before the view is modified. This differs from the null pointer
    // case above, where the new geometry stays behind.
    EXPECT_TENSA_FAILS(view.assign(huge, huge + 2, a.data()));
    EXPECT_EQ(view.size(), 6u);
    EXPECT_EQ(view.shape(1), 3u);
}

TEST(View, CopiesShareElementsAndMovesEmptyTheSource) {
    std::vector<float> a(6, 1.0f);
    const std::size_t shape[] = {2, 3};
    tensa::View<float> view(shape, shape + 2, a.data());
    tensa::View<float> copy(view);
    // The copy refers to the same storage, so a write through it shows up in the view it was
    // copied from.
    copy(1, 2) = 9.0f;
    EXPECT_EQ(view(1, 2), 9.0f);
    tensa::View<float> moved(std::move(copy));
    EXPECT_EQ(moved.size(), 6u);
    EXPECT_EQ(copy.size(), 0u); // NOLINT: a moved-from view is empty
    EXPECT_NO_THROW(copy.testInvariant());
}

TEST(View, ConstViewReadsOnly) {
    std::vector<float> a(6, 1.0f);
    const std::size_t shape[] = {2, 3};
    tensa::View<float, tensa::Const> view(shape, shape + 2, a.data());
    static_assert(std::is_same<decltype(view(0)), const float&>::value,
                  "a Const view hands out read-only references");
    // Offset 1 for (1, 0) also pins the default layout as first-fastest; last-fastest would put it
    // at 3.
    EXPECT_EQ(&view(1, 0), &a[1]);
}

} // namespace
