/*
 * Checks what an inference algorithm inherits when it overrides little of the interface, and the
 * factor type that marginals are returned in. Two small subclasses over a model with known tables
 * do the probing: one answers a fixed labelling or refuses, the other leaves arg at its default.
 * The default value() gets its labelling through arg and evaluates it on the model, so the tests
 * steer it by what arg answers. Both subclasses hold the model by reference, and it has to outlive
 * them.
 */
#include "kovarn/inference/inference.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Labels = std::vector<std::size_t>;
using Base = kovarn::Inference<GM, kovarn::Minimizer>;

// Two variables (2 and 3 labels) with the unary tables (1, 2) and (0.5, 4, 8).
GM makeModel() {
    const std::size_t labels[] = {2, 3};
    GM gm(kovarn::DiscreteSpace<std::size_t, std::size_t>(labels, labels + 2));
    const std::vector<std::vector<float>> tables = {{1, 2}, {0.5f, 4, 8}};
    for (std::size_t v = 0; v < 2; ++v) {
        const std::size_t shape[] = {tables[v].size()};
        // One function and one factor per variable, so the energy is a plain sum: labels (1, 2)
        // cost 2 + 8 = 10.
        kovarn::ExplicitFunction<float> f(shape, shape + 1);
        for (std::size_t l = 0; l < tables[v].size(); ++l) {
            f(l) = tables[v][l];
        }
        const std::size_t vars[] = {v};
        gm.addFactor(gm.addFunction(f), vars, vars + 1);
    }
    return gm;
}

// Overrides only name, graphicalModel, infer and arg; everything else is the default.
class Minimal : public Base {
public:
    Minimal(const GM& gm, kovarn::InferenceTermination answer, Labels labels)
        : gm_(gm), answer_(answer), labels_(std::move(labels)) {}
    std::string name() const override { return "Minimal"; }
    const GM& graphicalModel() const override { return gm_; }
    kovarn::InferenceTermination infer() override { return kovarn::NORMAL; }
    kovarn::InferenceTermination arg(Labels& labels, const std::size_t n = 1) const override {
        // A refusal returns before labels is written, so the caller's vector keeps its content.
        if (n != 1 || answer_ != kovarn::NORMAL) {
            return kovarn::UNKNOWN;
        }
        labels = labels_;
        return kovarn::NORMAL;
    }

private:
    const GM& gm_;
    kovarn::InferenceTermination answer_;
    Labels labels_;
};

// Overrides only the pure operations.
class Bare : public Base {
public:
    explicit Bare(const GM& gm) : gm_(gm) {}
    std::string name() const override { return "Bare"; }
    const GM& graphicalModel() const override { return gm_; }
    kovarn::InferenceTermination infer() override { return kovarn::NORMAL; }

private:
    const GM& gm_;
};

TEST(InferenceTermination, Values) {
    static_assert(sizeof(kovarn::InferenceTermination) == 4, "32-bit");
    EXPECT_EQ(static_cast<int>(kovarn::UNKNOWN), 0);
    EXPECT_EQ(static_cast<int>(kovarn::NORMAL), 1);
}

TEST(Inference, DefaultValueEvaluatesTheLabellingAndBoundIsMinusInfinity) {
    const GM gm = makeModel();
    const Minimal inf(gm, kovarn::NORMAL, {1, 2});
    EXPECT_EQ(inf.value(), 10.0f);
    EXPECT_EQ(inf.bound(), -std::numeric_limits<float>::infinity());
    static_assert(std::is_same<Minimal::AccumulationType, kovarn::Minimizer>::value, "");
}

TEST(Inference, DefaultValueRejectsALabellingOfTheWrongLength) {
    const GM gm = makeModel();
    // One entry too few and one too many for two variables. The entries that do line up with a
    // variable are valid labels, so only the length can be refused.
    for (const Labels& labels : {Labels{1}, Labels{1, 2, 0}}) {
        const Minimal inf(gm, kovarn::NORMAL, labels);
        try {
            static_cast<void>(inf.value());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The text stops before the file name, which depends on where the sources lie. rfind
            // with position 0 finds it only at the very start of the message.
            const std::string text =
                "Kovarn assertion labels.size() == gm.numberOfVariables() failed in file ";
            EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
        }
    }
}

