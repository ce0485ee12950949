// Compile-time type lists and the per-type storage the model keeps its functions in.
// A meta::TypeList<H, T> is a cons list ending in meta::ListEnd. A meta::Field over a type
// list and a holder template stores one Holder<Type, Index> per listed type, in list order;
// meta::FieldAccess::byIndex<I> reaches the unit of the type at index I at compile time.
#pragma once

#include <cstddef>
#include <type_traits>

namespace kovarn {
namespace meta {

// The end of every type list.
struct ListEnd {};

// A type list: the head type H followed by the list T (a TypeList or ListEnd).
template<class H, class T>
struct TypeList {
    typedef H HeadType;
    typedef T TailType;
};

// TypeListGenerator<A, B, ...>::type is TypeList<A, TypeList<B, ... ListEnd>>.
template<class... Types>
struct TypeListGenerator;

template<>
struct TypeListGenerator<> {
    typedef ListEnd type;
};

template<class H, class... Rest>
struct TypeListGenerator<H, Rest...> {
    typedef TypeList<H, typename TypeListGenerator<Rest...>::type> type;
};

// Number of types in a list.
template<class LIST>
struct LengthOfTypeList;

template<>
struct LengthOfTypeList<ListEnd> : std::integral_constant<std::size_t, 0> {};

template<class H, class T>
struct LengthOfTypeList<TypeList<H, T>>
    : std::integral_constant<std::size_t, 1 + LengthOfTypeList<T>::value> {};

// The type at index I of a list.
template<class LIST, std::size_t I>
struct TypeAtTypeList;

template<class H, class T>
struct TypeAtTypeList<TypeList<H, T>, 0> {
    typedef H type;
};

template<class H, class T, std::size_t I>
struct TypeAtTypeList<TypeList<H, T>, I> {
    typedef typename TypeAtTypeList<T, I - 1>::type type;
};

template<std::size_t I>
struct TypeAtTypeList<ListEnd, I> {
    static_assert(I != I, "TypeAtTypeList: index beyond the end of the type list");
};

// The index of the first occurrence of TYPE in a list; a type that is not listed is a
// compile-time error.
template<class LIST, class TYPE>
struct GetIndexInTypeList;

template<class TYPE>
struct GetIndexInTypeList<ListEnd, TYPE> {
    static_assert(!std::is_same<TYPE, TYPE>::value,
                  "GetIndexInTypeList: the type is not in the model's function type list");
};

template<class H, class T>
struct GetIndexInTypeList<TypeList<H, T>, H> : std::integral_constant<std::size_t, 0> {};

template<class H, class T, class TYPE>
struct GetIndexInTypeList<TypeList<H, T>, TYPE>
    : std::integral_constant<std::size_t, 1 + GetIndexInTypeList<T, TYPE>::value> {};

// FieldHelper builds the storage recursively: the unit of the list's head, then the field of
// its tail. Holder<Type, Index> is instantiated with each listed type and its index.
template<class LIST, template<class, std::size_t> class HOLDER, std::size_t INDEX>
struct FieldHelper;

template<template<class, std::size_t> class HOLDER, std::size_t INDEX>
struct FieldHelper<ListEnd, HOLDER, INDEX> {};

template<class H, class T, template<class, std::size_t> class HOLDER, std::size_t INDEX>
struct FieldHelper<TypeList<H, T>, HOLDER, INDEX> {
    typedef HOLDER<H, INDEX> UnitType;
    typedef FieldHelper<T, HOLDER, INDEX + 1> RestType;
    UnitType unit_;
    RestType rest_;
};

// One storage unit per type of LIST, built from HOLDER.
template<class LIST, template<class, std::size_t> class HOLDER>
struct Field : FieldHelper<LIST, HOLDER, 0> {
    typedef LIST TypeListType;
};

namespace detail_meta {

template<std::size_t I>
struct FieldIndexer {
    template<class HELPER>
    static auto& get(HELPER& helper) {
        return FieldIndexer<I - 1>::get(helper.rest_);
    }
};

template<>
struct FieldIndexer<0> {
    template<class HELPER>
    static auto& get(HELPER& helper) {
        return helper.unit_;
    }
};

} // namespace detail_meta

// Compile-time access to the unit of index I of a Field.
struct FieldAccess {
    template<std::size_t I, class LIST, template<class, std::size_t> class HOLDER>
    static auto& byIndex(Field<LIST, HOLDER>& field) {
        static_assert(I < LengthOfTypeList<LIST>::value,
                      "FieldAccess::byIndex: index beyond the end of the type list");
        return detail_meta::FieldIndexer<I>::get(static_cast<FieldHelper<LIST, HOLDER, 0>&>(field));
    }

    template<std::size_t I, class LIST, template<class, std::size_t> class HOLDER>
    static const auto& byIndex(const Field<LIST, HOLDER>& field) {
        static_assert(I < LengthOfTypeList<LIST>::value,
                      "FieldAccess::byIndex: index beyond the end of the type list");
        return detail_meta::FieldIndexer<I>::get(
            static_cast<const FieldHelper<LIST, HOLDER, 0>&>(field));
    }
};

} // namespace meta
} // namespace kovarn
