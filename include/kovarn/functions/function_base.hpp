// FunctionBase: empty CRTP base of value tables. It gives every function type the
// truncated-difference tests, run on the derived table.
#pragma once

#include "kovarn/functions/function_properties_base.hpp"

namespace kovarn {

template<class FUNCTION, class VALUE, class INDEX, class LABEL>
class FunctionBase {
public:
    // See FunctionPropertiesBase for the tests and what they throw.
    bool isTruncatedAbsoluteDifference() const {
        return FunctionPropertiesBase<FUNCTION, VALUE, INDEX, LABEL>::isTruncatedAbsoluteDifference(
            static_cast<const FUNCTION&>(*this));
    }

    bool isTruncatedSquaredDifference() const {
        return FunctionPropertiesBase<FUNCTION, VALUE, INDEX, LABEL>::isTruncatedSquaredDifference(
            static_cast<const FUNCTION&>(*this));
    }
};

} // namespace kovarn
