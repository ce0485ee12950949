#pragma once
// Conditioning: a model restricted to what observations and hard entries leave. Observed (or
// otherwise fixed) variables keep one label; a label is removed when, in some factor, every tuple
// that gives it and only allowed labels elsewhere takes a hard entry (a value at or above the hard
// cost, which stands for a zero potential): unary hard entries first, then the factors of higher
// order, repeated until nothing changes. The variables left with one label are fixed and the
// others keep their remaining labels, renumbered; every factor is reduced to its free variables,
// its fixed ones at their labels. The reduced model's energy of a labelling equals the original
// model's energy of the expanded labelling (up to the rounding of a different order of sums).
// A variable left without labels proves that no labelling avoids the hard entries.
// The work is the table sizes times the rounds in which a factor's variables lose labels.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/utilities/error.hpp"

namespace kovarn {

template<class GM>
struct Conditioned {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Over the free variables (two or more labels left), in the order of the original ones;
    // when every variable is fixed, over the last one with its one label (a model has at least
    // one variable). One variable of one label, without factors, when infeasible.
    GM model = placeholder();
    // The original index of each free variable.
    std::vector<std::size_t> variableOf;
    // For each free variable, the original label of each of its labels.
    std::vector<std::vector<std::size_t>> labelOf;
    // For each original variable, its label when it is fixed, else npos.
    std::vector<std::size_t> fixed;
    // Labels removed by the hard entries (not counting those of observations).
    std::size_t removedLabels = 0;
    // True when no labelling avoids the hard entries (then model has no variables); reason says
    // which variable lost every label or which observations conflict.
    bool infeasible = false;
    std::string reason;

    // The original labelling of a labelling of model.
    std::vector<std::size_t> expand(const std::vector<std::size_t>& labels) const {
        std::vector<std::size_t> x = fixed;
        for (std::size_t i = 0; i < variableOf.size(); ++i) {
            x[variableOf[i]] = labelOf[i][labels[i]];
        }
        return x;
    }

    // The labelling of model of an original labelling, into reduced; false (reduced unchanged)
    // when it contradicts a fixed variable or takes a removed label.
    bool reduce(const std::vector<std::size_t>& original, std::vector<std::size_t>& reduced) const {
        for (std::size_t v = 0; v < fixed.size(); ++v) {
            if (fixed[v] != npos && original[v] != fixed[v]) {
                return false;
            }
        }
        std::vector<std::size_t> y(variableOf.size());
        for (std::size_t i = 0; i < variableOf.size(); ++i) {
            const std::vector<std::size_t>& labels = labelOf[i];
            const auto at = std::find(labels.begin(), labels.end(), original[variableOf[i]]);
            if (at == labels.end()) {
                return false;
            }
            y[i] = static_cast<std::size_t>(at - labels.begin());
        }
        reduced = std::move(y);
        return true;
    }

