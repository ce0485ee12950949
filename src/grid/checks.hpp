#pragma once
// Checks and figures shared by the grid library's sources; not installed.

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <string>

#include "kovarn/grid/solve.hpp"

namespace kovarn {
namespace grid {
namespace detail_solve {

// Bytes of one pixel's share of a max-flow graph on a 4-connected grid: its node, up to two arc
// records with their reverse references and the growth slack of the arc array, its variable
// handle and orphan-list entries.
constexpr std::size_t kGraphBytesPerPixel = 384;

// A double as text, exactly enough to tell it apart ("nan", "inf" and "-inf" included).
inline std::string number(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

// a * b, or InvalidArgument naming `what` when it overflows.
inline std::size_t checkedProduct(std::size_t a, std::size_t b, const char* what) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        throw InvalidArgument(std::string(what) + ": size overflows");
    }
    return a * b;
}

// Throws InvalidArgument "<where> is <value>; costs must be finite" for NaN and infinities.
inline void checkFinite(double value, const std::string& where) {
    if (!std::isfinite(value)) {
        throw InvalidArgument(where + " is " + number(value) + "; costs must be finite");
    }
}

// Checks values[0 .. count): each must be finite and, when `negativeRule` is not null, >= 0.
// On the first bad value throws InvalidArgument "<where(i)> is <value>; costs must be finite" or
// "<where(i)> is <value>; <negativeRule>". `where` is called only then, so checking good values
// builds no text. Returns the sum of the magnitudes (in no fixed order).
template<class Where>
double checkValues(const double* values, std::size_t count, const char* negativeRule, Where where) {
    // Four partial sums keep the additions independent; the sum only has to be finite or not.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (!std::isfinite(v) || (negativeRule != nullptr && v < 0.0)) {
            const std::string at = where(i);
            checkFinite(v, at);
            throw InvalidArgument(at + " is " + number(v) + "; " + negativeRule);
        }
        sums[i % 4] += std::fabs(v);
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

} // namespace detail_solve
} // namespace grid
} // namespace kovarn
