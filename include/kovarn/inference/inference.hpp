#pragma once
// Inference: the common interface of the inference algorithms.
// An algorithm is built on a model it keeps a reference to (the model must outlive it),
// runs with infer() and reports its labelling, value and bound; every operation
// answers with an InferenceTermination. Unsupported operations answer UNKNOWN.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

// Status of an inference operation. Callers compare against NORMAL.
enum InferenceTermination : std::int32_t { UNKNOWN = 0, NORMAL = 1 };

// Factor over a single variable or a factor's variables, as a marginal would fill it.
// No algorithm of this library computes marginals; the type names the output of the
// marginal operations only.
template<class T, class I, class L>
class IndependentFactor {
public:
    typedef T ValueType;
    typedef I IndexType;
    typedef L LabelType;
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
