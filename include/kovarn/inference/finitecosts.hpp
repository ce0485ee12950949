#pragma once
// The cost rule every optimiser applies before it sums a model's values in double: every factor
// value finite, and the sum over factors of each factor's largest absolute value finite in the
// model's value type (so that no labelling's energy overflows). Hard constraints are written as
// large finite costs. findCostFault scans a model once and reports the first factor that breaks
// the rule; checkFiniteValues words it as the native optimisers throw it, other callers word their
// own.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/utilities/error.hpp"

namespace kovarn {

struct CostFault {
    enum Kind { NONE, NOT_FINITE, UNSUMMABLE };
    Kind kind = NONE;
    // The factor that breaks the rule: the first with a NaN or infinite value, or the one at
    // which the running sum of largest absolute values leaves the value type.
    std::size_t factor = 0;
    // NOT_FINITE: the labels of the value, in the order of the factor's variables.
    std::vector<std::size_t> labels;
    // NOT_FINITE: the value; UNSUMMABLE: the sum of factors 0 to `factor`.
    double value = 0.0;
    // UNSUMMABLE: the sum over every factor (+infinity when a later factor holds a value that is
    // not finite).
    double total = 0.0;
    // UNSUMMABLE: the largest finite value of the model's value type.
    double largest = 0.0;
};

// The labels of a fault as "(a, b, ...)".
inline std::string labelsText(const std::vector<std::size_t>& labels) {
    std::ostringstream s;
    s << "(";
    for (std::size_t j = 0; j < labels.size(); ++j) {
        s << (j > 0 ? ", " : "") << labels[j];
    }
    s << ")";
    return s.str();
}

// The first factor of gm, in index order, that breaks the cost rule; kind NONE when none does.
// A function shared by several factors is read once; its entries are read first variable
// fastest, so the labels reported are those of the first offending entry in that order.
template<class GM>
CostFault findCostFault(const GM& gm) {
    typedef typename GM::ValueType ValueType;
    CostFault fault;
    const double largest = static_cast<double>(std::numeric_limits<ValueType>::max());
    // The largest absolute value of every function read, by type and index; NaN until read.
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
        if (!haveLast || key != lastKey) {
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
                    if (!std::isfinite(value) && fault.kind == CostFault::UNSUMMABLE) {
                        fault.total = std::numeric_limits<double>::infinity();
                        return fault;
                    }
                    if (!std::isfinite(value)) {
                        fault.kind = CostFault::NOT_FINITE;
                        fault.factor = f;
                        fault.labels.assign(labels.begin(), labels.begin() + order);
                        fault.value = value;
                        return fault;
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
        }
        sum += lastLargest;
        if (!(sum <= largest) && fault.kind == CostFault::NONE) {
            // The first fault; the scan goes on for the total the message states.
            fault.kind = CostFault::UNSUMMABLE;
            fault.factor = f;
            fault.value = sum;
            fault.largest = largest;
        }
    }
    fault.total = fault.kind == CostFault::UNSUMMABLE ? sum : 0.0;
    return fault;
}

// Throws RuntimeError naming the factor, its labels and the value when a factor holds NaN or an
// infinity, or when the largest absolute values of the factors sum beyond what the value type
// holds (every energy would then risk overflow), each message opening with the algorithm's name.
// Returns gm, for use in a member initialiser list.
template<class GM>
const GM& checkFiniteValues(const GM& gm, const std::string& algorithm) {
    const CostFault fault = findCostFault(gm);
    if (fault.kind == CostFault::NOT_FINITE) {
        std::ostringstream out;
        out << algorithm << ": factor " << fault.factor << " has the value " << fault.value
            << " at labels " << labelsText(fault.labels);
        throw RuntimeError(out.str());
    }
    if (fault.kind == CostFault::UNSUMMABLE) {
        std::ostringstream out;
        out << algorithm << ": the largest absolute factor values sum to " << fault.total
            << ", more than the value type holds";
        throw RuntimeError(out.str());
    }
    return gm;
}

} // namespace kovarn
