#pragma once
// AlphaExpansion: minimises a model of order at most 2 on any graph, every variable with the
// same number of labels, by expansion moves: for a label alpha every variable may keep its label
// or switch to alpha. Each move is the fusion of the current labelling with the all-alpha one by
// roof duality: exact for metric tables; for others the variables it leaves undecided keep their
// labels, and no move raises the energy. A sweep tries every label once; infer() stops when a
// sweep lowers nothing, after maxIterations_ sweeps, or once the interrupt cuts a sweep. Links
// the compiled max-flow.
#include <cstddef>
#include <utility>
#include <vector>

#include "kovarn/inference/external/graphcutmove.hpp"

namespace kovarn {

template<class GM>
class AlphaExpansion final : public detail_graphcut::GraphCutInference<GM, AlphaExpansion<GM>> {
    typedef detail_graphcut::GraphCutInference<GM, AlphaExpansion<GM>> Base;
    friend Base;

public:
    typedef typename Base::Parameter Parameter;

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the
    // expansion. Throws RuntimeError as GraphCutMoves does.
    explicit AlphaExpansion(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm, parameter, "AlphaExpansion") {}

private:
    bool sweep() {
        bool lowered = false;
        for (const std::size_t alpha : this->moves_.order(this->moves_.numberOfLabels())) {
            if (this->cut()) {
                break;
            }
            lowered |= this->moves_.move([&](std::size_t) { return alpha; });
        }
        return lowered;
    }
};

} // namespace kovarn
