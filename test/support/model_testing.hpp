// Shared helpers of the tests that build small models by hand, read models back or need
// their optimum (by enumeration, independent of the inference code).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/graphicalmodel/space/discretespace.hpp"
// Brute-force inference, for the tests that compare with it.
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn_test {

using Model = kovarn::GraphicalModelType;

// A model without factors over variables of the given label counts.
inline Model makeModel(const std::vector<std::size_t>& labels) {
    const kovarn::DiscreteSpace<std::size_t, std::size_t> space(labels.begin(), labels.end());
    return Model(space);
}

// Adds a factor on vars whose table holds values, first coordinate fastest.
inline void addFactor(Model& gm, const std::vector<std::size_t>& vars,
                      const std::vector<float>& values) {
    std::vector<std::size_t> shape;
    for (std::size_t v : vars) {
        shape.push_back(gm.numberOfLabels(v));
    }
    kovarn::ExplicitFunction<float> f(shape.begin(), shape.end());
    for (std::size_t i = 0; i < values.size(); ++i) {
        f(i) = values[i];
    }
    const auto id = gm.addFunction(f);
    gm.addFactor(id, vars.data(), vars.data() + vars.size());
}

// The model of UAI files and the front ends, values in double.
using DoubleModel = kovarn::uai::Model;

inline DoubleModel makeDoubleModel(const std::vector<std::size_t>& labels) {
    return DoubleModel(DoubleModel::SpaceType(labels.begin(), labels.end()));
}

// Adds a factor on vars whose table holds values, first coordinate fastest.
template<class VALUE>
void addFactorOf(DoubleModel& gm, const std::vector<std::size_t>& vars,
                 const std::vector<VALUE>& values) {
    std::vector<std::size_t> shape;
    for (std::size_t v : vars) {
        shape.push_back(gm.numberOfLabels(v));
    }
    DoubleModel::ExplicitFunctionType f(shape.begin(), shape.end());
    for (std::size_t i = 0; i < values.size(); ++i) {
        f(i) = static_cast<double>(values[i]);
    }
    const auto id = gm.addFunction(f);
    gm.addFactor(id, vars.data(), vars.data() + vars.size());
}
inline void addFactor(DoubleModel& gm, const std::vector<std::size_t>& vars,
                      const std::vector<double>& values) {
    addFactorOf(gm, vars, values);
}

// A model over n binary variables with one all-zero factor per entry of factors; the
// variables of each factor are sorted first.
inline Model makeModel(std::size_t n, std::vector<std::vector<std::size_t>> factors) {
    const std::vector<std::size_t> labels(n, 2);
    Model gm(Model::SpaceType(labels.begin(), labels.end()));
    std::vector<Model::FunctionIdentifier> byOrder;
    for (std::vector<std::size_t>& variables : factors) {
        std::sort(variables.begin(), variables.end());
        while (byOrder.size() <= variables.size()) {
            const std::vector<std::size_t> shape(byOrder.size(), 2);
            byOrder.push_back(
                gm.addFunction(Model::ExplicitFunctionType(shape.begin(), shape.end(), 0.0f)));
        }
        gm.addFactor(byOrder[variables.size()], variables.begin(), variables.end());
    }
    return gm;
}

// The first labelling, in odometer order with variable 0 fastest, of smallest value, found by
// evaluating every labelling of gm; that value goes to best. Independent of the inference code.
template<class GM>
std::vector<std::size_t> firstOptimum(const GM& gm, float& best) {
    std::vector<std::size_t> x(gm.numberOfVariables(), 0);
    std::vector<std::size_t> arg = x;
    best = gm.evaluate(x);
    for (;;) {
        std::size_t i = 0;
        while (i < x.size() && x[i] + 1 == gm.numberOfLabels(i)) {
            x[i++] = 0;
        }
        if (i == x.size()) {
            return arg;
        }
        ++x[i];
        const float v = gm.evaluate(x);
        if (v < best) {
            best = v;
            arg = x;
        }
    }
}

// The smallest energy of gm, by exhaustive search.
template<class GM>
float optimum(const GM& gm) {
    float best = 0;
    firstOptimum(gm, best);
    return best;
}

// The table of the function of factor, in scalar order.
inline std::vector<float> tableOf(const Model& gm, std::size_t factor) {
    const auto& f = gm.functions<0>()[gm[factor].functionIndex()];
    std::vector<float> out(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        out[i] = f(i);
    }
    return out;
}

// The variables of every second-order factor, in factor order.
inline std::vector<std::pair<std::size_t, std::size_t>> pairwiseVariables(const Model& gm) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        if (gm[f].numberOfVariables() == 2) {
            pairs.emplace_back(gm[f].variableIndex(0), gm[f].variableIndex(1));
        }
    }
    return pairs;
}

} // namespace kovarn_test
