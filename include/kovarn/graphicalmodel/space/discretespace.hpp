// DiscreteSpace: the label space of a model; variable i takes the labels 0 to
// numberOfLabels(i) - 1. Holds at least one variable and fewer than the largest index value.
// A plain value type, copied by the model.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "kovarn/graphicalmodel/space/spacebase.hpp"
#include "kovarn/utilities/assert.hpp"

namespace kovarn {

template<class I = std::size_t, class L = std::size_t>
class DiscreteSpace : public SpaceBase<DiscreteSpace<I, L>, I, L> {
public:
    using IndexType = I;
    using LabelType = L;

    // Copies the label counts of [begin, end) in order; the counts themselves are not checked.
    // Throws std::runtime_error (KOVARN_ASSERT) if the range is empty or holds as many counts
    // as the largest IndexType value.
    template<class Iterator>
    DiscreteSpace(Iterator begin, Iterator end) : numbersOfLabels_(begin, end) {
        // clang-format off
        KOVARN_ASSERT(numbersOfLabels_.size()>0);
        // clang-format on
        // clang-format off
        KOVARN_ASSERT(std::numeric_limits<IndexType>::max()>numbersOfLabels_.size());
        // clang-format on
    }

    IndexType numberOfVariables() const { return static_cast<IndexType>(numbersOfLabels_.size()); }

    // Unchecked: i must be below numberOfVariables().
    LabelType numberOfLabels(const IndexType i) const { return numbersOfLabels_[i]; }

private:
    std::vector<LabelType> numbersOfLabels_;
};

} // namespace kovarn
