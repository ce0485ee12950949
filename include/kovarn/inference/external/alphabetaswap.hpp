#pragma once
// AlphaBetaSwap: minimises a model of order at most 2 on any graph, every variable with the
// same number of labels, by swap moves: for a pair of labels alpha < beta every variable labelled
// alpha or beta may take either of the two. Each move is the fusion of the current labelling with
// the one that exchanges alpha and beta, by roof duality: exact for semi-metric tables; for others
// the variables it leaves undecided keep their labels, and no move raises the energy. A sweep
// tries every pair once, in the order of a label sequence (increasing, or shuffled per sweep):
// each label with every later one. A pair that no variable takes is skipped (its move changes
// nothing), so a sweep costs moves only for the labels in use. infer() stops when a sweep lowers
// nothing, after maxIterations_ sweeps, or once the interrupt cuts a sweep. Links the compiled
// max-flow.
#include <cstddef>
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
        : Base(gm, parameter, "AlphaBetaSwap") {}

private:
    bool sweep() {
        const std::vector<std::size_t> order = this->moves_.order(this->moves_.numberOfLabels());
        // Variables per label, kept up to date after every move that changes labels.
        std::vector<std::size_t> users(order.size(), 0);
        for (const std::size_t l : this->moves_.labels()) {
            ++users[l];
        }
        bool lowered = false;
        for (std::size_t i = 0; i < order.size(); ++i) {
            for (std::size_t j = i + 1; j < order.size(); ++j) {
                // Polled for skipped pairs too: skipping costs little, but there may be many.
                if (this->cutWhileSkipping()) {
                    return lowered;
                }
                const std::size_t a = order[i];
                const std::size_t b = order[j];
                if (users[a] == 0 && users[b] == 0) {
                    continue;
                }
                if (this->cut()) {
                    return lowered;
                }
                const std::vector<std::size_t>& x = this->moves_.labels();
                if (this->moves_.move([&](std::size_t v) {
                        return x[v] == a ? b : x[v] == b ? a : x[v];
                    })) {
                    lowered = true;
                    users[a] = 0;
                    users[b] = 0;
                    for (const std::size_t l : this->moves_.labels()) {
                        users[a] += l == a ? 1 : 0;
                        users[b] += l == b ? 1 : 0;
                    }
                }
            }
        }
        return lowered;
    }
};

} // namespace kovarn
