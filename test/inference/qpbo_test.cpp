// Roof duality against enumeration on binary models of every shape and kind: its labels agree
// with an optimum (and form an autarky), its bound is below the optimum, it is exact on
// submodular energies, arg never rises above the start, and the models it cannot take are refused.
#include "kovarn/inference/qpbo.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random_models.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::QPBO<Model> Qpbo;

// The labelling x with the proven labels of partial put in.
std::vector<std::size_t> over(const std::vector<std::optional<std::size_t>>& partial,
                              std::vector<std::size_t> x) {
    // Variables without a proven label keep their label from x, so partial needs an entry for each
    // variable of x: (1, none) over (0, 0) gives (1, 0).
    for (std::size_t v = 0; v < x.size(); ++v) {
        if (partial[v]) {
            x[v] = *partial[v];
        }
    }
    return x;
}

// Turns the partial labelling into ranges, a labelled variable pinned to its label and the others
// left at 0 to 1, and asks whether the best energy within them is still the optimum. This holds
// the labels to one common optimum, where a check per variable could mix several.
void expectPersistent(const Model& gm, const std::vector<std::optional<std::size_t>>& partial) {
    std::vector<std::size_t> lowest(gm.numberOfVariables(), 0);
    std::vector<std::size_t> highest(gm.numberOfVariables(), 1);
    for (std::size_t v = 0; v < partial.size(); ++v) {
        if (partial[v]) {
            lowest[v] = highest[v] = *partial[v];
        }
    }
    const float optimum = kovarn_test::optimum(gm);
    EXPECT_NEAR(kovarn_test::optimumWithin(gm, lowest, highest), optimum,
                kovarn_test::tolerance(optimum));
}

TEST(QPBO, LabelsAgreeWithAnOptimumAndBoundIt) {
    for (const kovarn_test::BinaryCase& c : kovarn_test::binaryCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildBinaryModel(c);
        const float optimum = kovarn_test::optimum(gm);
        const float tol = kovarn_test::tolerance(optimum);
        Qpbo plain(gm);
        ASSERT_EQ(plain.infer(), kovarn::NORMAL);
        const std::vector<std::optional<std::size_t>> partial = plain.partialLabeling();
        expectPersistent(gm, partial);
        EXPECT_LE(plain.bound(), optimum + tol);
        // Counted from the labels themselves, to check numberOfLabelled independently.
        std::size_t labelled = 0;
        for (const auto& l : partial) {
            labelled += l ? 1 : 0;
        }
        EXPECT_EQ(plain.numberOfLabelled(), labelled);
        // The submodular tables satisfy a + d = b + cc - w with w at least 0.5, so they are
        // strictly submodular and the relaxation is tight: nothing may stay unlabelled, and value
        // and bound must both meet the optimum.
        if (c.kind == kovarn_test::Binary::SUBMODULAR) {
            EXPECT_EQ(labelled, gm.numberOfVariables());
            EXPECT_NEAR(plain.value(), optimum, tol);
            EXPECT_NEAR(plain.bound(), optimum, tol);
        }
        // The labels are an autarky: put into any labelling, they never raise its energy.
        std::mt19937 rng(c.seed);
        // Starts at zero only for its size; each round below draws all labels anew.
        std::vector<std::size_t> y(gm.numberOfVariables(), 0);
        for (std::size_t k = 0; k < 200; ++k) {
            for (std::size_t& l : y) {
                l = rng() & 1;
            }
            const float e = gm.evaluate(y);
            // The tolerance follows e and not the optimum, because a random labelling can have a
            // much larger energy than the best one.
            ASSERT_LE(gm.evaluate(over(partial, y)), e + kovarn_test::tolerance(e)) << k;
        }

        // The first argument turns probing on, the second leaves improving off, so the labels can
        // be compared with those of the plain run.
        Qpbo probing(gm, Qpbo::Parameter(true, false));
        probing.infer();
        const std::vector<std::optional<std::size_t>> probed = probing.partialLabeling();
        expectPersistent(gm, probed);
        EXPECT_GE(probing.numberOfLabelled(), labelled);
        // The count above would also pass if probing swapped some labels for others. This loop
        // requires each plain label to survive unchanged, so that probing can only add to them.
        for (std::size_t v = 0; v < partial.size(); ++v) {
            if (partial[v]) {
                EXPECT_EQ(probed[v], partial[v]) << v;
            }
        }
    }
}

// Frustrated odd cycles and strongly supermodular tables leave variables unlabelled, so that the
// tests above see partial labellings and not only complete ones.
TEST(QPBO, LeavesSomeNonSubmodularModelsPartlyUnlabelled) {
    std::size_t partly = 0;
    for (const kovarn_test::BinaryCase& c : kovarn_test::binaryCases()) {
        // Submodular cases are skipped since they are labelled completely, which leaves 18 models:
        // six shapes in three kinds.
        if (c.kind != kovarn_test::Binary::SUBMODULAR) {
            const Model gm = kovarn_test::buildBinaryModel(c);
            Qpbo q(gm);
            q.infer();
            partly += q.numberOfLabelled() < c.variables ? 1 : 0;
        }
    }
    EXPECT_GE(partly, 3u);
}

