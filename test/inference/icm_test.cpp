// ICM particulars: it ends in a labelling no single change improves, starts where it is told,
// and keeps the current label on ties.
#include "kovarn/inference/icm.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "random_models.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::ICM<Model> Icm;

// Tries each label of each variable against the labelling ICM returns, on pairwise and
// higher-order cases. The other variables stay fixed, so a lower energy would mean that one more
// single change still helps.
TEST(ICM, EndsInALocalMinimum) {
    for (const auto& cases : {kovarn_test::pairwiseCases(), kovarn_test::higherOrderCases()}) {
        for (const kovarn_test::ModelCase& c : cases) {
            SCOPED_TRACE(c.name);
            const Model gm = kovarn_test::buildModel(c);
            Icm icm(gm);
            icm.infer();
            std::vector<std::size_t> x;
            icm.arg(x);
            const float value = gm.evaluate(x);
            for (std::size_t v = 0; v < x.size(); ++v) {
                std::vector<std::size_t> y = x;
                // The entry itself is the loop counter. Its current label is tried too and ties
                // with value.
                for (y[v] = 0; y[v] < gm.numberOfLabels(v); ++y[v]) {
                    EXPECT_GE(gm.evaluate(y), value - kovarn_test::tolerance(value))
                        << "variable " << v << " label " << y[v];
                }
            }
        }
    }
}

TEST(ICM, StartsFromTheStartingPointAndKeepsTies) {
    using kovarn_test::addFactor;
    Model gm = kovarn_test::makeModel({3, 3});
    addFactor(gm, {0, 1}, std::vector<float>(9, 1.0f)); // every labelling ties
    // From {2, 2} variable 1 costs 1 and falls to 0 at label 1; variable 0 sees only ties and must
    // keep 2.
    addFactor(gm, {1}, {2.0f, 0.0f, 1.0f});
    Icm icm(gm);
    const std::vector<std::size_t> start = {2, 2};
    icm.setStartingPoint(start.begin());
    icm.infer();
    std::vector<std::size_t> x;
    icm.arg(x);
    EXPECT_EQ(x, (std::vector<std::size_t>{2, 1}));

    // No sweep: the starting point itself.
    Icm idle(gm, Icm::Parameter(0));
    idle.setStartingPoint(start.begin());
    idle.infer();
    idle.arg(x);
    EXPECT_EQ(x, start);

    // Label 3 is out of range for variable 1, while variable 0's label is valid and differs from
    // the start, so a half-applied start would show in the arg below.
    const std::vector<std::size_t> bad = {0, 3};
    EXPECT_THROW(idle.setStartingPoint(bad.begin()), std::runtime_error);
    idle.arg(x);
    EXPECT_EQ(x, start);
}

} // namespace
