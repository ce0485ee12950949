#pragma once
// Bruteforce: exact optimum by visiting every labelling of the model.
// Labellings are visited like an odometer whose fastest digit is variable 0 and are
// evaluated incrementally through a Movemaker. Only a strictly better value replaces
// the best one, so among equal optima the first visited is kept.
// The cost is the product of all label counts: practical for small models only.

#include <cstddef>
#include <string>
#include <vector>

#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/movemaker.hpp"
#include "kovarn/inference/visitors.hpp"

namespace kovarn {

template<class GM, class ACC>
class Bruteforce final : public InferenceBase<GM, ACC, Bruteforce<GM, ACC>> {
    typedef InferenceBase<GM, ACC, Bruteforce<GM, ACC>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    // Keeps a reference to gm, which must outlive the search. arg answers the
    // all-zero labelling until infer has run.
    explicit Bruteforce(const GM& gm)
        : Base(gm), movemaker_(gm), states_(gm.numberOfVariables(), LabelType(0)), energy_() {
        ACC::neutral(energy_);
    }

    std::string name() const override { return "Brute-Force"; }

    using Base::infer;

    // Calls visitor.begin once with the all-zero labelling's value, the visitor after
    // every strict improvement with the improved value, and visitor.end once with the
    // final best value; each with the value as both numbers. A call operator returning
    // false stops the search after keeping that improvement: the best labelling visited so
    // far is then the result.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor) {
        const IndexType n = gm_.numberOfVariables();
        std::vector<LabelType> labels(n, LabelType(0));
        std::vector<IndexType> variables(n);
        for (IndexType v = 0; v < n; ++v) {
            variables[v] = v;
        }
        energy_ = movemaker_.move(variables.begin(), variables.end(), labels.begin());
        states_ = labels;
        visitor.begin(*this, energy_, energy_);
        for (;;) {
            const ValueType v = movemaker_.move(variables.begin(), variables.end(), labels.begin());
            bool goOn = true;
            if (ACC::bop(v, energy_)) {
                goOn = visitStep(visitor, *this, v, v);
                energy_ = v;
                states_ = labels;
            }
            if (!goOn || !advance(labels)) {
                break;
            }
        }
        visitor.end(*this, energy_, energy_);
        return NORMAL;
    }

private:
    const std::vector<LabelType>& currentLabels() const { return states_; }

    // Next labelling in odometer order; false once every labelling has been visited.
    bool advance(std::vector<LabelType>& labels) const {
        for (IndexType i = 0; i < labels.size(); ++i) {
            if (labels[i] + 1 < gm_.numberOfLabels(i)) {
                ++labels[i];
                for (IndexType k = 0; k < i; ++k) {
                    labels[k] = 0;
                }
                return true;
            }
        }
        return false;
    }

    using Base::gm_;
    Movemaker<GM> movemaker_;
    std::vector<LabelType> states_;
    ValueType energy_;
};

} // namespace kovarn
