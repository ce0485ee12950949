#pragma once
// AlphaExpansion: minimises a model of order at most 2 on any graph, every variable with the
// same number of labels, by expansion moves: for a label alpha every variable may keep its label
// or switch to alpha, and the best such move is found by a minimum cut (exact for metric
// tables). A sweep tries every label once; infer() stops when a sweep lowers nothing or after
// maxIterations_ sweeps. A move that would raise the energy (possible for tables that are not
// metric) is rejected, so the energy never rises. Links the compiled max-flow.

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
            const std::vector<std::size_t>& x = this->moves_.labels();
            lowered |=
                this->moves_.move([&](std::size_t v) { return x[v] == alpha; },
                                  [&](std::size_t v) { return std::make_pair(x[v], alpha); });
        }
        return lowered;
    }
};

} // namespace kovarn
