// The checks must stay active in builds that define NDEBUG.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "kovarn/arrays/tensa.hpp"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tensa_test_support.hpp"

namespace {

using tensa::FirstCoordinateFastest;
using tensa::LastCoordinateFastest;

// Each test runs once for each parameter, which supplies the value type and the coordinate order.
// The helpers build arrays in that order and read them by storage index, so one set of
// expectations serves both orders.
template<class P>
class TensaTyped : public ::testing::Test {
protected:
    using Value = typename P::Value;
    using Array = tensa::Tensa<Value>;

    static Array make(const std::vector<std::size_t>& shape, const Value value) {
        return Array(shape.begin(), shape.end(), value, P::order);
    }

    // Element k set to k, so that copies can be compared element by element.
    static Array numbered(const std::vector<std::size_t>& shape) {
        Array a = make(shape, Value(0));
        for (std::size_t k = 0; k < a.size(); ++k) {
            a(k) = Value(k);
        }
        return a;
    }

    static void expectNumbered(const Array& a, const std::size_t size) {
        // A wrong size ends this helper before the loop could read past the end, but the calling
        // test goes on.
        ASSERT_EQ(a.size(), size);
        for (std::size_t k = 0; k < size; ++k) {
            EXPECT_EQ(a(k), Value(k));
        }
    }
};
TYPED_TEST_SUITE(TensaTyped, tensa_test::Params);

TYPED_TEST(TensaTyped, ShapeConstructorFillsSimpleStorage) {
    using V = typename TestFixture::Value;
    const auto a = TestFixture::make({2, 3}, V(5));
    EXPECT_EQ(a.dimension(), 2u);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_TRUE(a.isSimple());
    EXPECT_EQ(a.coordinateOrder(), TypeParam::order);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(a(k), V(5));
    }
    const bool firstFastest = TypeParam::order == FirstCoordinateFastest;
    EXPECT_EQ(&a(1, 2) - &a(0), 5);
    // A step along the first coordinate moves 1 element, or the second extent, 3, when the last is
    // fastest. The next line does the same along the second coordinate, with 2 or 1.
    EXPECT_EQ(&a(1, 0) - &a(0), firstFastest ? 1 : 3);
    EXPECT_EQ(&a(0, 1) - &a(0), firstFastest ? 2 : 1);
}

TYPED_TEST(TensaTyped, EmptyShapeIsScalar) {
    using V = typename TestFixture::Value;
    // The empty shape makes a scalar with one element, reached as index 0.
    auto a = TestFixture::make({}, V(3));
    EXPECT_EQ(a.dimension(), 0u);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a(0), V(3));
    EXPECT_TENSA_FAILS(a(1));
}

TYPED_TEST(TensaTyped, CountCheckRejectsZeroAndOverflow) {
    using V = typename TestFixture::Value;
    const std::size_t half = std::size_t(1) << 32;
    const std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // A zero count is refused here, though elementCount accepts {2, 0, 3}. The last shape wraps to
    // 2, so testing the product for zero alone would let it through.
    const std::vector<std::size_t> rejected[] = {
        {0}, {2, 0, 3}, {half, half}, {kMax / 2 + 1, 2}, {half, half, 0}, {3, kMax / 3 + 1}};
    for (const auto& shape : rejected) {
        EXPECT_TENSA_FAILS(TestFixture::make(shape, V(1)));
    }
}

TYPED_TEST(TensaTyped, DefaultIsEmpty) {
    const typename TestFixture::Array a;
    EXPECT_EQ(a.size(), 0u);
    EXPECT_NO_THROW(a.testInvariant());
    // A default array is not a scalar: asking for its dimension fails instead of giving 0.
    EXPECT_TENSA_FAILS(a.dimension());
    EXPECT_TENSA_FAILS(a(0));
}

TYPED_TEST(TensaTyped, CopyIsIndependent) {
    using V = typename TestFixture::Value;
    const auto source = TestFixture::numbered({2, 3, 4});
    auto copy = source;
    TestFixture::expectNumbered(copy, 24);
    EXPECT_NE(&copy(0), &source(0));
    EXPECT_EQ(copy.coordinateOrder(), TypeParam::order);
    copy(5) = V(100);
    EXPECT_EQ(source(5), V(5));

    // Copying must also work when there is no storage to copy.
    const typename TestFixture::Array empty;
    const auto emptyCopy = empty;
    EXPECT_EQ(emptyCopy.size(), 0u);
}

TYPED_TEST(TensaTyped, AssignmentReallocatesOnlyWhenCountChanges) {
    using V = typename TestFixture::Value;
    const auto source = TestFixture::numbered({3, 4});

    // 2 * 6 equals 3 * 4, so only the shape and the values change and the element address must
    // stay the same.
    auto sameCount = TestFixture::make({2, 6}, V(9));
    const V* storage = &sameCount(0);
    sameCount = source;
    EXPECT_EQ(&sameCount(0), storage) << "12 elements either way: storage kept";
    EXPECT_EQ(sameCount.shape(0), 3u);
    EXPECT_EQ(sameCount.shape(1), 4u);
    TestFixture::expectNumbered(sameCount, 12);

    auto otherCount = TestFixture::make({2, 2}, V(9));
    otherCount = source;
    EXPECT_EQ(otherCount.dimension(), 2u);
    TestFixture::expectNumbered(otherCount, 12);
    EXPECT_NE(&otherCount(0), &source(0));

    // The count matches again but the dimension goes from 1 to 2, so the geometry must be replaced
    // even where the storage could stay.
    auto otherDimension = TestFixture::make({12}, V(9));
    otherDimension = source;
    EXPECT_EQ(otherDimension.dimension(), 2u);
    EXPECT_EQ(otherDimension.shape(1), 4u);

    typename TestFixture::Array fromEmpty;
    fromEmpty = source;
    TestFixture::expectNumbered(fromEmpty, 12);

    // Assigning an empty array returns the target to the default state, where dimension() fails
    // again.
    otherCount = typename TestFixture::Array();
    EXPECT_EQ(otherCount.size(), 0u);
    EXPECT_TENSA_FAILS(otherCount.dimension());

    auto& self = sameCount;
    // Self-assignment must not release or overwrite the elements before they are read.
    sameCount = self;
    TestFixture::expectNumbered(sameCount, 12);
}

TYPED_TEST(TensaTyped, MovesLeaveSourceEmpty) {
    auto source = TestFixture::numbered({2, 3});
    const auto* storage = &source(0);
    auto moved = std::move(source);
    // The move hands over the storage itself, so the address of the first element is unchanged.
    EXPECT_EQ(&moved(0), storage);
    EXPECT_EQ(source.size(), 0u); // NOLINT: moved-from arrays are empty
    EXPECT_NO_THROW(source.testInvariant());
    // The target already owns five elements, so move assignment has to replace live storage.
    typename TestFixture::Array target = TestFixture::numbered({5});
    target = std::move(moved);
    TestFixture::expectNumbered(target, 6);
    std::vector<typename TestFixture::Array> many;
    for (int i = 0; i < 5; ++i) {
        // Growing the vector relocates the arrays already in it, so the first one must keep its
        // elements through each reallocation.
        many.push_back(TestFixture::numbered({2, 2}));
    }
    TestFixture::expectNumbered(many.front(), 4);
}

} // namespace
