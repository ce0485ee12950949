#pragma once
// SyntheticModelGenerator2: reproducible random second-order grid models.
// A model is a function of the seed and the parameter only: buildGrid reseeds the
// platform's srand/rand and draws every number in a fixed order (first-order tables,
// then the pairwise tables in the column-major walk of the grid). Variable (column c,
// row r) has index c + width * r. The generator holds no state.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/space/discretespace.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"

namespace kovarn {

template<class GM>
class SyntheticModelGenerator2 {
public:
    typedef GM GraphicalModelType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;
    typedef ExplicitFunction<ValueType, IndexType, LabelType> ExplicitFunctionType;
    typedef DiscreteSpace<IndexType, LabelType> SpaceType;
    typedef decltype(std::declval<GM&>().addFunction(
        std::declval<const ExplicitFunctionType&>())) FunctionIdentifier;

    // Kind of a table; p0 and p1 are the entries of its parameter list.
    enum FunctionTypes : std::int32_t {
        NONE = 0,           // first order: no factors; second order: rejected
        CONSTANT = 1,       // (p0): every entry p0
        UNIFORM_RANDOM = 2, // (p0, p1): every entry a uniform draw from [p0, p1)
        INTEGER_RANDOM = 3, // (p0, p1): every entry p0 + an integer below p1 - p0
        POTTS = 4,          // (p0), second order only: p0 off the diagonal, 0 on it
        RANDOM_POTTS = 5    // (p0, p1), second order only: one uniform draw off the diagonal
    };

    struct Parameter {
        std::vector<FunctionTypes> functionTypes_;               // [0] first order, [1] second
        std::vector<std::vector<ValueType>> functionParameters_; // parameter list per kind
        std::vector<bool> sharedFunctions_;                      // one table per order, reused
        bool varyingStates_;                                     // no table is shared

        Parameter()
            : functionTypes_(2, UNIFORM_RANDOM),
              functionParameters_(2, std::vector<ValueType>{ValueType(0), ValueType(1)}),
              sharedFunctions_(2, true), varyingStates_(false) {}

        bool isConsistent() const {
            return functionTypes_.size() == functionParameters_.size() &&
                functionParameters_.size() == sharedFunctions_.size();
        }
    };

    // A grid of width x height variables with numberOfLabels labels each, a first-order
    // factor per variable (unless the first-order kind is NONE) and a pairwise factor per
    // grid edge. Throws std::runtime_error (assertion) for an inconsistent parameter or
    // bad parameter lists, RuntimeError for a kind the order does not accept, an integer
    // range below 1 or a grid whose size overflows.
    GM buildGrid(const std::size_t seed, const std::size_t width, const std::size_t height,
                 const std::size_t numberOfLabels, const Parameter& parameter) const {
        std::srand(static_cast<unsigned int>(seed & 0xffffffffu));
        KOVARN_ASSERT(parameter.isConsistent());
        KOVARN_ASSERT(parameter.functionTypes_.size() == 2);
        if (width != 0 && height > std::numeric_limits<std::size_t>::max() / width) {
            throw RuntimeError("Grid size overflows the index type.");
        }
        GM gm = getGM(width * height, numberOfLabels, parameter.varyingStates_);
        addUnaries(gm, parameter.functionTypes_[0], parameter.functionParameters_[0],
                   parameter.sharedFunctions_[0] && !parameter.varyingStates_);

        bool newFunction = true;
        FunctionIdentifier fid{};
        for (std::size_t c = 0; c < width; ++c) {
            for (std::size_t r = 0; r < height; ++r) {
                const IndexType v = c + width * r;
                if (c + 1 < width) {
                    addPairwise(gm, parameter, v, v + 1, newFunction, fid);
                }
                if (r + 1 < height) {
                    addPairwise(gm, parameter, v, v + width, newFunction, fid);
                }
            }
        }
        return gm;
    }

    // A model with numberOfVariables variables of numberOfLabels labels each and no
    // factors. The varying-states flag does not change the label counts.
    GM getGM(const std::size_t numberOfVariables, const std::size_t numberOfLabels,
             const bool varyingStates) const {
        static_cast<void>(varyingStates);
        const std::vector<LabelType> labels(numberOfVariables, numberOfLabels);
        const SpaceType space(labels.begin(), labels.end());
        return GM(space);
    }

    // One first-order factor per variable; with shared, all refer to variable 0's table.
    // The parameter list is checked before any factor is added.
    void addUnaries(GM& gm, const FunctionTypes functionType,
                    const std::vector<ValueType>& functionParameter, const bool shared) const {
        switch (functionType) {
        case NONE:
            return;
        case CONSTANT:
            KOVARN_ASSERT(functionParameter.size() == 1);
            break;
        case UNIFORM_RANDOM:
        case INTEGER_RANDOM:
            KOVARN_ASSERT(functionParameter.size() == 2);
            KOVARN_ASSERT(functionParameter[0] <= functionParameter[1]);
            if (functionType == INTEGER_RANDOM) {
                checkIntegerRange(functionParameter);
            }
            break;
        default:
            throw RuntimeError("Unknown function type for unary factors.");
        }

        FunctionIdentifier fid{};
        for (IndexType v = 0; v < gm.numberOfVariables(); ++v) {
            if (!shared || v == 0) {
                const LabelType shape[] = {gm.numberOfLabels(v)};
                ExplicitFunctionType f(shape, shape + 1);
                for (LabelType x = 0; x < shape[0]; ++x) {
                    f(x) = entry(functionType, functionParameter);
                }
                fid = gm.addFunction(f);
            }
            const IndexType variables[] = {v};
            gm.addFactor(fid, variables, variables + 1);
        }
    }

