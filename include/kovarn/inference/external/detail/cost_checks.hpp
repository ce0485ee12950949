#pragma once
// Checks a model must pass before its costs are handed to an optimiser that sums them in
// double and stores label counts in int: every factor value finite, the sum over factors of
// each factor's largest absolute value finite in the model's value type (so that no labelling's
// energy overflows), and label counts that int holds. Hard constraints are written as large
// finite costs. Each check throws RuntimeError with a message that starts with `who`.

#include <cstddef>
#include <limits>
#include <sstream>
#include <string>

#include "kovarn/inference/finitecosts.hpp"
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
// value type if that sum is not finite.
template<class GM>
void checkFiniteCosts(const GM& gm, const char* const who) {
    const CostFault fault = findCostFault(gm);
    if (fault.kind == CostFault::NOT_FINITE) {
        std::ostringstream s;
        s << who << " only supports finite costs: factor " << fault.factor << " has the value "
          << fault.value << " at labels " << labelsText(fault.labels)
          << "; write hard constraints as large finite costs.";
        throw RuntimeError(s.str());
    }
    if (fault.kind == CostFault::UNSUMMABLE) {
        throwUnsummable(who, fault.factor, fault.value, fault.largest);
    }
}

} // namespace detail_gridmodel
} // namespace kovarn
