// The bridge from a model to the grid engine: grid recognition (chains included), the fit rule of
// the smoothness forms, and the energies of every labelling against the model's, by enumeration.
#include "kovarn/grid/from_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_testing.hpp"

namespace {

using Model = kovarn_test::DoubleModel;
using Labels = std::vector<std::size_t>;

// A W x H grid model with L labels whose variables are numbered in a random order: random
// unary tables, and on every edge the table weight(e) * s(a, b) + constant(e) (transposed when
// the variable of the second pixel has the smaller index).
Model gridModel(std::size_t W, std::size_t H, std::size_t L,
                const std::function<double(std::size_t, std::size_t)>& s, bool edgeWeights,
                std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::uniform_real_distribution<double> w(0.5, 3.0);
    Model gm = kovarn_test::makeDoubleModel(Labels(W * H, L));
    Labels var(W * H);
    for (std::size_t p = 0; p < W * H; ++p) {
        var[p] = p;
    }
    std::shuffle(var.begin(), var.end(), rng);
    for (std::size_t v = 0; v < W * H; ++v) {
        std::vector<double> t(L);
        for (double& x : t) {
            x = u(rng);
        }
        kovarn_test::addFactor(gm, {var[v]}, t);
    }
    const double shared = w(rng);
    for (std::size_t y = 0; y < H; ++y) {
        for (std::size_t x = 0; x < W; ++x) {
            const std::size_t p = x + W * y;
            for (const std::size_t q : {p + 1, p + W}) {
                if ((q == p + 1 && x + 1 == W) || (q == p + W && y + 1 == H)) {
                    continue;
                }
                const double weight = edgeWeights ? w(rng) : shared;
                const double constant = u(rng);
                const bool transposed = var[p] > var[q];
                std::vector<double> t(L * L);
                for (std::size_t a = 0; a < L; ++a) {
                    for (std::size_t b = 0; b < L; ++b) {
                        // Entry i + L * j: label i of the smaller variable, j of the other.
                        t[transposed ? b + L * a : a + L * b] = constant + weight * s(a, b);
                    }
                }
                kovarn_test::addFactor(gm, {std::min(var[p], var[q]), std::max(var[p], var[q])}, t);
            }
        }
    }
    return gm;
}

struct FormCase {
    const char* name;
    std::function<double(std::size_t, std::size_t)> s;
    const char* form; // null: no grid form fits
};

TEST(GridForm, FindsTheTightestFormAndKeepsEveryEnergy) {
    auto d = [](std::size_t a, std::size_t b) { return a > b ? double(a - b) : double(b - a); };
    const FormCase cases[] = {
        {"Potts", [](std::size_t a, std::size_t b) { return a == b ? 0.0 : 1.0; }, "Potts"},
        {"truncated linear", [&](std::size_t a, std::size_t b) { return std::min(d(a, b), 2.0); },
         "truncated linear"},
        {"linear", d, "truncated linear"},
        {"truncated quadratic",
         [&](std::size_t a, std::size_t b) { return std::min(d(a, b) * d(a, b), 5.0); },
         "truncated quadratic"},
        {"symmetric table",
         [](std::size_t a, std::size_t b) {
             return std::sin(double(a + b)) + (a == b ? 2.0 : 0.0);
         },
         "one weighted table"},
        {"asymmetric table", [](std::size_t a, std::size_t b) { return a < b ? 1.0 : 0.0; },
         nullptr},
        {"Potts, negative weight", [](std::size_t a, std::size_t b) { return a == b ? 0.0 : -1.0; },
         "one weighted table"},
    };
    const unsigned seed = 99;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (const FormCase& c : cases) {
        for (const bool edgeWeights : {false, true}) {
            {
                SCOPED_TRACE(std::string(c.name) + (edgeWeights ? ", edge weights" : ""));
                const Model gm = gridModel(4, 3, 4, c.s, edgeWeights, rng);
                const auto layout = kovarn::grid::modelGrid(gm);
                ASSERT_TRUE(layout.has_value());
                EXPECT_EQ(layout->width * layout->height, 12u);
                std::string why;
                const auto form = kovarn::grid::fitGrid(gm, *layout, why);
                if (c.form == nullptr) {
                    EXPECT_FALSE(form.has_value());
                    EXPECT_FALSE(why.empty());
                    continue;
                }
                ASSERT_TRUE(form.has_value()) << why;
                EXPECT_EQ(form->form, c.form);
                EXPECT_EQ(form->problem.hasEdgeWeights(), edgeWeights);
                EXPECT_LE(form->allowance, 1e-12);
                std::uniform_int_distribution<int> label(0, 3);
                for (int trial = 0; trial < 50; ++trial) {
                    std::vector<int> pixels(12);
                    Labels x(12);
                    for (std::size_t p = 0; p < 12; ++p) {
                        pixels[p] = label(rng);
                        x[layout->variableOfPixel[p]] = static_cast<std::size_t>(pixels[p]);
                    }
                    EXPECT_NEAR(form->problem.energy(pixels) + form->offset, gm.evaluate(x), 1e-9);
                }
            }
        }
    }
}

// One table times a negative weight on some edge: refused for that reason, not as a misfit.
TEST(GridForm, NamesANegativeWeightAsTheReason) {
    for (const double sign : {-1.0, 1.0}) {
        SCOPED_TRACE(sign);
        // A 2 x 2 grid: edges (0, 1), (2, 3) horizontal, (0, 2), (1, 3) vertical.
        Model gm = kovarn_test::makeDoubleModel(Labels(4, 3));
        const std::vector<double> t = {0, 1, 3, 1, 0, 2, 3, 2, 0};
        std::vector<double> flipped(t);
        for (double& x : flipped) {
            x *= sign;
        }
        kovarn_test::addFactor(gm, {0, 1}, t);
        kovarn_test::addFactor(gm, {2, 3}, t);
        kovarn_test::addFactor(gm, {0, 2}, t);
        kovarn_test::addFactor(gm, {1, 3}, flipped);
        const auto layout = kovarn::grid::modelGrid(gm);
        ASSERT_TRUE(layout.has_value());
        std::string why;
        const auto form = kovarn::grid::fitGrid(gm, *layout, why);
        EXPECT_EQ(form.has_value(), sign > 0) << why;
        if (sign < 0) {
            EXPECT_NE(why.find("negative weight"), std::string::npos) << why;
        }
    }
}

// Every labelling of a small model: the problem's energy plus the offset is the model's within
// the allowance (plus rounding).
void expectEveryEnergy(const Model& gm, const kovarn::grid::ModelGrid& layout,
                       const kovarn::grid::GridFit& fit) {
    const std::size_t n = gm.numberOfVariables();
    const std::size_t L = gm.numberOfLabels(0);
    Labels x(n, 0);
    std::vector<int> pixels(n);
    for (bool more = true; more;) {
        for (std::size_t p = 0; p < n; ++p) {
            pixels[p] = static_cast<int>(x[layout.variableOfPixel[p]]);
        }
        const double model = gm.evaluate(x);
        EXPECT_NEAR(fit.problem.energy(pixels) + fit.offset, model,
                    fit.allowance + 1e-12 * std::fmax(1.0, std::fabs(model)));
        more = false;
        for (std::size_t v = 0; v < n && !more; ++v) {
            more = ++x[v] < L;
            if (!more) {
                x[v] = 0;
            }
        }
    }
}

// A chain x0 - x1 - ... in variable order with the given unary and shared pairwise tables.
Model chain(const std::vector<std::vector<double>>& unary, const std::vector<double>& pair) {
    Model gm = kovarn_test::makeDoubleModel(Labels(unary.size(), unary[0].size()));
    for (std::size_t v = 0; v < unary.size(); ++v) {
        kovarn_test::addFactor(gm, {v}, unary[v]);
        if (v + 1 < unary.size()) {
            kovarn_test::addFactor(gm, {v, v + 1}, pair);
        }
    }
    return gm;
}

TEST(FitGrid, ChainsGiveEveryEdgeItsOwnTable) {
    // Energies of the reproducer: x0 (0, 10), x1 (1.5, 0), x2 (0, 0.1), Potts on both edges;
    // optimum 1.1 at 0 1 1.
    const Model gm = chain({{0.0, 10.0}, {1.5, 0.0}, {0.0, 0.1}}, {0.0, 1.0, 1.0, 0.0});
    const auto layout = kovarn::grid::modelGrid(gm);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->width * layout->height, 3u);
    EXPECT_EQ(std::min(layout->width, layout->height), 1u);
    std::string why;
    const auto fit = kovarn::grid::fitGrid(gm, *layout, why);
    ASSERT_TRUE(fit.has_value()) << why;
    EXPECT_EQ(fit->form, "Potts");
    expectEveryEnergy(gm, *layout, *fit);
    // A chain whose edges weigh Potts differently, each with a constant.
    Model two = kovarn_test::makeDoubleModel({3, 3, 3, 3});
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t v = 0; v < 4; ++v) {
        kovarn_test::addFactor(two, {v}, {u(rng), u(rng), u(rng)});
    }
    for (std::size_t v = 0; v + 1 < 4; ++v) {
        const double w = 1.0 + static_cast<double>(v);
        std::vector<double> t(9);
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = 0; b < 3; ++b) {
                t[a + 3 * b] = w * std::min(a > b ? a - b : b - a, std::size_t{1}) + 0.25;
            }
        }
        kovarn_test::addFactor(two, {v, v + 1}, t);
    }
    const auto twoLayout = kovarn::grid::modelGrid(two);
    ASSERT_TRUE(twoLayout.has_value());
    const auto twoFit = kovarn::grid::fitGrid(two, *twoLayout, why);
    ASSERT_TRUE(twoFit.has_value()) << why;
    EXPECT_TRUE(twoFit->problem.hasEdgeWeights());
    expectEveryEnergy(two, *twoLayout, *twoFit);
}

