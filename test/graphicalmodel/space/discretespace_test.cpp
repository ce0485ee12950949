// The label space's checks must stay active in builds that define NDEBUG.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "kovarn/graphicalmodel/space/discretespace.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "error_testing.hpp"

namespace {

using Space = kovarn::DiscreteSpace<std::size_t, std::size_t>;

using kovarn_test::expectAssertion;

const char* const kSpaceFile = "discretespace.hpp";

TEST(DiscreteSpace, CountsPerVariable) {
    const std::vector<std::size_t> counts = {2, 3, 4};
    const Space space(counts.begin(), counts.end());
    ASSERT_EQ(space.numberOfVariables(), 3u);
    EXPECT_EQ(space.numberOfLabels(0), 2u);
    EXPECT_EQ(space.numberOfLabels(1), 3u);
    EXPECT_EQ(space.numberOfLabels(2), 4u);
}

TEST(DiscreteSpace, CopyKeepsCounts) {
    std::vector<std::size_t> counts = {5, 0};
    const Space original(counts.begin(), counts.end());
    counts[0] = 9; // the space holds its own copy
    // The vector's first entry became 9 before this copy is made, so reading 5 below shows that
    // neither the original nor the copy looks back at the caller's vector.
    const Space copy(original);
    EXPECT_EQ(copy.numberOfVariables(), 2u);
    EXPECT_EQ(copy.numberOfLabels(0), 5u);
    EXPECT_EQ(copy.numberOfLabels(1), 0u) << "counts themselves are not checked";
}

TEST(DiscreteSpace, EmptyRangeFails) {
    // With nothing between the two iterators size() is 0, so the constructor's check for more than
    // zero variables must fail.
    const std::vector<std::size_t> none;
    expectAssertion([&] { Space s(none.begin(), none.end()); }, "numbersOfLabels_.size()>0",
                    kSpaceFile);
}

TEST(DiscreteSpace, VariableCountMustStayBelowLargestIndex) {
    using SmallSpace = kovarn::DiscreteSpace<unsigned char, std::size_t>;
    // The largest unsigned char is 255 and the check is strict: 255 > 254 holds, so 254 variables
    // are accepted, while 255 > 255 fails and one more variable is refused. The label count of 2
    // plays no part in it.
    const std::vector<std::size_t> largest(254, 2);
    EXPECT_EQ(SmallSpace(largest.begin(), largest.end()).numberOfVariables(), 254u);
    const std::vector<std::size_t> tooMany(255, 2);
    expectAssertion([&] { SmallSpace s(tooMany.begin(), tooMany.end()); },
                    "std::numeric_limits<IndexType>::max()>numbersOfLabels_.size()", kSpaceFile);
}

} // namespace
