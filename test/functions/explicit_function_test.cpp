/*
 * Checks the dense table type ExplicitFunction and the small FunctionIdentification record. Tables
 * are built from a range of extents plus an optional fill value, then read and written through a
 * linear index, separate coordinates or a label array, which must reach the same element. Edge
 * cases cover an empty extent range, a zero extent, copies that must not share storage, and a
 * default-constructed table. Expected failures run in a lambda, and the text that failureOf
 * returns is compared.
 */
#include "kovarn/functions/explicit_function.hpp"

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/functions/function_identification.hpp"

#include "error_testing.hpp"

namespace {

using Function = kovarn::ExplicitFunction<float>;

using kovarn_test::failureOf;

TEST(ExplicitFunction, ValueAndFirstCoordinateFastestLayout) {
    const std::vector<std::size_t> extents = {2, 3};
    Function f(extents.begin(), extents.end(), 1.5f);
    ASSERT_EQ(f.dimension(), 2u);
    EXPECT_EQ(f.shape(0), 2u);
    EXPECT_EQ(f.shape(1), 3u);
    ASSERT_EQ(f.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(f(k), 1.5f);
    }
    f(1, 2) = 4.0f;
    EXPECT_EQ(f(5), 4.0f) << "(1, 2) lies at 1 + 2 * 2";
    const std::size_t labels[] = {1, 2};
    EXPECT_EQ(f(labels), 4.0f);
    EXPECT_EQ(&f(std::size_t(1), std::size_t(0)) - &f(0), 1);
}

TEST(ExplicitFunction, ThreeVariablesOffsets) {
    const std::size_t extents[] = {2, 3, 4};
    Function f(extents, extents + 3);
    for (std::size_t k = 0; k < f.size(); ++k) {
        EXPECT_EQ(f(k), 0.0f) << "values start at 0";
        f(k) = static_cast<float>(k);
    }
    const std::size_t labels[] = {1, 2, 3};
    // The strides are 1, 2 and 2 * 3 = 6, so the labels (1, 2, 3) reach offset 23, the last of the
    // 24 elements.
    EXPECT_EQ(f(labels), 1.0f + 2.0f * 2.0f + 3.0f * 6.0f);
}

TEST(ExplicitFunction, NoExtentsIsAConstant) {
    // Two equal null pointers form an empty range. The product over no extents is 1, hence one
    // element and dimension 0.
    const std::size_t* none = nullptr;
    const Function f(none, none, 2.5f);
    EXPECT_EQ(f.dimension(), 0u);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f(0), 2.5f);
}

TEST(ExplicitFunction, ZeroExtentFailsTheCountCheck) {
    EXPECT_EQ(failureOf([] {
                  const std::size_t extents[] = {2, 0};
                  Function f(extents, extents + 2, 1.0f);
              }),
              "Assertion failed.");
}

TEST(ExplicitFunction, CopiesAreDeep) {
    const std::size_t extents[] = {2, 2};
    Function source(extents, extents + 2, 1.0f);
    Function copy(source);
    copy(0) = 7.0f;
    EXPECT_EQ(source(0), 1.0f);

    const std::size_t other[] = {3};
    Function assigned(other, other + 1, 9.0f);
    assigned = source;
    ASSERT_EQ(assigned.dimension(), 2u);
    EXPECT_EQ(assigned.shape(1), 2u);
    // Index 3 exists only if the assignment replaced the old three-element storage with the 2 x 2
    // one.
    assigned(3) = 5.0f;
    EXPECT_EQ(source(3), 1.0f);
}

TEST(ExplicitFunction, WithoutStorageEveryAccessFails) {
    EXPECT_EQ(failureOf([] { (void)Function().dimension(); }), "Assertion failed.");
    EXPECT_EQ(failureOf([] { (void)Function()(0); }), "Assertion failed.");
    EXPECT_EQ(Function().size(), 0u);
}

TEST(FunctionIdentification, DefaultHasBothFieldsZero) {
    using Id = kovarn::FunctionIdentification<std::size_t, unsigned char>;
    alignas(Id) unsigned char storage[sizeof(Id)];
    for (unsigned char& byte : storage) {
        byte = 0xAB; // default construction must overwrite whatever was there
    }
    // Without parentheses this is default-initialization, so the zeros must come from the
    // constructor. Writing Id() could let the language clear the bytes first and hide a missing
    // initializer.
    const Id* id = new (storage) Id;
    EXPECT_EQ(id->functionIndex, 0u);
    EXPECT_EQ(id->functionType, 0u);
    id->~Id();
}

} // namespace