TEST(FitGrid, NearFormsAreNotTakenForTheForm) {
    // Every edge ((1000, 1001), (1001, 999.991)) is 0.009 from 1000 + Potts: not Potts.
    Model gm = kovarn_test::makeDoubleModel({2, 2, 2, 2});
    for (std::size_t v = 0; v < 4; ++v) {
        kovarn_test::addFactor(gm, {v}, {0.0, 0.005});
    }
    const std::vector<double> near = {1000.0, 1001.0, 1001.0, 999.991};
    for (const Labels& e : {Labels{0, 1}, Labels{0, 2}, Labels{1, 3}, Labels{2, 3}}) {
        kovarn_test::addFactor(gm, e, near);
    }
    const auto layout = kovarn::grid::modelGrid(gm);
    ASSERT_TRUE(layout.has_value());
    std::string why;
    const auto fit = kovarn::grid::fitGrid(gm, *layout, why);
    ASSERT_TRUE(fit.has_value()) << why;
    EXPECT_EQ(fit->form, "one weighted table");
    expectEveryEnergy(gm, *layout, *fit);
    // A table 1e-9 off Potts at one entry of one edge is no weighted Potts table either; being
    // asymmetric, it fits no form at all.
    Model off = kovarn_test::makeDoubleModel({2, 2, 2});
    kovarn_test::addFactor(off, {0, 1}, {0.0, 1.0 + 1e-9, 1.0, 0.0});
    kovarn_test::addFactor(off, {1, 2}, {0.0, 1.0, 1.0, 0.0});
    const auto offLayout = kovarn::grid::modelGrid(off);
    ASSERT_TRUE(offLayout.has_value());
    EXPECT_FALSE(kovarn::grid::fitGrid(off, *offLayout, why).has_value());
    EXPECT_FALSE(why.empty());
}

