/*
 * Checks the type list helpers at compile time and the indexed storage built from a list at run
 * time. The same three-type list serves both: the static assertions fix its order and zero-based
 * indices, and the Field test then reaches one Unit per entry through those indices.
 */
#include "kovarn/utilities/metaprogramming.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace meta = kovarn::meta;

using List = meta::TypeListGenerator<int, std::string, double>::type;

static_assert(
    std::is_same<
        List,
        meta::TypeList<int,
                       meta::TypeList<std::string, meta::TypeList<double, meta::ListEnd>>>>::value,
    "the generator builds a cons list in order");
static_assert(meta::LengthOfTypeList<List>::value == 3, "length");
static_assert(meta::LengthOfTypeList<meta::ListEnd>::value == 0, "empty length");
static_assert(std::is_same<meta::TypeAtTypeList<List, 1>::type, std::string>::value, "type at 1");
static_assert(meta::GetIndexInTypeList<List, double>::value == 2, "index of double");
// Both entries match int, at 0 and 1, and the lower index must be returned.
static_assert(meta::GetIndexInTypeList<meta::TypeListGenerator<int, int>::type, int>::value == 0,
              "first occurrence");

// A storage unit that remembers its type and index.
template<class T, std::size_t I>
struct Unit {
    std::vector<T> values;
    static constexpr std::size_t index = I;
};

TEST(MetaField, UnitsAreSeparateAndReachedByIndex) {
    meta::Field<List, Unit> field;
    meta::FieldAccess::byIndex<0>(field).values.push_back(7);
    meta::FieldAccess::byIndex<1>(field).values.push_back("label");
    meta::FieldAccess::byIndex<2>(field).values.assign(3, 0.5);

    // Reading back through a const reference needs byIndex to accept a const field too, and shows
    // that the writes above reached the field itself and not copies.
    const meta::Field<List, Unit>& view = field;
    const auto& ints = meta::FieldAccess::byIndex<0>(view);
    const auto& strings = meta::FieldAccess::byIndex<1>(view);
    const auto& doubles = meta::FieldAccess::byIndex<2>(view);
    // decay_t strips the const and the reference from the declared type, leaving the bare Unit to
    // compare.
    static_assert(std::is_same<std::decay_t<decltype(strings)>, Unit<std::string, 1>>::value,
                  "unit 1 holds the list's second type");
    EXPECT_EQ(ints.values, std::vector<int>{7});
    EXPECT_EQ(strings.values, std::vector<std::string>{"label"});
    EXPECT_EQ(doubles.values.size(), 3u);
    EXPECT_EQ(doubles.index, 2u);
}

} // namespace