TEST(Inference, DefaultValueWithoutLabellingIsPlusInfinity) {
    const GM gm = makeModel();
    // The stored labelling would cost 10, but arg answers UNKNOWN, so value() must fall back to
    // plus infinity, the worst value when minimising.
    const Minimal inf(gm, kovarn::UNKNOWN, {1, 2});
    EXPECT_EQ(inf.value(), std::numeric_limits<float>::infinity());
    const Bare bare(gm);
    EXPECT_EQ(bare.value(), std::numeric_limits<float>::infinity());
}

TEST(IndependentFactor, HoldsOneValuePerLabellingOrRefusesTheContent) {
    Base::IndependentFactorType f;
    EXPECT_EQ(f.numberOfVariables(), 0u);
    EXPECT_EQ(f.size(), 0u);
    // Variables, label counts, then values: 2 * 3 labellings need six values, and index 5 is the
    // last.
    f.assign({4, 7}, {2, 3}, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(f.numberOfVariables(), 2u);
    EXPECT_EQ(f.variableIndex(1), 7u);
    EXPECT_EQ(f.numberOfLabels(1), 3u);
    EXPECT_EQ(f(5), 5.0f);
    EXPECT_THROW(f(6), std::runtime_error);
    EXPECT_THROW(f.variableIndex(2), std::runtime_error);
    // Wrong count of values, or of label counts: the content stays as it was.
    EXPECT_THROW(f.assign({4, 7}, {2, 3}, {0, 1, 2}), std::runtime_error);
    // Six values do fit the counts 2 and 3, but one variable cannot carry two counts.
    EXPECT_THROW(f.assign({4}, {2, 3}, {0, 1, 2, 3, 4, 5}), std::runtime_error);
    EXPECT_EQ(f.numberOfVariables(), 2u);
    EXPECT_EQ(f.values(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST(Inference, UnsupportedOperationsAnswerUnknownAndTouchNothing) {
    const GM gm = makeModel();
    Bare bare(gm);
    // 7 is not a label of either variable, so a default that wrote a real labelling here would
    // show.
    Labels labels = {7, 7};
    EXPECT_EQ(bare.arg(labels), kovarn::UNKNOWN);
    EXPECT_EQ(bare.arg(labels, 2), kovarn::UNKNOWN);
    EXPECT_EQ(labels, (Labels{7, 7}));
    std::vector<Labels> many = {{3}};
    EXPECT_EQ(bare.args(many), kovarn::UNKNOWN);
    EXPECT_EQ(many, (std::vector<Labels>{{3}}));
    Base::IndependentFactorType marginal;
    // 99 lies past both the variables and the factors; the default answers UNKNOWN for it too
    // instead of throwing.
    for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(99)}) {
        EXPECT_EQ(bare.marginal(i, marginal), kovarn::UNKNOWN);
        EXPECT_EQ(bare.factorMarginal(i, marginal), kovarn::UNKNOWN);
    }
    // The default accepts a starting point, but that does not give arg a labelling to answer with.
    const Labels start = {1, 1};
    bare.setStartingPoint(start.begin());
    EXPECT_EQ(bare.arg(labels), kovarn::UNKNOWN);

    // Through the interface, a labelling other than the best is not offered either.
    const Minimal inf(gm, kovarn::NORMAL, {1, 2});
    // Default arguments follow the static type, so the short call below takes n from Base's
    // declaration. It has to be 1 there, or Minimal would refuse.
    const Base& base = inf;
    EXPECT_EQ(base.arg(labels, 2), kovarn::UNKNOWN);
    EXPECT_EQ(labels, (Labels{7, 7}));
    EXPECT_EQ(base.arg(labels), kovarn::NORMAL);
    EXPECT_EQ(labels, (Labels{1, 2}));
}

} // namespace