TEST(FitGrid, ManyLabelsWithoutFactorsNeedNoLabelPairTable) {
    // One variable of 20000 labels and no factor: a 1 x 1 grid without edges.
    const Model gm = kovarn_test::makeDoubleModel({20000});
    const auto layout = kovarn::grid::modelGrid(gm);
    ASSERT_TRUE(layout.has_value());
    std::string why;
    const auto fit = kovarn::grid::fitGrid(gm, *layout, why);
    ASSERT_TRUE(fit.has_value()) << why;
    EXPECT_EQ(fit->problem.labels(), 20000u);
    EXPECT_TRUE(fit->problem.smoothness().values().empty());
    EXPECT_EQ(fit->offset, 0.0);
}

TEST(GridLayout, RefusesUnequalLabelCountsAndNonGrids) {
    Model unequal = kovarn_test::makeDoubleModel({2, 3});
    kovarn_test::addFactor(unequal, {0, 1}, std::vector<double>(6, 0.0));
    EXPECT_FALSE(kovarn::grid::modelGrid(unequal).has_value());
    Model triangle = kovarn_test::makeDoubleModel({2, 2, 2});
    for (const Labels& pair : {Labels{0, 1}, Labels{1, 2}, Labels{0, 2}}) {
        kovarn_test::addFactor(triangle, pair, std::vector<double>(4, 0.0));
    }
    EXPECT_FALSE(kovarn::grid::modelGrid(triangle).has_value());
    const auto single = kovarn::grid::modelGrid(kovarn_test::makeDoubleModel({5}));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->width * single->height, 1u);
}

} // namespace
