// Adder: the model's operator. The energy of a labelling is the sum of its factor values;
// the three-operand forms let incremental updates add and remove a factor's contribution.
#pragma once

namespace kovarn {

struct Adder {
    // Sets out to the neutral element 0.
    template<class T>
    static void neutral(T& out) {
        out = static_cast<T>(0);
    }

    // inOut becomes in + inOut.
    template<class T1, class T2>
    static void op(const T1& in, T2& inOut) {
        inOut = in + inOut;
    }

    // out = a + b.
    template<class T1, class T2, class T3>
    static void op(const T1& a, const T2& b, T3& out) {
        out = a + b;
    }

    // The inverse operation: out = a - b.
    template<class T1, class T2, class T3>
    static void iop(const T1& a, const T2& b, T3& out) {
        out = a - b;
    }
};

} // namespace kovarn