    // Builds one second-order table of the given kind and shape (two label counts), adds
    // it to gm and returns its identification. Throws as buildGrid does. The shape must
    // have two extents; for another shape the kinds other than CONSTANT fail the array
    // check ("Assertion failed.").
    template<class ITERATOR>
    FunctionIdentifier addFunction(GM& gm, const FunctionTypes functionType,
                                   const std::vector<ValueType>& functionParameter,
                                   ITERATOR shapeBegin, ITERATOR shapeEnd) const {
        switch (functionType) {
        case CONSTANT: {
            KOVARN_ASSERT(functionParameter.size() == 1);
            const ExplicitFunctionType f(shapeBegin, shapeEnd, functionParameter[0]);
            return gm.addFunction(f);
        }
        case UNIFORM_RANDOM:
        case INTEGER_RANDOM: {
            KOVARN_ASSERT(functionParameter.size() == 2);
            KOVARN_ASSERT(functionParameter[0] <= functionParameter[1]);
            if (functionType == INTEGER_RANDOM) {
                checkIntegerRange(functionParameter);
            }
            ExplicitFunctionType f(shapeBegin, shapeEnd);
            const LabelType L0 = f.shape(0);
            const LabelType L1 = f.shape(1);
            for (LabelType x0 = 0; x0 < L0; ++x0) {
                for (LabelType x1 = 0; x1 < L1; ++x1) {
                    f(x0, x1) = entry(functionType, functionParameter);
                }
            }
            return gm.addFunction(f);
        }
        case POTTS:
        case RANDOM_POTTS: {
            ValueType w;
            if (functionType == POTTS) {
                KOVARN_ASSERT(functionParameter.size() == 1);
                w = functionParameter[0];
            } else {
                KOVARN_ASSERT(functionParameter.size() == 2);
                KOVARN_ASSERT(functionParameter[0] <= functionParameter[1]);
                w = uniformDraw(functionParameter[0], functionParameter[1]);
            }
            ExplicitFunctionType f(shapeBegin, shapeEnd, w);
            for (LabelType x = 0; x < f.shape(0) && x < f.shape(1); ++x) {
                f(x, x) = ValueType(0);
            }
            return gm.addFunction(f);
        }
        default:
            throw RuntimeError("Unknown function type for unary factors.");
        }
    }

private:
    // Uniform draw in [p0, p0 + 0.999999 * (p1 - p0)], with these exact float/double steps.
    static ValueType uniformDraw(const ValueType p0, const ValueType p1) {
        const float u = static_cast<float>(std::rand() % 1000000);
        const float d = p1 - p0;
        const float t = u * d;
        return static_cast<ValueType>(static_cast<double>(t) * 1e-6 + static_cast<double>(p0));
    }

    // p0 plus an integer below the range p1 - p0, which checkIntegerRange has accepted.
    static ValueType integerDraw(const ValueType p0, const ValueType p1) {
        const float m = p1 - p0;
        const std::uint64_t range = static_cast<std::uint64_t>(m);
        const std::uint64_t r = static_cast<std::uint64_t>(std::rand());
        return p0 + static_cast<float>(r % range);
    }

    // The integer draw needs a modulus of at least 1 that fits the 64-bit range.
    static void checkIntegerRange(const std::vector<ValueType>& functionParameter) {
        const float m = functionParameter[1] - functionParameter[0];
        if (!(m >= 1.0f) || !(m < 18446744073709551616.0f)) {
            throw RuntimeError(
                "The range p1 - p0 of an integer random function must be at least 1 and below "
                "2^64.");
        }
    }

    static ValueType entry(const FunctionTypes functionType,
                           const std::vector<ValueType>& functionParameter) {
        switch (functionType) {
        case UNIFORM_RANDOM:
            return uniformDraw(functionParameter[0], functionParameter[1]);
        case INTEGER_RANDOM:
            return integerDraw(functionParameter[0], functionParameter[1]);
        default:
            return functionParameter[0];
        }
    }

    void addPairwise(GM& gm, const Parameter& parameter, const IndexType v0, const IndexType v1,
                     bool& newFunction, FunctionIdentifier& fid) const {
        const LabelType shape[] = {gm.numberOfLabels(v0), gm.numberOfLabels(v1)};
        if (newFunction) {
            fid = addFunction(gm, parameter.functionTypes_[1], parameter.functionParameters_[1],
                              shape, shape + 2);
        }
        newFunction = !parameter.sharedFunctions_[1] || parameter.varyingStates_;
        const IndexType variables[] = {v0, v1};
        gm.addFactor(fid, variables, variables + 2);
    }
};

} // namespace kovarn
