#pragma once
// ICM: iterated conditional modes over factors of any order. Each sweep visits the variables in
// index order and gives each the label of smallest energy with all others fixed (a tie keeps the
// current label), until a sweep changes nothing or maxIterations_ sweeps have run. Energies are
// updated incrementally through a Movemaker, so a sweep costs the factors around each variable
// times its label count. The energy never rises; the current labelling is the best seen.

#include <cstddef>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/movemaker.hpp"
#include "kovarn/utilities/interrupt.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

template<class GM, class ACC = Minimizer>
class ICM final : public InferenceBase<GM, ACC, ICM<GM, ACC>> {
    typedef InferenceBase<GM, ACC, ICM<GM, ACC>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 1000)
            : maxIterations_(maxIterations) {}
        // Largest number of sweeps one infer() makes.
        std::size_t maxIterations_;
        // Polled while a sweep runs (may be null): once it fires, the sweep ends after the best
        // label found so far for the current variable, so that a sweep over huge label counts
        // obeys a time limit. Borrowed.
        Interrupt* interrupt_ = nullptr;
    };

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the ICM.
    // Throws RuntimeError naming the factor if a factor holds a value that is not finite, or if
    // the factors' largest absolute values sum beyond the value type.
    explicit ICM(const GM& gm, const Parameter& parameter = Parameter())
        : Base(checkFiniteValues(gm, "ICM")), parameter_(parameter), movemaker_(gm),
          labels_(gm.numberOfVariables(), LabelType(0)), variables_(gm.numberOfVariables()) {
        for (IndexType v = 0; v < variables_.size(); ++v) {
            variables_[v] = v;
        }
    }

    std::string name() const override { return "ICM"; }

    // Reads one label per variable. Throws std::runtime_error (assertion) if a label is not below
    // its variable's label count; the current labelling is then unchanged.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        const std::vector<LabelType> start(begin, begin + labels_.size());
        movemaker_.move(variables_.begin(), variables_.end(), start.begin());
        labels_ = start;
    }

private:
    // A step is one sweep; it continues from the current labelling.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<LabelType>& currentLabels() const { return labels_; }

    // One sweep; true when some variable changed its label.
    bool step() {
        bool changed = false;
        for (IndexType v = 0; v < labels_.size(); ++v) {
            const IndexType* variable = &variables_[v];
            LabelType best = labels_[v];
            ValueType bestValue = movemaker_.value();
            bool cut = false;
            for (LabelType l = 0; l < gm_.numberOfLabels(v); ++l) {
                if (interrupted(parameter_.interrupt_)) {
                    cut = true;
                    break;
                }
                if (l == labels_[v]) {
                    continue;
                }
                const ValueType value = movemaker_.valueAfterMove(variable, variable + 1, &l);
                if (ACC::bop(value, bestValue)) {
                    bestValue = value;
                    best = l;
                }
            }
            if (best != labels_[v]) {
                movemaker_.move(variable, variable + 1, &best);
                labels_[v] = best;
                changed = true;
            }
            if (cut) {
                break;
            }
        }
        return changed;
    }

    using Base::gm_;
    Parameter parameter_;
    Movemaker<GM> movemaker_;
    std::vector<LabelType> labels_;
    std::vector<IndexType> variables_;
};

} // namespace kovarn
