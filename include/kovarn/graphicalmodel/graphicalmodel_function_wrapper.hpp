// Function storage and per-type dispatch of the graphical model.
// The model keeps one FunctionDataUnit per function type (a meta::Field over its type list);
// unit I holds the vector of stored functions of type I. FunctionWrapper reads values and
// properties of a stored function given its index and type id; FactorInvariant checks that a
// factor agrees with the function it refers to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/metaprogramming.hpp"

namespace kovarn {
namespace detail_graphical_model {

// The stored functions of one type, in the order they were added.
template<class FUNCTION_TYPE>
struct FunctionData {
    std::vector<FUNCTION_TYPE> functions_;
};

// The storage unit of the function type at index INDEX of the model's type list.
template<class FUNCTION_TYPE, std::size_t INDEX>
struct FunctionDataUnit {
    typedef FUNCTION_TYPE FunctionType;
    FunctionData<FUNCTION_TYPE> functionData_;
};

// Dispatch over the NUMBER_OF_FUNCTIONS function types of a model. With a single type the
// type id is not consulted. The function index is checked on every access: a factor that
// failed its consistency check stays in the model and must not read past the stored
// functions.
template<std::size_t NUMBER_OF_FUNCTIONS>
struct FunctionWrapper {
    static_assert(NUMBER_OF_FUNCTIONS > 0, "a graphical model needs at least one function type");

    // Value of the function at the coordinates (labels) that the iterator walks.
    template<class GM, class ITERATOR>
    static typename GM::ValueType getValue(const GM* gm, ITERATOR iterator,
                                           std::size_t functionIndex, std::uint8_t functionType) {
        return dispatch<0>(*gm, functionIndex, functionType, [&](const auto& function) {
            return static_cast<typename GM::ValueType>(function(iterator));
        });
    }

    // Number of dimensions (coordinates) of the function.
    template<class GM>
    static std::size_t dimension(const GM* gm, std::size_t functionIndex,
                                 std::uint8_t functionType) {
        return dispatch<0>(*gm, functionIndex, functionType, [](const auto& function) {
            return static_cast<std::size_t>(function.dimension());
        });
    }

    template<class GM>
    static bool isTruncatedAbsoluteDifference(const GM* gm, std::size_t functionIndex,
                                              std::uint8_t functionType) {
        return dispatch<0>(*gm, functionIndex, functionType, [](const auto& function) {
            return function.isTruncatedAbsoluteDifference();
        });
    }

    template<class GM>
    static bool isTruncatedSquaredDifference(const GM* gm, std::size_t functionIndex,
                                             std::uint8_t functionType) {
        return dispatch<0>(*gm, functionIndex, functionType, [](const auto& function) {
            return function.isTruncatedSquaredDifference();
        });
    }

private:
    // Calls op on the function of type I (or a later type) named by index and type id.
    template<std::size_t I, class GM, class OP>
    static auto dispatch(const GM& gm, std::size_t functionIndex, std::uint8_t functionType,
                         const OP& op) {
        if constexpr (NUMBER_OF_FUNCTIONS == 1) {
            static_cast<void>(functionType);
            const auto& functions = gm.template functions<0>();
            KOVARN_ASSERT(functionIndex < functions.size());
            return op(functions[functionIndex]);
        } else if constexpr (I + 1 < NUMBER_OF_FUNCTIONS) {
            if (static_cast<std::size_t>(functionType) != I) {
                return dispatch<I + 1>(gm, functionIndex, functionType, op);
            }
            const auto& functions = gm.template functions<I>();
            KOVARN_ASSERT(functionIndex < functions.size());
            return op(functions[functionIndex]);
        } else {
            if (static_cast<std::size_t>(functionType) != I) {
                throw RuntimeError("Incorrect function type id.");
            }
            const auto& functions = gm.template functions<I>();
            KOVARN_ASSERT(functionIndex < functions.size());
            return op(functions[functionIndex]);
        }
    }
};

namespace functionwrapper {
namespace executor {

// Factor consistency check, walking the type list from index IX up to DX (the number of
// types). Throws RuntimeError "Incorrect function type id." when the factor's type id names
// no type, and std::runtime_error (KOVARN_ASSERT) when its function index, order or label
// counts disagree with the function.
template<std::size_t IX, std::size_t DX, bool END = (IX >= DX)>
struct FactorInvariant;

template<std::size_t IX, std::size_t DX>
struct FactorInvariant<IX, DX, false> {
    template<class GM, class FACTOR>
    static void op(const GM& gm, const FACTOR& factor) {
        if (static_cast<std::size_t>(factor.functionType()) != IX) {
            FactorInvariant<IX + 1, DX>::op(gm, factor);
            return;
        }
        const std::size_t functionIndex = factor.functionIndex();
        // clang-format off
        KOVARN_ASSERT(functionIndex < meta::FieldAccess::template byIndex<IX> (gm.functionDataField_).functionData_.functions_.size());
        // clang-format on
        const std::size_t numVar = factor.numberOfVariables();
        const std::size_t dimFunction =
            meta::FieldAccess::template byIndex<IX>(gm.functionDataField_)
                .functionData_.functions_[functionIndex]
                .dimension();
        KOVARN_ASSERT(numVar == dimFunction);
        for (std::size_t i = 0; i < numVar; ++i) {
            // clang-format off
            KOVARN_ASSERT(factor.numberOfLabels(i) == meta::FieldAccess::template byIndex<IX> (gm.functionDataField_).functionData_.functions_[functionIndex].shape(i));
            // clang-format on
        }
    }
};

template<std::size_t IX, std::size_t DX>
struct FactorInvariant<IX, DX, true> {
    template<class GM, class FACTOR>
    static void op(const GM&, const FACTOR&) {
        throw RuntimeError("Incorrect function type id.");
    }
};

} // namespace executor
} // namespace functionwrapper
} // namespace detail_graphical_model
} // namespace kovarn
