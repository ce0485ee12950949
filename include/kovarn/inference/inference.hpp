#pragma once
// Inference: the common interface of the inference algorithms.
// An algorithm is built on a model it keeps a reference to (the model must outlive it),
// runs with infer() and reports its labelling, value and bound; every operation
// answers with an InferenceTermination. Unsupported operations answer UNKNOWN.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

// Status of an inference operation. Callers compare against NORMAL.
enum InferenceTermination : std::int32_t { UNKNOWN = 0, NORMAL = 1 };

// Factor over a single variable or a factor's variables, as a marginal fills it: the variable
// indices, their label counts and one value per labelling, the first variable's label varying
// fastest. Default-constructed it has no variables and no values.
template<class T, class I, class L>
class IndependentFactor {
public:
    typedef T ValueType;
    typedef I IndexType;
    typedef L LabelType;

    IndependentFactor() = default;

    // Replaces the content. Throws std::runtime_error (assertion) if the label counts are not
    // one per variable or the values not one per labelling; the factor is then unchanged.
    void assign(std::vector<IndexType> variableIndices, std::vector<LabelType> numbersOfLabels,
                std::vector<ValueType> values) {
        KOVARN_ASSERT(variableIndices.size() == numbersOfLabels.size());
        std::size_t labellings = 1;
        for (const LabelType k : numbersOfLabels) {
            labellings *= static_cast<std::size_t>(k);
        }
        KOVARN_ASSERT(values.size() == labellings);
        variableIndices_ = std::move(variableIndices);
        numbersOfLabels_ = std::move(numbersOfLabels);
        values_ = std::move(values);
    }

    std::size_t numberOfVariables() const { return variableIndices_.size(); }
    // Throws std::runtime_error (assertion) if j is not below numberOfVariables().
    IndexType variableIndex(const std::size_t j) const {
        KOVARN_ASSERT(j < variableIndices_.size());
        return variableIndices_[j];
    }
    LabelType numberOfLabels(const std::size_t j) const {
        KOVARN_ASSERT(j < numbersOfLabels_.size());
        return numbersOfLabels_[j];
    }
    std::size_t size() const { return values_.size(); }
    // The value of labelling i, the first variable fastest. Throws std::runtime_error
    // (assertion) if i is not below size().
    ValueType operator()(const std::size_t i) const {
        KOVARN_ASSERT(i < values_.size());
        return values_[i];
    }
    const std::vector<ValueType>& values() const { return values_; }

private:
    std::vector<IndexType> variableIndices_;
    std::vector<LabelType> numbersOfLabels_;
    std::vector<ValueType> values_;
};

template<class GM, class ACC>
class Inference {
public:
    typedef GM GraphicalModelType;
    typedef ACC AccumulationType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;
    typedef IndependentFactor<ValueType, IndexType, LabelType> IndependentFactorType;

    virtual std::string name() const = 0;
    virtual const GM& graphicalModel() const = 0;
    virtual InferenceTermination infer() = 0;
    // Does nothing unless the algorithm uses a starting point.
    virtual void setStartingPoint(typename std::vector<LabelType>::const_iterator) {}
    // n = 1 asks for the best labelling found; the default supports nothing and
    // leaves the labelling untouched.
    virtual InferenceTermination arg(std::vector<LabelType>&, const std::size_t = 1) const {
        return UNKNOWN;
    }
    virtual InferenceTermination args(std::vector<std::vector<LabelType>>&) const {
        return UNKNOWN;
    }
    virtual InferenceTermination marginal(const IndexType, IndependentFactorType&) const {
        return UNKNOWN;
    }
    virtual InferenceTermination factorMarginal(const IndexType, IndependentFactorType&) const {
        return UNKNOWN;
    }
    // No bound known: the neutral element of the opposite accumulation.
    virtual ValueType bound() const { return ACC::template ineutral<ValueType>(); }
    // The model's value of the best labelling, or the accumulation's neutral element
    // when arg cannot provide one. Throws std::runtime_error (assertion) if arg answers a
    // labelling of the wrong length, which the model could not evaluate safely.
    virtual ValueType value() const {
        const GM& gm = graphicalModel();
        std::vector<LabelType> labels;
        if (arg(labels, 1) == NORMAL) {
            KOVARN_ASSERT(labels.size() == gm.numberOfVariables());
            return gm.evaluate(labels);
        }
        return ACC::template neutral<ValueType>();
    }

protected:
    Inference() = default;
    Inference(const Inference&) = default;
    Inference& operator=(const Inference&) = default;
    // Not virtual: algorithms are never deleted through this interface.
    ~Inference() = default;
};

} // namespace kovarn
