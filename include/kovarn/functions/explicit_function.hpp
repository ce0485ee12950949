// ExplicitFunction: a dense table of values over a factor's labels. Extent i is the label
// count of the factor's i-th variable; the table is laid out FirstCoordinateFastest, so the
// value of (l0, l1, l2, ...) is at offset l0 + l1 * m0 + l2 * m0 * m1 + ... A table of
// dimension 0 holds one value, a constant. Element access and shape are the array's.
#pragma once

#include <cstddef>

#include "kovarn/arrays/constants.hpp"
#include "kovarn/arrays/tensa.hpp"
#include "kovarn/functions/function_base.hpp"

namespace kovarn {

template<class VALUE, class INDEX = std::size_t, class LABEL = std::size_t>
class ExplicitFunction
    : public tensa::Tensa<VALUE>,
      public FunctionBase<ExplicitFunction<VALUE, INDEX, LABEL>, VALUE, INDEX, LABEL> {
public:
    using ValueType = VALUE;
    using IndexType = INDEX;
    using LabelType = LABEL;

    // A function without storage.
    ExplicitFunction() = default;

    // A table of the shape [begin, end) (label counts) with every value 0, or value. Throws
    // std::runtime_error ("Assertion failed.") if an extent is 0.
    template<class ShapeIterator>
    ExplicitFunction(ShapeIterator begin, ShapeIterator end)
        : tensa::Tensa<VALUE>(begin, end, static_cast<VALUE>(0), tensa::defaultOrder) {}

    template<class ShapeIterator>
    ExplicitFunction(ShapeIterator begin, ShapeIterator end, const VALUE& value)
        : tensa::Tensa<VALUE>(begin, end, value, tensa::defaultOrder) {}
};

} // namespace kovarn
