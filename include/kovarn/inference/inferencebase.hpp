#pragma once
// InferenceBase: the skeleton the optimisers share, written once: the model they keep, infer(),
// infer(visitor) with its visitor calls, and arg. DERIVED, the concrete optimiser (final), makes
// InferenceBase a friend and provides
//   std::size_t maxSteps() const        the largest number of steps one infer(visitor) makes;
//   bool step()                         one step (a sweep, an iteration); false once it has
//                                       converged, so that no further step is made;
//   const LABELS& currentLabels() const the labelling arg answers (any container of labels).
// An optimiser whose visits carry values (Bruteforce) declares its own infer(VISITOR&) and
// `using Base::infer;`; infer() then runs that one.

#include <cstddef>
#include <vector>

#include "kovarn/inference/inference.hpp"
#include "kovarn/inference/visitors.hpp"

namespace kovarn {

template<class GM, class ACC, class DERIVED>
class InferenceBase : public Inference<GM, ACC> {
public:
    typedef typename Inference<GM, ACC>::LabelType LabelType;
    typedef kovarn::EmptyVisitor<DERIVED> EmptyVisitorType;

    const GM& graphicalModel() const override { return gm_; }

    InferenceTermination infer() override {
        EmptyVisitorType visitor;
        return derived().infer(visitor);
    }

    // visitor.begin, then up to maxSteps() steps, each followed by the visitor (which stops the
    // run by answering false), then visitor.end; each call with the optimiser itself. A second
    // call continues from the state the first left.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor) {
        DERIVED& self = derived();
        visitor.begin(self);
        for (std::size_t s = 0; s < self.maxSteps(); ++s) {
            const bool more = self.step();
            if (!visitStep(visitor, self) || !more) {
                break;
            }
        }
        visitor.end(self);
        return NORMAL;
    }

    // Only the best labelling (n = 1) is kept.
    InferenceTermination arg(std::vector<LabelType>& labels,
                             const std::size_t n = 1) const override {
        if (n != 1) {
            return UNKNOWN;
        }
        const auto& current = derived().currentLabels();
        labels.assign(current.begin(), current.end());
        return NORMAL;
    }

protected:
    // Keeps a reference to gm, which must outlive the optimiser.
    explicit InferenceBase(const GM& gm) : gm_(gm) {}

    const GM& gm_;

private:
    DERIVED& derived() { return static_cast<DERIVED&>(*this); }
    const DERIVED& derived() const { return static_cast<const DERIVED&>(*this); }
};

} // namespace kovarn
