// Minimizer: the accumulation of an inference task that minimises. Its neutral element is
// +infinity; a value is better than another when it is strictly less (false for NaN).
#pragma once

#include <limits>

namespace kovarn {

struct Minimizer {
    template<class T>
    static T neutral() {
        static_assert(std::numeric_limits<T>::has_infinity,
                      "Minimizer needs a value type that has an infinity");
        return std::numeric_limits<T>::infinity();
    }

    template<class T>
    static void neutral(T& out) {
        out = neutral<T>();
    }

    // Neutral element of the opposite accumulation: -infinity.
    template<class T>
    static T ineutral() {
        static_assert(std::numeric_limits<T>::has_infinity,
                      "Minimizer needs a value type that has an infinity");
        return -std::numeric_limits<T>::infinity();
    }

    template<class T>
    static void ineutral(T& out) {
        out = ineutral<T>();
    }

    // True exactly when a is better than b, that is a < b.
    template<class T>
    static bool bop(const T& a, const T& b) {
        return a < b;
    }
};

} // namespace kovarn
