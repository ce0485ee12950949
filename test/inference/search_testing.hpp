// Checks the exact searches share: a run cut short by the time limit or by the visitor keeps a
// sound bound and closes at the optimum when resumed; a starting labelling is kept and checked.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "higher_order_models.hpp"

namespace kovarn_test {

// Stops the search at its first visit.
template<class SEARCH>
struct StopAtOnce {
    void begin(const SEARCH&) {}
    bool operator()(const SEARCH&) { return false; }
    void end(const SEARCH&) {}
};

template<class SEARCH>
void expectSoundWhenCutShort(const Model& gm, const typename SEARCH::Parameter& parameter) {
    const double optimum = feasibleOptimum(gm);
    typename SEARCH::Parameter zeroTime = parameter;
    zeroTime.timeLimit_ = 0.0;
    SEARCH timed(gm, zeroTime);
    timed.infer();
    SEARCH stopped(gm, parameter);
    StopAtOnce<SEARCH> visitor;
    stopped.infer(visitor);
    for (const SEARCH* search : {&timed, &stopped}) {
        EXPECT_FALSE(search->closed());
        EXPECT_LE(search->bound(), optimum + 1e-5);
        EXPECT_GE(search->bestEnergy(), optimum - 1e-5);
    }
    // Resumed without a limit, the search closes at the optimum.
    stopped.infer();
    EXPECT_TRUE(stopped.closed());
    EXPECT_NEAR(stopped.bestEnergy(), optimum, 1e-5);
}

template<class SEARCH>
void expectStartKept(const Model& gm, const typename SEARCH::Parameter& parameter) {
    std::vector<std::size_t> best;
    const double optimum = feasibleOptimum(gm, &best);
    SEARCH search(gm, parameter);
    search.setStartingPoint(best.begin());
    EXPECT_NEAR(search.bestEnergy(), optimum, 1e-5);
    search.infer();
    EXPECT_TRUE(search.closed());
    EXPECT_NEAR(search.bound(), optimum, 1e-5);
    std::vector<std::size_t> wrong(gm.numberOfVariables(), 5);
    EXPECT_THROW(search.setStartingPoint(wrong.begin()), kovarn::RuntimeError);
}

} // namespace kovarn_test
