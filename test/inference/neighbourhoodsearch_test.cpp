// NeighbourhoodSearch: its energy never rises and never takes a hard entry once it avoids them;
// neighbourhoods as large as the model reach the enumerated optimum in a round; small ones
// improve on the starting labelling by exact moves on models of any order.
#include "kovarn/inference/neighbourhoodsearch.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "higher_order_models.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::NeighbourhoodSearch<Model> Search;

// The energy after every visit, which must never rise.
struct Energies {
    std::vector<double> seen;
    void begin(const Search& s) { seen.push_back(s.bestEnergy()); }
    void operator()(const Search& s) { seen.push_back(s.bestEnergy()); }
    void end(const Search& s) { seen.push_back(s.bestEnergy()); }
};

TEST(NeighbourhoodSearch, WholeModelNeighbourhoodsReachTheOptimum) {
    for (const kovarn_test::ScopedCase& c : kovarn_test::scopedCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildScoped(c);
        const double optimum = kovarn_test::feasibleOptimum(gm);
        Search::Parameter p;
        p.hardCost_ = kovarn_test::kHard;
        p.firstSize_ = gm.numberOfVariables();
        p.rounds_ = 1;
        Search search(gm, p);
        search.infer();
        if (optimum == std::numeric_limits<double>::infinity()) {
            EXPECT_EQ(search.bestEnergy(), optimum);
        } else {
            EXPECT_NEAR(search.bestEnergy(), optimum, 1e-5);
            EXPECT_NEAR(search.value(), optimum, 1e-5);
        }
    }
}

TEST(NeighbourhoodSearch, SmallNeighbourhoodsNeverRaiseTheEnergy) {
    for (const kovarn_test::ScopedCase& c : kovarn_test::scopedCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildScoped(c);
        std::vector<std::size_t> argmin;
        const double optimum = kovarn_test::feasibleOptimum(gm, &argmin);
        if (optimum == std::numeric_limits<double>::infinity()) {
            continue;
        }
        Search::Parameter p;
        p.hardCost_ = kovarn_test::kHard;
        p.firstSize_ = 2;
        p.stallRounds_ = 20;
        p.seed_ = 3;
        Search search(gm, p);
        // From the optimum it stays there, restarts or not; from all zeros it never rises, and
        // once it avoids the hard entries it keeps avoiding them.
        search.setStartingPoint(argmin.begin());
        search.infer();
        EXPECT_NEAR(search.bestEnergy(), optimum, 1e-5);
        // Restarts from random labels do not lose the best labelling.
        Search::Parameter kicking = p;
        kicking.firstSize_ = 1;
        kicking.stallRounds_ = 1;
        kicking.rounds_ = 3;
        kicking.kicks_ = 5;
        kicking.kickShare_ = 0.5;
        Search restarting(gm, kicking);
        restarting.setStartingPoint(argmin.begin());
        restarting.infer();
        EXPECT_NEAR(restarting.bestEnergy(), optimum, 1e-5);
        const std::vector<std::size_t> zeros(gm.numberOfVariables(), 0);
        search.setStartingPoint(zeros.begin());
        Energies energies;
        search.infer(energies);
        for (std::size_t i = 1; i < energies.seen.size(); ++i) {
            EXPECT_LE(energies.seen[i], energies.seen[i - 1]);
        }
        EXPECT_GE(search.bestEnergy(), optimum - 1e-5);
        EXPECT_LT(search.bestEnergy(), kovarn_test::kHard);
        std::vector<std::size_t> x;
        search.arg(x);
        EXPECT_NEAR(gm.evaluate(x), search.bestEnergy(), 1e-4);
    }
}

TEST(NeighbourhoodSearch, RefusesBadStartsAndValues) {
    Model gm = kovarn_test::makeModel({2, 3});
    kovarn_test::addFactor(gm, {0, 1}, {0, 1, 2, 3, 4, 5});
    Search search(gm);
    const std::vector<std::size_t> wrong{0, 3};
    EXPECT_THROW(search.setStartingPoint(wrong.begin()), kovarn::RuntimeError);
    Model bad = kovarn_test::makeModel({2});
    kovarn_test::addFactor(bad, {0}, {0, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_THROW(Search{bad}, kovarn::RuntimeError);
}

} // namespace
