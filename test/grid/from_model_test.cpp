#include "gridform.hpp"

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

using kovarn::uai::Model;
using Labels = std::vector<std::size_t>;

// A W x H grid model with L labels whose variables are numbered in a random order: random
// unary tables, and on every edge the table weight(e) * s(a, b) + constant(e) (transposed when
// the variable of the second pixel has the smaller index).
Model gridModel(std::size_t W, std::size_t H, std::size_t L,
                const std::function<double(std::size_t, std::size_t)>& s, bool edgeWeights,
                std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::uniform_real_distribution<double> w(0.5, 3.0);
    Model gm = kovarn_test::makeModel(Labels(W * H, L));
    Labels var(W * H);
    for (std::size_t p = 0; p < W * H; ++p) {
        var[p] = p;
    }
    std::shuffle(var.begin(), var.end(), rng);
    for (std::size_t v = 0; v < W * H; ++v) {
        std::vector<float> t(L);
        for (float& x : t) {
            x = static_cast<float>(u(rng));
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
                std::vector<float> t(L * L);
                for (std::size_t a = 0; a < L; ++a) {
                    for (std::size_t b = 0; b < L; ++b) {
                        // Entry i + L * j: label i of the smaller variable, j of the other.
                        t[transposed ? b + L * a : a + L * b] =
                            static_cast<float>(constant + weight * s(a, b));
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
                const auto layout = kovarn_solve::gridLayout(gm);
                ASSERT_TRUE(layout.has_value());
                EXPECT_EQ(layout->width * layout->height, 12u);
                std::string why;
                const auto form = kovarn_solve::gridForm(gm, *layout, why);
                if (c.form == nullptr) {
                    EXPECT_FALSE(form.has_value());
                    EXPECT_FALSE(why.empty());
                    continue;
                }
                ASSERT_TRUE(form.has_value()) << why;
                EXPECT_EQ(form->form, c.form);
                EXPECT_EQ(form->problem.hasEdgeWeights(), edgeWeights);
                std::uniform_int_distribution<int> label(0, 3);
                for (int trial = 0; trial < 50; ++trial) {
                    std::vector<int> pixels(12);
                    Labels x(12);
                    for (std::size_t p = 0; p < 12; ++p) {
                        pixels[p] = label(rng);
                        x[layout->variableOfPixel[p]] = static_cast<std::size_t>(pixels[p]);
                    }
                    EXPECT_NEAR(form->problem.energy(pixels) + form->offset, gm.evaluate(x), 1e-3);
                }
            }
        }
    }
}

TEST(GridLayout, RefusesUnequalLabelCountsAndNonGrids) {
    Model unequal = kovarn_test::makeModel({2, 3});
    kovarn_test::addFactor(unequal, {0, 1}, std::vector<float>(6, 0.0f));
    EXPECT_FALSE(kovarn_solve::gridLayout(unequal).has_value());
    Model triangle = kovarn_test::makeModel({2, 2, 2});
    for (const Labels& pair : {Labels{0, 1}, Labels{1, 2}, Labels{0, 2}}) {
        kovarn_test::addFactor(triangle, pair, std::vector<float>(4, 0.0f));
    }
    EXPECT_FALSE(kovarn_solve::gridLayout(triangle).has_value());
    const auto single = kovarn_solve::gridLayout(kovarn_test::makeModel({5}));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->width * single->height, 1u);
}

} // namespace
