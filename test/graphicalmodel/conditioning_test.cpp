// Conditioning on observations and hard entries, against enumeration of the original model: the
// reduced model keeps every energy, removes only labels that no feasible labelling takes, and
// proves infeasibility only where enumeration finds no feasible labelling.
#include "kovarn/graphicalmodel/conditioning.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../inference/higher_order_models.hpp"

namespace {

using kovarn_test::Model;
typedef std::vector<std::pair<std::size_t, std::size_t>> Observations;

const double kInf = std::numeric_limits<double>::infinity();

// Calls f(x) for every labelling of gm.
template<class F>
void forEachLabelling(const std::vector<std::size_t>& labels, F f) {
    std::vector<std::size_t> x(labels.size(), 0);
    for (;;) {
        f(x);
        std::size_t i = 0;
        while (i < x.size() && x[i] + 1 == labels[i]) {
            x[i++] = 0;
        }
        if (i == x.size()) {
            return;
        }
        ++x[i];
    }
}

std::vector<std::size_t> labelCounts(const Model& gm) {
    std::vector<std::size_t> k(gm.numberOfVariables());
    for (std::size_t v = 0; v < k.size(); ++v) {
        k[v] = gm.numberOfLabels(v);
    }
    return k;
}

bool paysHard(const Model& gm, const std::vector<std::size_t>& x) {
    std::vector<std::size_t> local;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        local.assign(std::max<std::size_t>(1, gm[f].numberOfVariables()), 0);
        for (std::size_t i = 0; i < gm[f].numberOfVariables(); ++i) {
            local[i] = x[gm[f].variableIndex(i)];
        }
        if (gm[f](local.begin()) >= kovarn_test::kHard) {
            return true;
        }
    }
    return false;
}

void expectSoundConditioning(const Model& gm, const Observations& observations) {
    const kovarn::Conditioned<Model> c = kovarn::condition(gm, observations, kovarn_test::kHard);
    // Every feasible labelling that agrees with the observations survives, with its energy.
    double optimum = kInf;
    std::size_t feasible = 0;
    forEachLabelling(labelCounts(gm), [&](const std::vector<std::size_t>& x) {
        for (const auto& [v, l] : observations) {
            if (x[v] != l) {
                return;
            }
        }
        if (paysHard(gm, x)) {
            return;
        }
        ++feasible;
        optimum = std::min(optimum, static_cast<double>(gm.evaluate(x)));
        ASSERT_FALSE(c.infeasible) << c.reason;
        std::vector<std::size_t> y;
        ASSERT_TRUE(c.reduce(x, y));
        EXPECT_EQ(c.expand(y), x);
        EXPECT_NEAR(c.model.evaluate(y), gm.evaluate(x), 1e-4);
    });
    if (c.infeasible) {
        EXPECT_EQ(feasible, 0u);
        EXPECT_FALSE(c.reason.empty());
        return;
    }
    // Every labelling of the reduced model expands to one that keeps the observations and
    // costs the same; the reduced model's feasible optimum is the original's.
    EXPECT_EQ(kovarn_test::feasibleOptimum(c.model), optimum);
    forEachLabelling(labelCounts(c.model), [&](const std::vector<std::size_t>& y) {
        const std::vector<std::size_t> x = c.expand(y);
        for (const auto& [v, l] : observations) {
            EXPECT_EQ(x[v], l);
        }
        EXPECT_NEAR(c.model.evaluate(y), gm.evaluate(x), 1e-4);
    });
}

TEST(Conditioning, KeepsEveryFeasibleLabellingAndItsEnergy) {
    std::mt19937 rng(7);
    for (const kovarn_test::ScopedCase& s : kovarn_test::scopedCases()) {
        SCOPED_TRACE(s.name);
        const Model gm = kovarn_test::buildScoped(s);
        expectSoundConditioning(gm, {});
        for (int trial = 0; trial < 4; ++trial) {
            Observations observations;
            for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
                if (rng() % 4 == 0) {
                    observations.emplace_back(v, rng() % gm.numberOfLabels(v));
                }
            }
            SCOPED_TRACE(observations.size());
            expectSoundConditioning(gm, observations);
        }
    }
}

TEST(Conditioning, RemovesLabelsAndFixesTheVariablesLeftWithOne) {
    // Label 0 of x0 is a unary zero, so the pair makes x1 = 2; the triple then rules out
    // label 1 of x2. x3 is observed.
    Model gm = kovarn_test::makeModel({2, 3, 3, 2});
    const float h = kovarn_test::kHard;
    kovarn_test::addFactor(gm, {0}, {h, 0.5f});
    kovarn_test::addFactor(gm, {0, 1}, {0, h, 0, h, 0, 0});
    std::vector<float> triple(2 * 3 * 3, 1.0f);
    for (std::size_t a = 0; a < 2; ++a) {
        triple[a + 2 * (2 + 3 * 1)] = h;
    }
    kovarn_test::addFactor(gm, {0, 1, 2}, triple);
    kovarn_test::addFactor(gm, {2, 3}, {0, 1, 2, 3, 4, 5});
    const kovarn::Conditioned<Model> c = kovarn::condition(gm, {{3, 1}}, h);
    ASSERT_FALSE(c.infeasible);
    const std::size_t npos = kovarn::Conditioned<Model>::npos;
    EXPECT_EQ(c.fixed, (std::vector<std::size_t>{1, 2, npos, 1}));
    EXPECT_EQ(c.variableOf, (std::vector<std::size_t>{2}));
    EXPECT_EQ(c.labelOf, (std::vector<std::vector<std::size_t>>{{0, 2}}));
    EXPECT_EQ(c.removedLabels, 4u);
    expectSoundConditioning(gm, {{3, 1}});
}

TEST(Conditioning, ConflictsAndRanges) {
    Model gm = kovarn_test::makeModel({2, 2});
    const float h = kovarn_test::kHard;
    kovarn_test::addFactor(gm, {0, 1}, {0, h, h, 0});
    // Observations that the pair makes contradictory, and one variable observed twice.
    EXPECT_TRUE(kovarn::condition(gm, {{0, 0}, {1, 1}}, h).infeasible);
    EXPECT_FALSE(kovarn::condition(gm, {{0, 0}, {1, 1}}, kInf).infeasible);
    EXPECT_TRUE(kovarn::condition(gm, {{0, 0}, {0, 1}}, kInf).infeasible);
    EXPECT_FALSE(kovarn::condition(gm, {{0, 1}, {0, 1}}, kInf).infeasible);
    EXPECT_THROW(kovarn::condition(gm, {{2, 0}}, h), kovarn::RuntimeError);
    EXPECT_THROW(kovarn::condition(gm, {{1, 2}}, h), kovarn::RuntimeError);
    // Everything observed: the last variable is kept with its one label, the energy as it was.
    const kovarn::Conditioned<Model> all = kovarn::condition(gm, {{0, 1}, {1, 0}}, kInf);
    ASSERT_EQ(all.model.numberOfVariables(), 1u);
    EXPECT_EQ(all.model.numberOfLabels(0), 1u);
    EXPECT_EQ(all.expand({0}), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(all.model.evaluate(std::vector<std::size_t>{0}), h);
}

} // namespace
