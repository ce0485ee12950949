#pragma once
// AlphaBetaSwap: minimises a model of order at most 2 on any graph, every variable with the
// same number of labels, by swap moves: for a pair of labels alpha < beta every variable labelled
// alpha or beta may take either of the two. Each move is the fusion of the current labelling with
// the one that exchanges alpha and beta, by roof duality: exact for semi-metric tables; for others
// the variables it leaves undecided keep their labels, and no move raises the energy. A sweep
// tries every pair once; infer() stops when a sweep lowers nothing or after maxIterations_ sweeps.
// Links the compiled max-flow.
#include <cstddef>
#include <utility>
#include <vector>

#include "kovarn/inference/external/graphcutmove.hpp"

namespace kovarn {

template<class GM>
class AlphaBetaSwap final : public detail_graphcut::GraphCutInference<GM, AlphaBetaSwap<GM>> {
    typedef detail_graphcut::GraphCutInference<GM, AlphaBetaSwap<GM>> Base;
    friend Base;

public:
    typedef typename Base::Parameter Parameter;

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the swap.
    // Throws RuntimeError as GraphCutMoves does.
    explicit AlphaBetaSwap(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm, parameter, "AlphaBetaSwap") {
        for (std::size_t a = 0; a < this->moves_.numberOfLabels(); ++a) {
            for (std::size_t b = a + 1; b < this->moves_.numberOfLabels(); ++b) {
                pairs_.emplace_back(a, b);
            }
        }
    }

private:
    bool sweep() {
        bool lowered = false;
        for (const std::size_t i : this->moves_.order(pairs_.size())) {
            const std::pair<std::size_t, std::size_t> ab = pairs_[i];
            const std::vector<std::size_t>& x = this->moves_.labels();
            lowered |= this->moves_.move([&](std::size_t v) {
                return x[v] == ab.first ? ab.second : x[v] == ab.second ? ab.first : x[v];
            });
        }
        return lowered;
    }

    std::vector<std::pair<std::size_t, std::size_t>> pairs_;
};

} // namespace kovarn
