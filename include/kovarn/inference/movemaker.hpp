#pragma once
// Movemaker: a current labelling of a model with its value, changed incrementally.
// A move re-evaluates only the factors touching a variable whose label changes:
// new value = old value + new factor values - old factor values (model operator Adder).
// From a labelling whose value is infinite or NaN, the destination is evaluated afresh.
// Keeps a reference to the model, which must outlive it and must not change meanwhile.
// stateBuffer_ equals state_ whenever no operation is running, also after a failed check.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kovarn/utilities/assert.hpp"

namespace kovarn {

template<class GM>
class Movemaker {
public:
    typedef GM GraphicalModelType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    // Starts at the all-zero labelling with its exact value.
    explicit Movemaker(const GM& gm)
        : gm_(gm), factorsOfVariable_(gm.numberOfVariables()),
          state_(gm.numberOfVariables(), LabelType(0)),
          stateBuffer_(gm.numberOfVariables(), LabelType(0)), energy_(gm.evaluate(state_.begin())) {
        for (IndexType f = 0; f < gm_.numberOfFactors(); ++f) {
            const auto& factor = gm_[f];
            for (IndexType j = 0; j < factor.numberOfVariables(); ++j) {
                std::vector<IndexType>& factors = factorsOfVariable_[factor.variableIndex(j)];
                // Factors arrive in ascending order; a variable listed twice is entered once.
                if (factors.empty() || factors.back() != f) {
                    factors.push_back(f);
                }
            }
        }
    }

    // Value the model would have if each variable of [begin, end) took the label at the
    // same position of the range starting at destinationBegin. Changes nothing.
    // Throws std::runtime_error if a destination label is not below its variable's number
    // of labels (or a variable index is out of range); the move maker is unchanged.
    template<class IndexIterator, class StateIterator>
    ValueType valueAfterMove(IndexIterator begin, IndexIterator end,
                             StateIterator destinationBegin) {
        touched_.clear();
        IndexIterator restoredEnd = begin;
        try {
            StateIterator destinationState = destinationBegin;
            for (IndexIterator it = begin; it != end; ++it, ++destinationState) {
                KOVARN_ASSERT(*destinationState < gm_.numberOfLabels(*it));
                restoredEnd = it;
                ++restoredEnd;
                if (static_cast<LabelType>(*destinationState) != state_[*it]) {
                    const std::vector<IndexType>& factors = factorsOfVariable_[*it];
                    touched_.insert(touched_.end(), factors.begin(), factors.end());
                }
                // Written even when unchanged: a variable listed twice takes its last label,
                // as move() assigns it.
                stateBuffer_[*it] = static_cast<LabelType>(*destinationState);
            }
            // Each touched factor once, in ascending index order.
            std::sort(touched_.begin(), touched_.end());
            touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());

            ValueType destinationValue = energy_;
            for (auto it = touched_.begin(); it != touched_.end(); ++it) {
                KOVARN_ASSERT(*it < gm_.numberOfFactors());
                const auto& factor = gm_[*it];
                const IndexType order = factor.numberOfVariables();
                currentFactorState_.assign(order == 0 ? 1 : order, LabelType(0));
                destinationFactorState_.assign(order == 0 ? 1 : order, LabelType(0));
                std::vector<LabelType>& currentFactorState = currentFactorState_;
                std::vector<LabelType>& destinationFactorState = destinationFactorState_;
                for (IndexType j = 0; j < order; ++j) {
                    currentFactorState[j] = state_[factor.variableIndex(j)];
                    KOVARN_ASSERT(currentFactorState[j] < gm_[*it].numberOfLabels(j));
                }
                for (IndexType j = 0; j < order; ++j) {
                    destinationFactorState[j] = stateBuffer_[factor.variableIndex(j)];
                    KOVARN_ASSERT(destinationFactorState[j] < gm_[*it].numberOfLabels(j));
                }
                destinationValue = destinationValue + factor(destinationFactorState.begin());
                destinationValue = destinationValue - factor(currentFactorState.begin());
            }
            // An infinite or NaN current value cannot be updated by subtraction (inf - inf is
            // NaN, and NaN stays NaN): evaluate the destination afresh instead.
            if (!touched_.empty() && !std::isfinite(energy_)) {
                destinationValue = gm_.evaluate(stateBuffer_.begin());
            }
            restore(begin, restoredEnd);
            return destinationValue;
        } catch (...) {
            restore(begin, restoredEnd);
            throw;
        }
    }

    // Performs the move of valueAfterMove and returns the new value. Throws as
    // valueAfterMove does, before anything is changed.
    template<class IndexIterator, class StateIterator>
    ValueType move(IndexIterator begin, IndexIterator end, StateIterator destinationBegin) {
        energy_ = valueAfterMove(begin, end, destinationBegin);
        StateIterator destinationState = destinationBegin;
        for (IndexIterator it = begin; it != end; ++it, ++destinationState) {
            state_[*it] = static_cast<LabelType>(*destinationState);
            stateBuffer_[*it] = static_cast<LabelType>(*destinationState);
        }
        return energy_;
    }

    // The current value, as accumulated by the moves.
    ValueType value() const { return energy_; }
    // The current label of variable v (unchecked).
    LabelType state(const IndexType v) const { return state_[v]; }

private:
    template<class IndexIterator>
    void restore(IndexIterator begin, IndexIterator end) {
        for (IndexIterator it = begin; it != end; ++it) {
            stateBuffer_[*it] = state_[*it];
        }
    }

    const GM& gm_;
    std::vector<std::vector<IndexType>> factorsOfVariable_; // ascending, no repeats
    std::vector<LabelType> state_;
    std::vector<LabelType> stateBuffer_;
    ValueType energy_;
    // Scratch space reused by every call, so that a move allocates nothing once warm.
    std::vector<IndexType> touched_;
    std::vector<LabelType> currentFactorState_;
    std::vector<LabelType> destinationFactorState_;
};

} // namespace kovarn
