#pragma once
// AlphaExpansion: minimises a model of order at most 2 on any graph, every variable with the
// same number of labels, by expansion moves: for a label alpha every variable may keep its label
// or switch to alpha, and the best such move is found by a minimum cut (exact for metric
// tables). A sweep tries every label once; infer() stops when a sweep lowers nothing or after
// maxIterations_ sweeps. A move that would raise the energy (possible for tables that are not
// metric) is rejected, so the energy never rises. Links the compiled max-flow.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/inference/external/graphcutmove.hpp"
#include "kovarn/inference/inference.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

template<class GM>
class AlphaExpansion : public Inference<GM, Minimizer> {
public:
    typedef Minimizer AccumulationType;
    typedef GM GraphicalModelType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;
    typedef kovarn::EmptyVisitor<AlphaExpansion<GM>> EmptyVisitorType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 1000,
                           const std::optional<unsigned> seed = std::nullopt)
            : maxIterations_(maxIterations), seed_(seed) {}
        // Largest number of sweeps one infer() makes.
        std::size_t maxIterations_;
        // Empty: labels in increasing order; otherwise the seed of the shuffled order.
        std::optional<unsigned> seed_;
    };

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the
    // expansion. Throws RuntimeError as GraphCutMoves does.
    explicit AlphaExpansion(const GM& gm, const Parameter& parameter = Parameter())
        : gm_(gm), parameter_(parameter), moves_(gm, "AlphaExpansion", parameter.seed_) {}

    std::string name() const override { return "AlphaExpansion"; }
    const GM& graphicalModel() const override { return gm_; }

    // Reads one label per variable. Throws std::runtime_error (assertion) if a label is out of
    // range; the labelling is then unchanged.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        moves_.setLabels(begin);
    }

    InferenceTermination infer() override {
        EmptyVisitorType visitor;
        return infer(visitor);
    }

    // One visitor step per sweep; continues from the current labelling.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor) {
        visitor.begin(*this);
        for (std::size_t sweep = 0; sweep < parameter_.maxIterations_; ++sweep) {
            bool lowered = false;
            for (const std::size_t alpha : moves_.order(moves_.numberOfLabels())) {
                const std::vector<std::size_t>& x = moves_.labels();
                lowered |= moves_.move([&](std::size_t v) { return x[v] == alpha; },
                                       [&](std::size_t v) { return std::make_pair(x[v], alpha); });
            }
            if (!visitStep(visitor, *this) || !lowered) {
                break;
            }
        }
        visitor.end(*this);
        return NORMAL;
    }

    InferenceTermination arg(std::vector<LabelType>& labels,
                             const std::size_t n = 1) const override {
        if (n != 1) {
            return UNKNOWN;
        }
        labels.assign(moves_.labels().begin(), moves_.labels().end());
        return NORMAL;
    }

private:
    const GM& gm_;
    Parameter parameter_;
    detail_graphcut::GraphCutMoves moves_;
};

} // namespace kovarn