TEST(QPBO, ArgNeverRisesAboveTheStartAndImprovingFillsEveryVariable) {
    // One generator runs through all cases, so adding or reordering cases changes the starts of
    // the later ones.
    std::mt19937 rng(7);
    for (const kovarn_test::BinaryCase& c : kovarn_test::binaryCases()) {
        SCOPED_TRACE(c.name);
        const Model gm = kovarn_test::buildBinaryModel(c);
        const float optimum = kovarn_test::optimum(gm);
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<std::size_t> start(gm.numberOfVariables());
            for (std::size_t& s : start) {
                s = rng() & 1;
            }
            const float startValue = gm.evaluate(start);
            const float tol = kovarn_test::tolerance(startValue);
            for (const bool probing : {false, true}) {
                Qpbo plain(gm, Qpbo::Parameter(probing, false));
                // The start is set before infer and supplies the labels that remain unproven,
                // which the comparison with over below makes exact.
                plain.setStartingPoint(start.begin());
                plain.infer();
                std::vector<std::size_t> x;
                ASSERT_EQ(plain.arg(x), kovarn::NORMAL);
                // The exact labelling is only required without probing; with it, the energy checks
                // below are what must hold.
                if (!probing) {
                    EXPECT_EQ(x, over(plain.partialLabeling(), start));
                }
                EXPECT_LE(plain.value(), startValue + tol);

                Qpbo improving(gm, Qpbo::Parameter(probing, true));
                improving.setStartingPoint(start.begin());
                improving.infer();
                // Both solvers share the start and the probing setting, so the energies must be
                // ordered: start, plain, improving, optimum, each no higher than the one before.
                EXPECT_LE(improving.value(), plain.value() + tol);
                EXPECT_GE(improving.value(), optimum - kovarn_test::tolerance(optimum));
                // Improving completes the labelling but proves nothing more.
                EXPECT_EQ(improving.partialLabeling(), plain.partialLabeling());
            }
        }
    }
}

// Worked by hand, the labelling (1, 0, 1) costs 1.5 - 1 - 0.25 - 3 + 0.25 = -2.5, and the other
// three cost 2.25, 5 and 5.25. The pairwise table of 0 and 2 is submodular, so the bound must
// reach the optimum as well.
TEST(QPBO, SolvesModelsWithOneLabelVariablesAndConstants) {
    Model gm = kovarn_test::makeModel({2, 1, 2});
    kovarn_test::addFactor(gm, {}, {1.5f});
    // Variable 1 has a single label, so this pairwise table has two entries and acts as a unary
    // one on variable 0.
    kovarn_test::addFactor(gm, {0, 1}, {2.0f, -1.0f});
    kovarn_test::addFactor(gm, {1, 2}, {0.5f, -0.25f});
    kovarn_test::addFactor(gm, {0, 2}, {0.0f, 1.0f, 1.0f, -3.0f});
    // With the same variable twice only the diagonal can be reached: 1 for label 0 and 0.25 for
    // label 1. The other entries never count.
    kovarn_test::addFactor(gm, {0, 0}, {1.0f, 0.0f, 0.0f, 0.25f});
    Qpbo q(gm);
    EXPECT_EQ(q.name(), "QPBO");
    q.infer();
    const float optimum = kovarn_test::optimum(gm);
    EXPECT_NEAR(q.value(), optimum, kovarn_test::tolerance(optimum));
    EXPECT_NEAR(q.bound(), optimum, kovarn_test::tolerance(optimum));
    // The variable with one label counts as labelled too.
    EXPECT_EQ(q.numberOfLabelled(), 3u);
    std::vector<std::size_t> twice;
    // Only the default labelling is available; asking for a second one answers UNKNOWN.
    EXPECT_EQ(q.arg(twice, 2), kovarn::UNKNOWN);
}

TEST(QPBO, RefusesModelsItCannotSolve) {
    struct Case {
        const char* name;
        std::vector<std::size_t> labels;
        std::vector<std::size_t> variables;
        std::vector<float> values;
        const char* message;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {"three_labels", {2, 3}, {1}, {0, 1, 2}, "variable 1 has 3 labels"},
        {"third_order", {2, 2, 2}, {0, 1, 2}, std::vector<float>(8, 0.0f), "order 3"},
        {"not_finite", {2, 2}, {0}, {0.0f, nan}, "factor 0 has the value nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model gm = kovarn_test::makeModel(c.labels);
        // Stands outside the try block: the model itself must accept these factors, and the
        // refusal has to come from the solver's constructor.
        kovarn_test::addFactor(gm, c.variables, c.values);
        try {
            Qpbo q(gm);
            // Reached only when the constructor accepts the model; without it, a missing error
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const kovarn::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("QPBO: ")), std::string::npos);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    Model gm = kovarn_test::makeModel({2, 2});
    Qpbo q(gm);
    // Label 2 is one past the last label of a binary variable, and it stands at the second
    // position so that checking only the first would not be enough.
    const std::vector<std::size_t> bad = {0, 2};
    EXPECT_THROW(q.setStartingPoint(bad.begin()), std::runtime_error);
}

} // namespace
