/*
 * Checks the shape arithmetic that arrays are built on: strides in either coordinate order, the
 * overflow-checked element count, and the Geometry object that keeps the shape and two sets of
 * strides in one block. The two free functions run through tables of hand-worked results. The
 * Geometry tests expect the same 2x3x4 strides from the object, then cover its empty and scalar
 * states, its failures and its copies. The overflow cases assume a 64-bit std::size_t.
 */
#include "kovarn/arrays/geometry.hpp"

#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tensa_test_support.hpp"

namespace {

using tensa::FirstCoordinateFastest;
using tensa::LastCoordinateFastest;
using tensa::tensa_detail::elementCount;
using tensa::tensa_detail::stridesFromShape;
using Geometry = tensa::tensa_detail::Geometry<>;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

struct StrideCase {
    std::vector<std::size_t> shape;
    tensa::CoordinateOrder order;
    std::vector<std::size_t> strides;
    const char* name;
};

// The fastest coordinate has stride 1 and each other stride is the product of the extents that
// vary faster. For 2x3x4 with the last fastest this gives 1, then 4, then 3 * 4 = 12. An extent of
// 1 multiplies by 1, so two neighbouring strides are equal, as in {2, 2, 1}.
const StrideCase kStrideCases[] = {
    {{2, 3, 4}, LastCoordinateFastest, {12, 4, 1}, "2x3x4 last fastest"},
    {{2, 3, 4}, FirstCoordinateFastest, {1, 2, 6}, "2x3x4 first fastest"},
    {{5}, LastCoordinateFastest, {1}, "one dimension last fastest"},
    {{5}, FirstCoordinateFastest, {1}, "one dimension first fastest"},
    {{3, 1, 2}, LastCoordinateFastest, {2, 2, 1}, "unit extent last fastest"},
    {{3, 1, 2}, FirstCoordinateFastest, {1, 3, 3}, "unit extent first fastest"},
};

TEST(StridesFromShape, BothOrders) {
    for (const StrideCase& c : kStrideCases) {
        SCOPED_TRACE(c.name);
        // Sized beforehand, because stridesFromShape writes through a plain iterator and cannot
        // grow the vector.
        std::vector<std::size_t> strides(c.shape.size(), 0);
        stridesFromShape(c.shape.begin(), c.shape.end(), strides.begin(), c.order);
        EXPECT_EQ(strides, c.strides);
    }
}

TEST(StridesFromShape, RejectsEmptyShape) {
    std::vector<std::size_t> shape;
    // The marker 99 shows below that the refused call wrote nothing.
    std::size_t stride = 99;
    EXPECT_TENSA_FAILS(
        stridesFromShape(shape.begin(), shape.end(), &stride, FirstCoordinateFastest));
    EXPECT_EQ(stride, 99u);
}

TEST(ElementCount, ProductOrOverflow) {
    struct Case {
        std::vector<std::size_t> shape;
        bool fits;
        std::size_t count;
        const char* name;
    };
    // A wrapped product can look valid: 2^32 * 2^32 gives 0, like an empty array, and 3 * (kMax /
    // 3 + 1) is 2^64 + 2, which wraps to 2. kMax is divisible by 3, so the case that just fits
    // reaches kMax exactly.
    const Case cases[] = {
        {{}, true, 1, "empty shape is a scalar"},
        {{2, 3, 4}, true, 24, "ordinary"},
        {{2, 0, 4}, true, 0, "zero extent"},
        {{kMax}, true, kMax, "largest single extent"},
        {{std::size_t(1) << 32, std::size_t(1) << 32}, false, 0, "2^64 wraps to 0"},
        {{kMax / 2 + 1, 2}, false, 0, "2^64 wraps to 0 again"},
        {{std::size_t(1) << 33, std::size_t(1) << 33, 0},
         false,
         0,
         "zero extent after an overflowing prefix still overflows the strides"},
        {{3, kMax / 3}, true, kMax / 3 * 3, "just fits"},
        {{3, kMax / 3 + 1}, false, 0, "just overflows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t count = 12345;
        // The count is compared only when the product fits; what it holds after an overflow is
        // left open.
        EXPECT_EQ(elementCount(c.shape.begin(), c.shape.end(), count), c.fits);
        if (c.fits) {
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST(Geometry, DefaultIsEmptyAndSimple) {
    const Geometry g;
    EXPECT_EQ(g.dimension(), 0u);
    EXPECT_EQ(g.size(), 0u);
    EXPECT_TRUE(g.isSimple());
    EXPECT_EQ(g.coordinateOrder(), FirstCoordinateFastest);
    EXPECT_EQ(g.shapeBegin(), nullptr);
    EXPECT_TENSA_FAILS(g.shape(0));
}

// An empty product is 1, so a geometry built from an empty shape has one element, while a
// default-constructed one has none although both have dimension 0.
TEST(Geometry, EmptyShapeIsScalar) {
    const std::vector<std::size_t> shape;
    const Geometry g(shape.begin(), shape.end(), LastCoordinateFastest, FirstCoordinateFastest);
    EXPECT_EQ(g.dimension(), 0u);
    EXPECT_EQ(g.size(), 1u);
    EXPECT_TRUE(g.isSimple()) << "a zero-dimensional geometry is simple whatever its orders";
}

TEST(Geometry, BlockHoldsShapeThenShapeStridesThenStrides) {
    const std::size_t shape[] = {2, 3, 4};
    // The third argument sets the order of strides() and the fourth that of shapeStrides() and
    // coordinateOrder(). They differ here, so the geometry is not simple.
    const Geometry g(shape, shape + 3, LastCoordinateFastest, FirstCoordinateFastest);
    ASSERT_EQ(g.dimension(), 3u);
    EXPECT_EQ(g.size(), 24u);
    EXPECT_FALSE(g.isSimple());
    EXPECT_EQ(g.coordinateOrder(), FirstCoordinateFastest);
    EXPECT_EQ(g.shapeEnd(), g.shapeBegin() + 3);
    EXPECT_EQ(g.shapeStridesBegin(), g.shapeBegin() + 3);
    EXPECT_EQ(g.stridesBegin(), g.shapeBegin() + 6);
    const std::size_t expectedShapeStrides[] = {1, 2, 6};
    const std::size_t expectedStrides[] = {12, 4, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.shape(i), shape[i]);
        EXPECT_EQ(g.shapeStrides(i), expectedShapeStrides[i]);
        EXPECT_EQ(g.strides(i), expectedStrides[i]);
    }
    EXPECT_TENSA_FAILS(g.shape(3));
    EXPECT_TENSA_FAILS(g.shapeStrides(3));
    EXPECT_TENSA_FAILS(g.strides(3));
}

TEST(Geometry, OverflowingShapeFails) {
    const std::size_t shape[] = {std::size_t(1) << 32, std::size_t(1) << 32};
    // The product wraps to 0 and must not pass for an empty geometry.
    EXPECT_TENSA_FAILS(Geometry(shape, shape + 2, FirstCoordinateFastest, FirstCoordinateFastest));
}

TEST(Geometry, CopyAssignmentAcrossDimensions) {
    const std::size_t big[] = {2, 3, 4};
    const std::size_t small[] = {5, 6};
    const Geometry source(big, big + 3, FirstCoordinateFastest, LastCoordinateFastest);
    // Same shape and strides as the source but a different coordinate order, so the assignment has
    // to replace the shape strides, the order and the simple flag even though the block stays.
    Geometry sameDimension(big, big + 3, FirstCoordinateFastest, FirstCoordinateFastest);
    const std::size_t* block = sameDimension.shapeBegin();
    sameDimension = source;
    EXPECT_EQ(sameDimension.shapeBegin(), block) << "equal dimensions keep the block";

    Geometry other(small, small + 2, LastCoordinateFastest, LastCoordinateFastest);
    other = source;
    for (Geometry* g : {&sameDimension, &other}) {
        ASSERT_EQ(g->dimension(), 3u);
        EXPECT_EQ(g->size(), 24u);
        EXPECT_FALSE(g->isSimple());
        EXPECT_EQ(g->coordinateOrder(), LastCoordinateFastest);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(g->shape(i), source.shape(i));
            EXPECT_EQ(g->shapeStrides(i), source.shapeStrides(i));
            EXPECT_EQ(g->strides(i), source.strides(i));
        }
    }
    // Assigning an empty geometry must drop the old block, not just set the dimension to 0.
    other = Geometry();
    EXPECT_EQ(other.dimension(), 0u);
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(other.shapeBegin(), nullptr);

    // Grows the emptied geometry again before the self-assignment, which must not lose the
    // contents.
    Geometry& self = other = source;
    self = self;
    EXPECT_EQ(self.size(), 24u);
}

TEST(Geometry, CopyIsIndependent) {
    const std::size_t shape[] = {2, 3};
    Geometry a(shape, shape + 2, FirstCoordinateFastest, FirstCoordinateFastest);
    const Geometry b(a);
    a.shape(0) = 9;
    // The size is stored, not derived from the shape, so it is set separately to 9 * 3 = 27.
    a.size() = 27;
    EXPECT_EQ(b.shape(0), 2u);
    EXPECT_EQ(b.size(), 6u);
    EXPECT_NE(b.shapeBegin(), a.shapeBegin());
}

} // namespace
