#pragma once
// Memory of the model library's optimisers, estimated from the label counts and the factor sizes
// before an optimiser is built, so that a model whose solve cannot fit is refused with the
// estimate instead of ending the process or swapping. The estimates follow what each optimiser
// allocates beyond the model: messages and table copies in double for message passing, a graph
// per move for the graph cuts, a labelling or two otherwise.

#include <algorithm>
#include <cstddef>
#include <string>

namespace kovarn_solve {

// The sizes the allocations grow with, as doubles so that no product overflows.
struct ModelSizes {
    double variables = 0; // n
    double labels = 0;    // sum of the label counts
    double largestLabels = 0;
    double slots = 0;       // sum over factors of the label counts of their variables
    double entries = 0;     // sum of the table sizes
    double memberships = 0; // sum of the factor orders
    double factors = 0;
};

template<class GM>
ModelSizes modelSizes(const GM& gm) {
    ModelSizes s;
    s.variables = static_cast<double>(gm.numberOfVariables());
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        const double l = static_cast<double>(gm.numberOfLabels(v));
        s.labels += l;
        s.largestLabels = std::max(s.largestLabels, l);
    }
    s.factors = static_cast<double>(gm.numberOfFactors());
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        s.entries += static_cast<double>(gm[f].size());
        s.memberships += static_cast<double>(gm[f].numberOfVariables());
        for (std::size_t j = 0; j < gm[f].numberOfVariables(); ++j) {
            s.slots += static_cast<double>(gm.numberOfLabels(gm[f].variableIndex(j)));
        }
    }
    return s;
}

// Bytes the optimiser of the row named name allocates on a model of these sizes.
inline double nativeFootprint(const std::string& name, const ModelSizes& s) {
    const double perVariable = 48 * s.variables + 48 * s.memberships + 64 * s.factors;
    // Messages both ways and a fresh set, the tables in double, belief buffers.
    const double messagePassing = 8 * (3 * s.slots + s.entries + 2 * s.largestLabels + s.labels);
    // A graph of a node per variable and an edge per factor, with the tables in double; the
    // label order of a sweep and the variables per label.
    const double moves = 8 * s.entries + 96 * (s.variables + s.factors) + 16 * s.largestLabels;
    double bytes = 0;
    if (name == "bp" || name == "trws") {
        bytes = messagePassing;
    } else if (name == "auto") {
        bytes = messagePassing + 8 * s.labels;
    } else if (name == "expansion" || name == "swap") {
        bytes = moves;
    }
    return perVariable + bytes;
}

} // namespace kovarn_solve
