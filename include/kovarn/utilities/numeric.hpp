// isNumericEqual: float comparison with absolute tolerance 1e-6, used when a value table is
// compared with a formula. The difference is formed in single precision and compared, widened,
// with the double 1e-6; NaN and equal infinities (whose difference is NaN) never compare equal.
#pragma once

namespace kovarn {

inline bool isNumericEqual(const float a, const float b) {
    const float difference = b > a ? b - a : a - b;
    return static_cast<double>(difference) < 1e-6;
}

} // namespace kovarn
