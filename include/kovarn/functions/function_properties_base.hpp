// FunctionPropertiesBase: recognises a pairwise table f as a truncated difference
// f(a, b) = min(w * d(a, b), T), with d = |a - b| or (a - b)^2, within isNumericEqual's
// tolerance. The weight w = f(1, 0) and the truncation T = f(shape(0) - 1, 0) are read from
// the table itself; arithmetic is in float, so the tests see what a float energy would see.
#pragma once

#include <cstddef>

#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/numeric.hpp"

namespace kovarn {

template<class FUNCTION, class VALUE, class INDEX, class LABEL>
class FunctionPropertiesBase {
public:
    // False unless f has dimension 2. Throws std::runtime_error: "Assertion failed." if f has
    // no storage; the KOVARN_ASSERT text "f.shape(0)>static_cast<LABEL>(1)" if a pairwise
    // table's first extent is below 2.
    static bool isTruncatedAbsoluteDifference(const FUNCTION& f) {
        return isTruncatedDifference(f, false);
    }

    static bool isTruncatedSquaredDifference(const FUNCTION& f) {
        return isTruncatedDifference(f, true);
    }

private:
    static bool isTruncatedDifference(const FUNCTION& f, const bool squared) {
        if (f.dimension() != 2) {
            return false;
        }
        // clang-format off
        KOVARN_ASSERT(f.shape(0)>static_cast<LABEL>(1));
        // clang-format on
        const float weight = static_cast<float>(f(std::size_t(1), std::size_t(0)));
        const float truncation = static_cast<float>(f(f.shape(0) - 1, std::size_t(0)));
        const std::size_t extent0 = f.shape(0);
        const std::size_t extent1 = f.shape(1);
        for (std::size_t c1 = 0; c1 < extent1; ++c1) {
            for (std::size_t c0 = 0; c0 < extent0; ++c0) {
                float distance = static_cast<float>(c0 > c1 ? c0 - c1 : c1 - c0);
                if (squared) {
                    distance = distance * distance;
                }
                const float value = static_cast<float>(f(c0, c1));
                const float expected = distance * weight;
                const bool passes = isNumericEqual(value, expected) ||
                    (isNumericEqual(value, truncation) && expected > truncation);
                if (!passes) {
                    return false;
                }
            }
        }
        return true;
    }
};

} // namespace kovarn
