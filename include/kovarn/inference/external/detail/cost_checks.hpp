#pragma once
// Checks a model must pass before its costs are handed to an optimiser that sums them in
// double and stores label counts in int: every factor value finite, the sum over factors of
// each factor's largest absolute value finite in the model's value type (so that no labelling's
// energy overflows), and label counts that int holds. Hard constraints are written as large
// finite costs. Each check throws RuntimeError with a message that starts with `who`.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/utilities/error.hpp"

namespace kovarn {
namespace detail_gridmodel {

// Throws RuntimeError if a variable has no label, or more labels than int holds.
template<class GM>
void checkLabelCounts(const GM& gm, const char* const who) {
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        const std::size_t L = gm.numberOfLabels(v);
        if (L == 0 || L > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            std::ostringstream s;
            s << who << " only supports label counts from 1 to " << std::numeric_limits<int>::max()
              << ": variable " << v << " has " << L << ".";
            throw RuntimeError(s.str());
        }
    }
}

[[noreturn]] inline void throwUnsummable(const char* const who, const std::size_t factor,
                                         const double sum, const double largest) {
    std::ostringstream s;
    s.precision(9);
    s << who << " only supports costs whose energies can be summed: the largest absolute "
      << "values of factors 0 to " << factor << " add up to " << sum
      << ", beyond the largest finite value " << largest << ".";
    throw RuntimeError(s.str());
}

// Throws RuntimeError naming the factor, the labels and the value if a factor value is NaN or
// infinite, and naming the factor where the running sum of largest absolute values leaves the
// value type if that sum is not finite. A function shared by several factors is read once.
template<class GM>
void checkFiniteCosts(const GM& gm, const char* const who) {
    typedef typename GM::ValueType ValueType;
    const double largest = static_cast<double>(std::numeric_limits<ValueType>::max());
    // The largest absolute value of every function read, by type and index; NaN until read.
    // Function indices are below the model's number of functions, which bounds the tables.
    const double unread = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<double>> largestOfFunction(256);
    std::vector<typename GM::LabelType> labels;
    double sum = 0.0;
    bool haveLast = false;
    std::uint64_t lastKey = 0;
    double lastLargest = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const typename GM::FactorType& factor = gm[f];
        const std::uint64_t key =
            static_cast<std::uint64_t>(factor.functionIndex()) * 256u + factor.functionType();
        // Neighbouring factors usually share a function: the last one is looked up first.
        if (haveLast && key == lastKey) {
            sum += lastLargest;
            if (!(sum <= largest)) {
                throwUnsummable(who, f, sum, largest);
            }
            continue;
        }
        std::vector<double>& ofType = largestOfFunction[factor.functionType()];
        if (factor.functionIndex() >= ofType.size()) {
            ofType.resize(factor.functionIndex() + 1, unread);
        }
        double& known = ofType[factor.functionIndex()];
        if (std::isnan(known)) {
            // Every labelling of the factor, its first variable fastest.
            const std::size_t order = factor.numberOfVariables();
            labels.assign(order > 0 ? order : 1, 0);
            double magnitude = 0.0;
            for (bool more = true; more;) {
                const double value = static_cast<double>(factor(labels.begin()));
                if (!std::isfinite(value)) {
                    std::ostringstream s;
                    s << who << " only supports finite costs: factor " << f << " has the value "
                      << value << " at labels (";
                    for (std::size_t j = 0; j < order; ++j) {
                        s << (j > 0 ? ", " : "") << labels[j];
                    }
                    s << "); write hard constraints as large finite costs.";
                    throw RuntimeError(s.str());
                }
                magnitude = std::fmax(magnitude, std::fabs(value));
                more = false;
                for (std::size_t j = 0; j < order && !more; ++j) {
                    if (++labels[j] < factor.numberOfLabels(j)) {
                        more = true;
                    } else {
                        labels[j] = 0;
                    }
                }
            }
            known = magnitude;
        }
        haveLast = true;
        lastKey = key;
        lastLargest = known;
        sum += lastLargest;
        if (!(sum <= largest)) {
            throwUnsummable(who, f, sum, largest);
        }
    }
}

} // namespace detail_gridmodel
} // namespace kovarn
