#pragma once
// AlphaBetaSwap: minimises a model of order at most 2 on any graph, every variable with the
// same number of labels, by swap moves: for a pair of labels alpha < beta every variable labelled
// alpha or beta may take either of the two, and the best such move is found by a minimum cut
// (exact for semi-metric tables). A sweep tries every pair once; infer() stops when a sweep
// lowers nothing or after maxIterations_ sweeps. A move that would raise the energy is rejected,
// so the energy never rises. Links the compiled max-flow.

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
class AlphaBetaSwap : public Inference<GM, Minimizer> {
public:
    typedef Minimizer AccumulationType;
    typedef GM GraphicalModelType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;
    typedef kovarn::EmptyVisitor<AlphaBetaSwap<GM>> EmptyVisitorType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 1000,
                           const std::optional<unsigned> seed = std::nullopt)
            : maxIterations_(maxIterations), seed_(seed) {}
        // Largest number of sweeps one infer() makes.
        std::size_t maxIterations_;
        // Empty: pairs in increasing order (alpha, then beta); otherwise the seed of the
        // shuffled order.
        std::optional<unsigned> seed_;
    };

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the swap.
    // Throws RuntimeError as GraphCutMoves does.
    explicit AlphaBetaSwap(const GM& gm, const Parameter& parameter = Parameter())
        : gm_(gm), parameter_(parameter), moves_(gm, "AlphaBetaSwap", parameter.seed_) {
        for (std::size_t a = 0; a < moves_.numberOfLabels(); ++a) {
            for (std::size_t b = a + 1; b < moves_.numberOfLabels(); ++b) {
                pairs_.emplace_back(a, b);
            }
        }
    }

    std::string name() const override { return "AlphaBetaSwap"; }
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
            for (const std::size_t i : moves_.order(pairs_.size())) {
                const std::pair<std::size_t, std::size_t> ab = pairs_[i];
                const std::vector<std::size_t>& x = moves_.labels();
                lowered |= moves_.move(
                    [&](std::size_t v) { return x[v] != ab.first && x[v] != ab.second; },
                    [&](std::size_t) { return ab; });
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
    std::vector<std::pair<std::size_t, std::size_t>> pairs_;
};

} // namespace kovarn