    static GM placeholder() {
        const std::vector<std::size_t> one(1, 1);
        return GM(typename GM::SpaceType(one.begin(), one.end()));
    }
};

namespace detail_conditioning {

// Calls f(tuple) for every assignment of the distinct variables of factor over the allowed
// labels, tuple being one label per position of the factor (a variable listed twice takes the
// same label at both).
template<class FACTOR, class F>
void forEachAllowedTuple(const FACTOR& factor, const std::vector<std::vector<std::size_t>>& lists,
                         F f) {
    const std::size_t order = factor.numberOfVariables();
    std::vector<std::size_t> distinct, position(order);
    for (std::size_t i = 0; i < order; ++i) {
        const std::size_t v = factor.variableIndex(i);
        if (distinct.empty() || distinct.back() != v) {
            distinct.push_back(v);
        }
        position[i] = distinct.size() - 1;
    }
    std::vector<std::size_t> index(distinct.size(), 0);
    std::vector<std::size_t> tuple(std::max<std::size_t>(order, 1), 0);
    for (const std::size_t v : distinct) {
        if (lists[v].empty()) {
            return;
        }
    }
    for (;;) {
        for (std::size_t i = 0; i < order; ++i) {
            tuple[i] = lists[distinct[position[i]]][index[position[i]]];
        }
        f(tuple);
        std::size_t j = 0;
        for (; j < distinct.size(); ++j) {
            if (++index[j] < lists[distinct[j]].size()) {
                break;
            }
            index[j] = 0;
        }
        if (j == distinct.size()) {
            return;
        }
    }
}

} // namespace detail_conditioning

// Conditions gm on the observations (variable, label) and on its hard entries (values at or
// above hardCost; +infinity: none). Throws RuntimeError if an observation is out of range.
template<class GM>
Conditioned<GM> condition(const GM& gm,
                          const std::vector<std::pair<std::size_t, std::size_t>>& observations,
                          const double hardCost) {
    typedef typename GM::ValueType ValueType;
    const std::size_t n = gm.numberOfVariables();
    Conditioned<GM> result;
    result.fixed.assign(n, Conditioned<GM>::npos);
    std::vector<std::vector<std::size_t>> lists(n);
    for (std::size_t v = 0; v < n; ++v) {
        for (std::size_t l = 0; l < gm.numberOfLabels(v); ++l) {
            lists[v].push_back(l);
        }
    }
    for (const auto& [v, l] : observations) {
        if (v >= n || l >= gm.numberOfLabels(v)) {
            throw RuntimeError("condition: the observation (" + std::to_string(v) + ", " +
                               std::to_string(l) + ") is out of range");
        }
        if (lists[v].size() == 1 && lists[v][0] != l) {
            result.infeasible = true;
            result.reason = "variable " + std::to_string(v) + " is observed with two labels";
            return result;
        }
        lists[v].assign(1, l);
    }
    auto hard = [hardCost](const ValueType value) {
        return static_cast<double>(value) >= hardCost;
    };
    // Removes the labels a factor does not support, until no factor removes any.
    std::vector<unsigned char> queued(gm.numberOfFactors(), 1);
    std::deque<std::size_t> queue;
    if (hardCost < std::numeric_limits<double>::infinity()) {
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            queue.push_back(f);
        }
    }
    std::vector<std::vector<unsigned char>> supported(n);
    while (!queue.empty()) {
        const std::size_t f = queue.front();
        queue.pop_front();
        queued[f] = 0;
        const typename GM::FactorType& factor = gm[f];
        const std::size_t order = factor.numberOfVariables();
        for (std::size_t i = 0; i < order; ++i) {
            supported[factor.variableIndex(i)].assign(gm.numberOfLabels(factor.variableIndex(i)),
                                                      0);
        }
        bool any = false;
        detail_conditioning::forEachAllowedTuple(
            factor, lists, [&](const std::vector<std::size_t>& tuple) {
                if (!hard(factor(tuple.begin()))) {
                    any = true;
                    for (std::size_t i = 0; i < order; ++i) {
                        supported[factor.variableIndex(i)][tuple[i]] = 1;
                    }
                }
            });
        if (!any) {
            result.infeasible = true;
            result.reason = order == 0 ? "factor " + std::to_string(f) + " is a zero potential"
                                       : "factor " + std::to_string(f) + " leaves variable " +
                    std::to_string(factor.variableIndex(0)) + " no label";
            return result;
        }
        for (std::size_t i = 0; i < order; ++i) {
            const std::size_t v = factor.variableIndex(i);
            if (i > 0 && factor.variableIndex(i - 1) == v) {
                continue;
            }
            std::vector<std::size_t>& list = lists[v];
            const std::size_t before = list.size();
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](std::size_t l) { return !supported[v][l]; }),
                       list.end());
            if (list.size() == before) {
                continue;
            }
            result.removedLabels += before - list.size();
            for (std::size_t j = 0; j < gm.numberOfFactors(v); ++j) {
                const std::size_t g = gm.factorOfVariable(v, j);
                if (g != f && !queued[g]) {
                    queued[g] = 1;
                    queue.push_back(g);
                }
            }
        }
    }

    // The free variables and the reduced model.
    std::vector<std::size_t> newIndex(n, Conditioned<GM>::npos);
    std::vector<std::size_t> counts;
    bool anyFree = false;
    for (std::size_t v = 0; v < n; ++v) {
        anyFree = anyFree || lists[v].size() > 1;
    }
    for (std::size_t v = 0; v < n; ++v) {
        if (lists[v].size() == 1 && (anyFree || v + 1 < n)) {
            result.fixed[v] = lists[v][0];
        } else {
            newIndex[v] = result.variableOf.size();
            result.variableOf.push_back(v);
            result.labelOf.push_back(lists[v]);
            counts.push_back(lists[v].size());
        }
    }
    GM model(typename GM::SpaceType(counts.begin(), counts.end()));
    typedef typename GM::ExplicitFunctionType Function;
    // Functions of factors whose variables are all free with every label, by original index.
    std::vector<typename GM::FunctionIdentifier> shared(gm.template functions<0>().size());
    std::vector<unsigned char> haveShared(shared.size(), 0);
    double constant = 0.0;
    std::vector<std::size_t> freeVars, shape, newVars, tuple, index;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const typename GM::FactorType& factor = gm[f];
        const std::size_t order = factor.numberOfVariables();
        freeVars.clear();
        bool untouched = factor.functionType() == 0;
        for (std::size_t i = 0; i < order; ++i) {
            const std::size_t v = factor.variableIndex(i);
            if (newIndex[v] == Conditioned<GM>::npos) {
                untouched = false;
            } else if (freeVars.empty() || freeVars.back() != v) {
                freeVars.push_back(v);
                untouched = untouched && lists[v].size() == gm.numberOfLabels(v);
            } else {
                untouched = false;
            }
        }
        newVars.clear();
        shape.clear();
        for (const std::size_t v : freeVars) {
            newVars.push_back(newIndex[v]);
            shape.push_back(lists[v].size());
        }
        if (untouched && haveShared[factor.functionIndex()]) {
            model.addFactor(shared[factor.functionIndex()], newVars.begin(), newVars.end());
            continue;
        }
        // Every tuple of the free variables, the first fastest; fixed ones at their labels.
        tuple.assign(std::max<std::size_t>(order, 1), 0);
        index.assign(freeVars.size(), 0);
        std::size_t size = 1;
        for (const std::size_t k : shape) {
            size *= k;
        }
        std::vector<ValueType> values;
        values.reserve(size);
        for (;;) {
            for (std::size_t i = 0; i < order; ++i) {
                const std::size_t v = factor.variableIndex(i);
                if (newIndex[v] == Conditioned<GM>::npos) {
                    tuple[i] = result.fixed[v];
                } else {
                    const std::size_t j = static_cast<std::size_t>(
                        std::find(freeVars.begin(), freeVars.end(), v) - freeVars.begin());
                    tuple[i] = lists[v][index[j]];
                }
            }
            values.push_back(factor(tuple.begin()));
            std::size_t j = 0;
            for (; j < freeVars.size(); ++j) {
                if (++index[j] < shape[j]) {
                    break;
                }
                index[j] = 0;
            }
            if (j == freeVars.size()) {
                break;
            }
        }
        if (freeVars.empty()) {
            constant += static_cast<double>(values[0]);
            continue;
        }
        Function table(shape.begin(), shape.end());
        for (std::size_t i = 0; i < values.size(); ++i) {
            table(i) = values[i];
        }
        const typename GM::FunctionIdentifier id = model.addFunction(std::move(table));
        if (untouched) {
            shared[factor.functionIndex()] = id;
            haveShared[factor.functionIndex()] = 1;
        }
        model.addFactor(id, newVars.begin(), newVars.end());
    }
    if (constant != 0.0) {
        const std::size_t* none = nullptr;
        Function table(none, none, static_cast<ValueType>(constant));
        model.addFactor(model.addFunction(std::move(table)), none, none);
    }
    result.model = std::move(model);
    return result;
}

} // namespace kovarn
