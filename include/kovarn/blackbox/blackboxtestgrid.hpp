/*
 * Describes a batch of grid-model tests by a handful of settings and builds each model only when
 * asked for it. The constructor stores the settings and rejects a grid whose variable count would
 * overflow. getModel turns them into a generator parameter and hands that to
 * SyntheticModelGenerator2, while infoText renders the same settings as text. No model is kept
 * between calls, so getModel can be called in any order and repeatedly.
 */
#pragma once
// BlackBoxTestGrid: a blackbox test whose models are second-order grids from
// SyntheticModelGenerator2. Model i is the grid of seed modelIdOffset_ + i, so the same
// index always yields the same model. The test never changes after construction.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/blackbox/blackboxtestbase.hpp"
#include "kovarn/graphicalmodel/modelgenerators/syntheticmodelgenerator.hpp"
#include "kovarn/utilities/error.hpp"

namespace kovarn {

template<class GM>
class BlackBoxTestGrid : public BlackBoxTestBase<GM> {
public:
    typedef typename GM::ValueType ValueType;

    // Kind of the pairwise terms.
    enum BlackBoxFunction : std::int32_t {
        RANDOM = 0,        // uniform from [1, 2), one shared table
        POTTS = 1,         // 0 on equal labels, 3 otherwise
        NEGATIVE_POTTS = 2 // 0 on equal labels, -3 otherwise
    };

    // Throws RuntimeError if height * width does not fit the index type.
    BlackBoxTestGrid(const std::size_t height, const std::size_t width,
                     const std::size_t numberOfStates, const bool varyingStates,
                     const bool withUnary, const BlackBoxFunction function,
                     const BlackBoxBehaviour behaviour, const std::size_t numberOfTests,
                     const std::size_t modelIdOffset)
        : height_(height), width_(width), numberOfVariables_(height * width),
          numberOfStates_(numberOfStates), varyingStates_(varyingStates), withUnary_(withUnary),
          function_(function), behaviour_(behaviour), numberOfTests_(numberOfTests),
          modelIdOffset_(modelIdOffset) {
        // The product in the initializer list has already been formed here; unsigned arithmetic
        // wraps, so that is well defined, and the throw discards the wrapped count. Dividing
        // instead of multiplying keeps the test itself from overflowing, and the width != 0 guard
        // prevents a division by zero.
        if (width != 0 && height > std::numeric_limits<std::size_t>::max() / width) {
            throw RuntimeError("Grid size overflows the index type.");
        }
    }

    std::string infoText() override {
        std::ostringstream s;
        // A 4 by 4 POTTS grid with 3 varying states and unary terms gives "16 variables and <3
        // states (functionType = potts with unary )".
        s << "    - 2nd order grid model with " << numberOfVariables_ << " variables and "
          << (varyingStates_ ? "<" : "") << numberOfStates_ << " states "
          << "(functionType = " << functionString(function_)
          << (withUnary_ ? " with unary " : " without unary ") << ")";
        return s.str();
    }

    // Throws what the generator throws.
    GM getModel(const std::size_t index) override {
        typedef SyntheticModelGenerator2<GM> Generator;
        const Generator generator;
        // Built afresh on each call, so settings of one model cannot leak into the next.
        typename Generator::Parameter parameter;
        if (withUnary_) {
            // Slot 0 holds the unary terms and slot 1 the pairwise ones.
            parameter.functionTypes_[0] = Generator::UNIFORM_RANDOM;
            parameter.functionParameters_[0] = {ValueType(1), ValueType(2)};
        } else {
            parameter.functionTypes_[0] = Generator::NONE;
        }
        switch (function_) {
        case RANDOM:
            parameter.functionTypes_[1] = Generator::UNIFORM_RANDOM;
            parameter.functionParameters_[1] = {ValueType(1), ValueType(2)};
            break;
        case POTTS:
            parameter.functionTypes_[1] = Generator::POTTS;
            parameter.functionParameters_[1] = {ValueType(3)};
            break;
        case NEGATIVE_POTTS:
            parameter.functionTypes_[1] = Generator::POTTS;
            // Shares the generator's POTTS type with the case above; only the sign differs, so
            // ValueType has to be able to hold -3.
            parameter.functionParameters_[1] = {ValueType(-3)};
            break;
        default:
            break;
        }
        parameter.varyingStates_ = varyingStates_;
        // Width goes before height here, the reverse of the constructor's order. index is not
        // compared with numberOfTests_. Tests with equal settings whose seed ranges overlap repeat
        // models: offsets 0 and 5 with 10 tests each share seeds 5 to 9.
        return generator.buildGrid(modelIdOffset_ + index, width_, height_, numberOfStates_,
                                   parameter);
    }

    std::size_t numberOfTests() override { return numberOfTests_; }
    BlackBoxBehaviour behaviour() override { return behaviour_; }

    static std::string functionString(const BlackBoxFunction function) {
        switch (function) {
        case RANDOM:
            return "random";
        case POTTS:
            return "potts";
        case NEGATIVE_POTTS:
            return "negative potts";
        default:
            return "";
        }
    }

private:
    std::size_t height_;
    std::size_t width_;
    // Used only for infoText; getModel passes width_ and height_ themselves.
    std::size_t numberOfVariables_;
    std::size_t numberOfStates_;
    bool varyingStates_;
    bool withUnary_;
    BlackBoxFunction function_;
    BlackBoxBehaviour behaviour_;
    std::size_t numberOfTests_;
    std::size_t modelIdOffset_;
};

} // namespace kovarn
