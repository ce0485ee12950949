// Tests of the MRF adapter: every energy form with every optimiser on small grids, cross-checked
// against exhaustive search; the construction and energy-builder failures; the cost callbacks;
// and the stopping rules and result mapping of infer and arg.
#include "kovarn/inference/external/mrflib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"

#include "model_testing.hpp"

namespace {

typedef kovarn::GraphicalModelType Model;
typedef kovarn::external::MRFLIB<Model> Adapter;
typedef Adapter::Parameter Parameter;
typedef kovarn::ExplicitFunction<float, std::size_t, std::size_t> Table;
typedef std::vector<std::size_t> Labelling;
// Value of a pairwise table at (label of the smaller variable, label of the larger one).
typedef std::function<float(std::size_t, std::size_t)> PairFormula;

using kovarn_test::makeModel;
using kovarn_test::optimum;

void addUnary(Model& gm, const std::size_t v, const std::vector<float>& values) {
    const std::size_t shape[1] = {values.size()};
    Table table(shape, shape + 1, 0.0f);
    for (std::size_t l = 0; l < values.size(); ++l) {
        table(l) = values[l];
    }
    const std::size_t vars[1] = {v};
    gm.addFactor(gm.addFunction(table), vars, vars + 1);
}

void addPair(Model& gm, const std::size_t v0, const std::size_t v1, const PairFormula& f) {
    const std::size_t shape[2] = {gm.numberOfLabels(v0), gm.numberOfLabels(v1)};
    Table table(shape, shape + 2, 0.0f);
    for (std::size_t a = 0; a < shape[0]; ++a) {
        for (std::size_t b = 0; b < shape[1]; ++b) {
            table(a, b) = f(a, b);
        }
    }
    const std::size_t vars[2] = {v0, v1};
    gm.addFactor(gm.addFunction(table), vars, vars + 2);
}

PairFormula potts(const float w) {
    return [w](std::size_t a, std::size_t b) { return a == b ? 0.0f : w; };
}

PairFormula truncatedLinear(const float w, const float t) {
    return [w, t](std::size_t a, std::size_t b) {
        const float d = static_cast<float>(a > b ? a - b : b - a);
        return std::min(w * d, t);
    };
}

PairFormula truncatedQuadratic(const float w, const float t) {
    return [w, t](std::size_t a, std::size_t b) {
        const float d = static_cast<float>(a > b ? a - b : b - a);
        return std::min(w * d * d, t);
    };
}

enum PairKind { POTTS, WEIGHTED_POTTS, LINEAR, QUADRATIC, RANDOM_SYMMETRIC, RANDOM_ASYMMETRIC };

// A width x height grid with L labels, optional random unary terms from [1, 2] and one pairwise
// factor per edge (right before lower). Cell (x, y) holds variable x + width * y, or with
// `scrambled` a variable of a seeded permutation, so that the pixel order and the variable
// order of an edge's factor differ. WEIGHTED_POTTS scales the Potts table by a random factor
// from [0.5, 1.5] per edge; RANDOM_SYMMETRIC draws one symmetric table from [0, 2] per edge,
// RANDOM_ASYMMETRIC one table from [0, 2] without symmetry.
Model makeGrid(const std::size_t width, const std::size_t height, const std::size_t L,
               const unsigned seed, const bool unary, const PairKind kind,
               const bool scrambled = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(1.0f, 2.0f);
    // Multiples of 1/64 keep every energy exact in float, so the adapter's value check (1e-6)
    // compares the energies themselves rather than rounding in different summation orders.
    const auto unit = [&] { return std::round(uniform(rng) * 64.0f) / 64.0f; };
    Labelling cell(width * height);
    for (std::size_t c = 0; c < cell.size(); ++c) {
        cell[c] = c;
    }
    if (scrambled) {
        std::shuffle(cell.begin(), cell.end(), rng);
    }
    Model gm = makeModel(Labelling(width * height, L));
    if (unary) {
        for (std::size_t v = 0; v < width * height; ++v) {
            std::vector<float> values(L);
            for (float& value : values) {
                value = unit();
            }
            addUnary(gm, v, values);
        }
    }
    const auto pair = [&](std::size_t v0, std::size_t v1) {
        switch (kind) {
        case POTTS:
            addPair(gm, v0, v1, potts(1.5f));
            break;
        case WEIGHTED_POTTS:
            addPair(gm, v0, v1, potts(unit() - 0.5f));
            break;
        case LINEAR:
            addPair(gm, v0, v1, truncatedLinear(1.0f, 2.0f));
            break;
        case QUADRATIC:
            addPair(gm, v0, v1, truncatedQuadratic(0.5f, 2.0f));
            break;
        case RANDOM_SYMMETRIC: {
            std::vector<float> upper(L * L);
            for (float& value : upper) {
                value = unit() - 1.0f + unit() - 1.0f;
            }
            addPair(gm, v0, v1, [upper, L](std::size_t a, std::size_t b) {
                return a <= b ? upper[a * L + b] : upper[b * L + a];
            });
            break;
        }
        case RANDOM_ASYMMETRIC: {
            std::vector<float> table(L * L);
            for (float& value : table) {
                value = unit() - 1.0f + unit() - 1.0f;
            }
            addPair(gm, v0, v1,
                    [table, L](std::size_t a, std::size_t b) { return table[a * L + b]; });
            break;
        }
        }
    };
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t v = cell[x + width * y];
            if (x + 1 < width) {
                const std::size_t w = cell[x + 1 + width * y];
                pair(std::min(v, w), std::max(v, w));
            }
            if (y + 1 < height) {
                const std::size_t w = cell[x + width * (y + 1)];
                pair(std::min(v, w), std::max(v, w));
            }
        }
    }
    return gm;
}

// Constructs an adapter with standard output captured (the truncated forms print T and lambda);
// null, with the error recorded as a test failure, when construction throws.
std::unique_ptr<Adapter> constructQuietly(const Model& gm, const Parameter& parameter) {
    testing::internal::CaptureStdout();
    std::unique_ptr<Adapter> adapter;
    std::string error;
    try {
        adapter.reset(new Adapter(gm, parameter));
    } catch (const std::exception& e) {
        error = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(adapter) << error;
    return adapter;
}

std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// The names of the inference types are those of their rows in the adapter's rule table.
struct InferenceNames {
    const char* operator[](const Adapter::InferenceType type) const {
        return Adapter::inferenceRule(type)->name;
    }
};
const InferenceNames kInferenceNames;
const char* const kEnergyNames[] = {"VIEW", "TABLES", "TL1", "TL2", "WEIGHTEDTABLE"};

// Counts the visitor calls of infer and records value and bound after every step.
struct RecordingVisitor {
    int begins = 0;
    int ends = 0;
    std::vector<float> values;
    std::vector<float> bounds;

    void begin(const Adapter&) { ++begins; }
    void operator()(const Adapter& inf) {
        values.push_back(inf.value());
        bounds.push_back(inf.bound());
    }
    void end(const Adapter&) { ++ends; }
};

// ---------------------------------------------------------------------------------------------
// Every energy form with every optimiser.
// ---------------------------------------------------------------------------------------------

struct GridCase {
    const char* name;
    std::size_t width;
    std::size_t height;
    std::size_t labels;
    bool unary;
    PairKind kind;
    std::vector<Adapter::EnergyType> energies;      // the forms the model admits
    std::vector<Adapter::InferenceType> inferences; // the optimisers to run
    std::vector<Adapter::InferenceType> exact;      // those that must reach the optimum
    bool scrambled = false;                         // variables not numbered in pixel order
};

const std::vector<Adapter::EnergyType> kAllEnergies = {Adapter::VIEW, Adapter::TABLES, Adapter::TL1,
                                                       Adapter::TL2, Adapter::WEIGHTEDTABLE};
const std::vector<Adapter::InferenceType> kAllInferences = [] {
    std::vector<Adapter::InferenceType> all;
    for (const Adapter::InferenceRule& rule : Adapter::inferenceRules()) {
        all.push_back(rule.type);
    }
    return all;
}();
// Graph cuts need metric (expansion) or semimetric (swap) tables.
const std::vector<Adapter::InferenceType> kNoExpansion = {
    Adapter::ICM, Adapter::SWAP, Adapter::MAXPRODBP, Adapter::TRWS, Adapter::BPS};
const std::vector<Adapter::InferenceType> kNoGraphCut = {Adapter::ICM, Adapter::MAXPRODBP,
                                                         Adapter::TRWS, Adapter::BPS};

const GridCase kGridCases[] = {
    {"potts2x2_L2",
     2,
     2,
     2,
     true,
     POTTS,
     kAllEnergies,
     kAllInferences,
     {Adapter::EXPANSION, Adapter::SWAP}},
    {"weightedPotts4x4_L2",
     4,
     4,
     2,
     true,
     WEIGHTED_POTTS,
     kAllEnergies,
     kAllInferences,
     {Adapter::EXPANSION, Adapter::SWAP}},
    {"potts3x3_L3", 3, 3, 3, true, POTTS, kAllEnergies, kAllInferences, {}},
    {"pottsNoUnary3x3_L2",
     3,
     3,
     2,
     false,
     POTTS,
     kAllEnergies,
     kAllInferences,
     {Adapter::EXPANSION, Adapter::SWAP, Adapter::TRWS}},
    {"linear2x4_L4",
     2,
     4,
     4,
     true,
     LINEAR,
     {Adapter::VIEW, Adapter::TABLES, Adapter::TL1, Adapter::WEIGHTEDTABLE},
     kAllInferences,
     {}},
    {"quadratic3x3_L3",
     3,
     3,
     3,
     true,
     QUADRATIC,
     {Adapter::VIEW, Adapter::TABLES, Adapter::TL2, Adapter::WEIGHTEDTABLE},
     kNoExpansion,
     {}},
    {"random3x3_L3",
     3,
     3,
     3,
     true,
     RANDOM_SYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {}},
    {"randomNoUnary4x3_L2",
     4,
     3,
     2,
     false,
     RANDOM_SYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {}},
    {"randomChain1x7_L4",
     1,
     7,
     4,
     true,
     RANDOM_SYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {Adapter::TRWS, Adapter::BPS}},
    {"pottsRow6x1_L3",
     6,
     1,
     3,
     true,
     POTTS,
     kAllEnergies,
     kAllInferences,
     {Adapter::TRWS, Adapter::BPS}},
    {"weightedPottsScrambled4x3_L2",
     4,
     3,
     2,
     true,
     WEIGHTED_POTTS,
     kAllEnergies,
     kAllInferences,
     {Adapter::EXPANSION, Adapter::SWAP},
     true},
    {"linearScrambled3x3_L3",
     3,
     3,
     3,
     true,
     LINEAR,
     {Adapter::VIEW, Adapter::TABLES, Adapter::TL1, Adapter::WEIGHTEDTABLE},
     kAllInferences,
     {},
     true},
    // Asymmetric tables: the callbacks must give each pixel its own label whatever the order in
    // which the optimiser passes the two pixels.
    {"asymmetric3x3_L3",
     3,
     3,
     3,
     true,
     RANDOM_ASYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {}},
    {"asymmetricScrambled4x3_L2",
     4,
     3,
     2,
     false,
     RANDOM_ASYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {},
     true},
    {"asymmetricChain1x6_L3",
     1,
     6,
     3,
     true,
     RANDOM_ASYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {Adapter::TRWS, Adapter::BPS}},
    {"asymmetricScrambledRow5x1_L3",
     5,
     1,
     3,
     true,
     RANDOM_ASYMMETRIC,
     {Adapter::VIEW, Adapter::TABLES},
     kNoGraphCut,
     {Adapter::TRWS, Adapter::BPS},
     true},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class MRFLIBGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(MRFLIBGrid, ValueMatchesModelAndBoundsHold) {
    const GridCase& c = GetParam();
    const unsigned seed = 17;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const Model gm = makeGrid(c.width, c.height, c.labels, seed, c.unary, c.kind, c.scrambled);
    const float best = optimum(gm);
    for (const Adapter::EnergyType energy : c.energies) {
        for (const Adapter::InferenceType inference : c.inferences) {
            SCOPED_TRACE(testing::Message()
                         << kEnergyNames[energy] << " / " << kInferenceNames[inference]);
            const std::unique_ptr<Adapter> adapter =
                constructQuietly(gm, Parameter(inference, energy, 20));
            ASSERT_TRUE(adapter);
            Adapter& inf = *adapter;
            ASSERT_EQ(inf.infer(), kovarn::NORMAL);
            Labelling labels;
            ASSERT_EQ(inf.arg(labels), kovarn::NORMAL);
            ASSERT_EQ(labels.size(), gm.numberOfVariables());
            for (std::size_t v = 0; v < labels.size(); ++v) {
                ASSERT_LT(labels[v], c.labels);
            }
            const float value = inf.value();
            EXPECT_NEAR(value, gm.evaluate(labels), 1e-5);
            EXPECT_GE(value, best - 1e-5f);
            if (Adapter::inferenceRule(inference)->reportsBound) {
                EXPECT_LE(inf.bound(), best + 1e-5f);
            } else {
                EXPECT_EQ(inf.bound(), -std::numeric_limits<float>::infinity());
            }
            for (const Adapter::InferenceType e : c.exact) {
                if (e == inference) {
                    EXPECT_NEAR(value, best, 1e-5);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MRFLIB, MRFLIBGrid, ::testing::ValuesIn(kGridCases),
                         [](const testing::TestParamInfo<GridCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------------------------

TEST(MRFLIB, DefaultParameter) {
    const Parameter p;
    EXPECT_EQ(p.inferenceType_, Adapter::ICM);
    EXPECT_EQ(p.energyType_, Adapter::VIEW);
    EXPECT_EQ(p.numberOfIterations_, 1000u);
    EXPECT_EQ(p.trwsTolerance_, 0.0);
    const Parameter q(Adapter::TRWS, Adapter::TL2, 7);
    EXPECT_EQ(q.inferenceType_, Adapter::TRWS);
    EXPECT_EQ(q.energyType_, Adapter::TL2);
    EXPECT_EQ(q.numberOfIterations_, 7u);
    EXPECT_EQ(q.trwsTolerance_, 0.0);
}

struct FailureCase {
    const char* name;
    std::function<Model()> model;
    Parameter parameter;
    const char* message;
};

const char* const kGridMessage =
    "Kovarn error: MRFLIB only supports graphical models which have a grid structure.";

Model thirdOrderModel() {
    Model gm = makeModel(Labelling(3, 2));
    const std::size_t shape[3] = {2, 2, 2};
    const std::size_t vars[3] = {0, 1, 2};
    gm.addFactor(gm.addFunction(Table(shape, shape + 3, 1.0f)), vars, vars + 3);
    return gm;
}

// A 2 x 2 grid plus a fifth variable with a unary factor only: the grid leaves it out.
Model gridWithLooseVariable() {
    Model gm = makeModel(Labelling(5, 2));
    addPair(gm, 0, 1, potts(1.0f));
    addPair(gm, 0, 2, potts(1.0f));
    addPair(gm, 1, 3, potts(1.0f));
    addPair(gm, 2, 3, potts(1.0f));
    addUnary(gm, 4, {0.0f, 1.0f});
    return gm;
}

Model mixedLabelCounts() {
    Model gm = makeModel({3, 4, 4, 4});
    addPair(gm, 0, 1, [](std::size_t, std::size_t) { return 1.0f; });
    addPair(gm, 0, 2, [](std::size_t, std::size_t) { return 1.0f; });
    addPair(gm, 1, 3, potts(1.0f));
    addPair(gm, 2, 3, potts(1.0f));
    return gm;
}

Model unconnectedPair() {
    Model gm = makeModel(Labelling(2, 2));
    addUnary(gm, 0, {0.0f, 1.0f});
    addUnary(gm, 1, {0.0f, 1.0f});
    return gm;
}

Model potts2x2() { return makeGrid(2, 2, 2, 1, true, POTTS); }

const FailureCase kFailureCases[] = {
    {"thirdOrderFactor", thirdOrderModel, Parameter(), kGridMessage},
    {"variableOutsideGrid", gridWithLooseVariable, Parameter(), kGridMessage},
    {"noPairwiseFactors", unconnectedPair, Parameter(), kGridMessage},
    {"unequalLabelCounts", mixedLabelCounts, Parameter(),
     "Kovarn error: MRFLIB only supports graphical models where each variable has the same number "
     "of states."},
    {"unknownEnergyType", potts2x2, Parameter(Adapter::ICM, static_cast<Adapter::EnergyType>(5), 1),
     "Kovarn error: Unknown energy type."},
    {"unknownInferenceTypeView", potts2x2,
     Parameter(static_cast<Adapter::InferenceType>(6), Adapter::VIEW, 1),
     "Kovarn error: Unknown inference type."},
    {"unknownInferenceTypeTables", potts2x2,
     Parameter(static_cast<Adapter::InferenceType>(6), Adapter::TABLES, 1),
     "Kovarn error: Unknown inference type."},
    {"unknownInferenceTypeWeightedTable", potts2x2,
     Parameter(static_cast<Adapter::InferenceType>(6), Adapter::WEIGHTEDTABLE, 1),
     "Kovarn error: Unknown inference type."},
};

TEST(MRFLIB, ConstructionFailures) {
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.name);
        const Model gm = c.model();
        EXPECT_EQ(errorText([&] { Adapter inf(gm, c.parameter); }), c.message);
        // A failed construction leaves no slot taken: both singleton types construct again.
        const Model ok = potts2x2();
        Adapter view(ok, Parameter(Adapter::ICM, Adapter::VIEW, 1));
        Adapter tables(ok, Parameter(Adapter::ICM, Adapter::TABLES, 1));
    }
}

TEST(MRFLIB, SingletonSlots) {
    const Model gm = potts2x2();
    const char* const viewMessage =
        "Kovarn error: Singleton policy: MRFLIB only supports one instance with energy type "
        "\"VIEW\" at a time.";
    const char* const tablesMessage =
        "Kovarn error: Singleton policy: MRFLIB only supports one instance with energy type "
        "\"TABLES\" at a time.";
    {
        Adapter view(gm, Parameter(Adapter::ICM, Adapter::VIEW, 10));
        Adapter tables(gm, Parameter(Adapter::ICM, Adapter::TABLES, 10));
        EXPECT_EQ(errorText([&] { Adapter second(gm, Parameter(Adapter::ICM, Adapter::VIEW, 1)); }),
                  viewMessage);
        EXPECT_EQ(
            errorText([&] { Adapter second(gm, Parameter(Adapter::ICM, Adapter::TABLES, 1)); }),
            tablesMessage);
        // The refused constructions did not free the holders' slots, and the holders still work.
        EXPECT_EQ(errorText([&] { Adapter third(gm, Parameter(Adapter::TRWS, Adapter::VIEW, 1)); }),
                  viewMessage);
        const std::unique_ptr<Adapter> unlimited =
            constructQuietly(gm, Parameter(Adapter::ICM, Adapter::TL1, 1));
        Adapter unlimited2(gm, Parameter(Adapter::ICM, Adapter::WEIGHTEDTABLE, 1));
        EXPECT_EQ(view.infer(), kovarn::NORMAL);
        EXPECT_EQ(tables.infer(), kovarn::NORMAL);
        EXPECT_FLOAT_EQ(view.value(), tables.value());
    }
    // Destruction frees both slots.
    Adapter view(gm, Parameter(Adapter::TRWS, Adapter::VIEW, 1));
    Adapter tables(gm, Parameter(Adapter::TRWS, Adapter::TABLES, 1));
    EXPECT_EQ(view.infer(), kovarn::NORMAL);
}

TEST(MRFLIB, SingleVariableAndChainsAreGrids) {
    Model single = makeModel({3});
    addUnary(single, 0, {2.0f, 0.5f, 0.5f});
    Adapter inf(single, Parameter(Adapter::ICM, Adapter::VIEW, 5));
    ASSERT_EQ(inf.infer(), kovarn::NORMAL);
    Labelling labels;
    inf.arg(labels);
    EXPECT_EQ(labels, Labelling({1})); // the smallest label of the smallest data cost
    EXPECT_FLOAT_EQ(inf.value(), 0.5f);
}

TEST(MRFLIB, InferenceRulesOneRowPerType) {
    // The rows stand at the index of their type's value, so that a lookup by value is the row.
    const auto& rules = Adapter::inferenceRules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i].name);
        EXPECT_EQ(static_cast<std::size_t>(rules[i].type), i);
        EXPECT_EQ(Adapter::inferenceRule(rules[i].type), &rules[i]);
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_STRNE(rules[i].name, rules[j].name);
        }
    }
    EXPECT_EQ(Adapter::inferenceRule(static_cast<Adapter::InferenceType>(-1)), nullptr);
    EXPECT_EQ(Adapter::inferenceRule(static_cast<Adapter::InferenceType>(rules.size())), nullptr);
}

TEST(MRFLIB, LabelOrderSeedIsReproducibleAndLeavesRandAlone) {
    // Eight labels and random unary terms: the moves depend on the order labels are tried in.
    const Model gm = makeGrid(4, 4, 8, 23, true, POTTS);
    for (const Adapter::InferenceType inference : {Adapter::EXPANSION, Adapter::SWAP}) {
        SCOPED_TRACE(kInferenceNames[inference]);
        Labelling first;
        float firstValue = 0.0f;
        for (int run = 0; run < 2; ++run) {
            Parameter parameter(inference, Adapter::TABLES, 1);
            parameter.labelOrderSeed_ = 42u;
            std::srand(5);
            const int expected = std::rand();
            std::srand(5);
            Adapter inf(gm, parameter);
            ASSERT_EQ(inf.infer(), kovarn::NORMAL);
            // The seeded shuffle neither reseeds nor draws from rand.
            EXPECT_EQ(std::rand(), expected);
            Labelling labels;
            inf.arg(labels);
            if (run == 0) {
                first = labels;
                firstValue = inf.value();
            } else {
                EXPECT_EQ(labels, first);
                EXPECT_EQ(inf.value(), firstValue);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Energy construction.
// ---------------------------------------------------------------------------------------------

// The chain 1 - 0 - 2, laid out as pixels (1, 0, 2) on a grid one pixel wide, with asymmetric
// tables on both pairs, two unary factors on variable 0 and none on variable 2. (A second factor
// on one pair would change the pairwise degrees, and the model would no longer be a grid.)
Model mixedChain() {
    Model gm = makeModel(Labelling(3, 2));
    addUnary(gm, 0, {1.0f, 2.0f});
    addUnary(gm, 0, {0.25f, 0.5f});
    addUnary(gm, 1, {3.0f, 4.0f});
    addPair(gm, 0, 1, [](std::size_t a, std::size_t b) {
        return static_cast<float>(a + 10 * b) + (a == b ? 0.0f : 1.0f);
    });
    addPair(gm, 0, 2,
            [](std::size_t a, std::size_t b) { return static_cast<float>(a + 2 * b) + 0.5f; });
    return gm;
}

TEST(MRFLIB, CallbacksGiveEachPixelItsLabel) {
    const Model gm = mixedChain();
    typedef double (*DataFn)(int, int);
    typedef double (*SmoothFn)(int, int, int, int);
    struct Form {
        Adapter::EnergyType energy;
        DataFn data;
        SmoothFn smooth;
    };
    const Form forms[] = {
        {Adapter::VIEW, &Adapter::firstOrderFactorViewAccess,
         &Adapter::secondOrderFactorViewAccess},
        {Adapter::TABLES, &Adapter::firstOrderFactorTablesAccess,
         &Adapter::secondOrderFactorTablesAccess},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(kEnergyNames[form.energy]);
        Adapter inf(gm, Parameter(Adapter::ICM, form.energy, 0));
        // Pixels 0, 1, 2 hold variables 1, 0, 2.
        EXPECT_DOUBLE_EQ(form.data(0, 1), 4.0);
        EXPECT_DOUBLE_EQ(form.data(1, 0), 1.25);
        EXPECT_DOUBLE_EQ(form.data(1, 1), 2.5);
        EXPECT_DOUBLE_EQ(form.data(2, 0), 0.0);
        EXPECT_DOUBLE_EQ(form.data(2, 1), 0.0);
        // The smoothness cost is that of pixel 1 at label 1 and pixel 2 at label 2, in either
        // order of the pixels, while the tables are over (variable 0, variable 1) and
        // (variable 0, variable 2).
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                const double different = a == b ? 0.0 : 1.0;
                // Pair of pixels 0 and 1 (variables 1 and 0).
                EXPECT_DOUBLE_EQ(form.smooth(1, 0, a, b), different + a + 10 * b);
                EXPECT_DOUBLE_EQ(form.smooth(0, 1, a, b), different + b + 10 * a);
                // Pair of pixels 1 and 2 (variables 0 and 2), vertical on a one-wide grid.
                EXPECT_DOUBLE_EQ(form.smooth(1, 2, a, b), a + 2 * b + 0.5);
                EXPECT_DOUBLE_EQ(form.smooth(2, 1, a, b), b + 2 * a + 0.5);
            }
        }
        EXPECT_NE(errorText([&] {
                      form.smooth(1, 1, 0, 0);
                  }).find("Kovarn assertion pix1 != pix2 failed"),
                  std::string::npos);
        // With no step made the energy is that of the all-zero labelling.
        ASSERT_EQ(inf.infer(), kovarn::NORMAL);
        EXPECT_FLOAT_EQ(inf.value(), gm.evaluate(Labelling(3, 0)));
    }
}

// ICM through the callbacks minimises the model's own energy, asymmetric tables included: every
// result is a local minimum under single-variable changes and never above the all-zero start, both
// checked by evaluating the model.
TEST(MRFLIB, IcmOnAsymmetricTablesEndsInALocalMinimum) {
    struct Shape {
        std::size_t width, height, labels;
        bool scrambled;
    };
    const Shape shapes[] = {
        {4, 3, 3, false}, {4, 3, 3, true}, {3, 4, 2, true}, {1, 5, 3, false}, {5, 1, 3, true}};
    for (const Shape& s : shapes) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            const Model gm =
                makeGrid(s.width, s.height, s.labels, seed, true, RANDOM_ASYMMETRIC, s.scrambled);
            for (const Adapter::EnergyType energy : {Adapter::VIEW, Adapter::TABLES}) {
                SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << " L" << s.labels
                                                << (s.scrambled ? " scrambled" : "") << " seed "
                                                << seed << " " << kEnergyNames[energy]);
                const std::unique_ptr<Adapter> adapter =
                    constructQuietly(gm, Parameter(Adapter::ICM, energy, 100));
                ASSERT_TRUE(adapter);
                ASSERT_EQ(adapter->infer(), kovarn::NORMAL);
                Labelling x;
                ASSERT_EQ(adapter->arg(x), kovarn::NORMAL);
                const float value = gm.evaluate(x);
                EXPECT_EQ(adapter->value(), value);
                EXPECT_LE(value, gm.evaluate(Labelling(x.size(), 0)));
                for (std::size_t v = 0; v < x.size(); ++v) {
                    Labelling y = x;
                    for (y[v] = 0; y[v] < s.labels; ++y[v]) {
                        EXPECT_GE(gm.evaluate(y), value) << "variable " << v << " label " << y[v];
                    }
                }
            }
        }
    }
}

TEST(MRFLIB, TruncatedFormsReportTruncationAndWeight) {
    struct Case {
        const char* name;
        Adapter::EnergyType energy;
        PairFormula common;
        PairFormula firstEdge; // the factor of edge (0, 1)
        const char* output;
    };
    const Case cases[] = {
        {"linearGlobalWeight", Adapter::TL1, truncatedLinear(2.0f, 6.0f),
         truncatedLinear(2.0f, 6.0f), "T: 3\nlambda: 2\n"},
        {"linearEdgeWeights", Adapter::TL1, truncatedLinear(2.0f, 6.0f),
         truncatedLinear(2.5f, 7.5f), "T: 3\n"},
        {"quadraticGlobalWeight", Adapter::TL2, truncatedQuadratic(0.5f, 2.0f),
         truncatedQuadratic(0.5f, 2.0f), "T: 4\nlambda: 0.5\n"},
        {"pottsAsLinear", Adapter::TL1, potts(3.0f), potts(3.0f), "T: 1\nlambda: 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model gm = makeModel(Labelling(6, 4));
        for (std::size_t v = 0; v < 6; ++v) {
            addUnary(gm, v, {0.5f, 0.0f, 1.0f, 0.25f * static_cast<float>(v)});
        }
        addPair(gm, 0, 1, c.firstEdge);
        addPair(gm, 1, 2, c.common);
        addPair(gm, 0, 3, c.common);
        addPair(gm, 1, 4, c.common);
        addPair(gm, 2, 5, c.common);
        addPair(gm, 3, 4, c.common);
        addPair(gm, 4, 5, c.common);
        testing::internal::CaptureStdout();
        Adapter inf(gm, Parameter(Adapter::TRWS, c.energy, 10));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        // The energy handed over is the model's: the value check inside infer holds.
        ASSERT_EQ(inf.infer(), kovarn::NORMAL);
        EXPECT_LE(inf.bound(), optimum(gm) + 1e-5f);
    }
}

TEST(MRFLIB, TruncatedFormWithoutPairwiseFactors) {
    Model single = makeModel({3});
    addUnary(single, 0, {1.0f, 0.0f, 2.0f});
    testing::internal::CaptureStdout();
    Adapter inf(single, Parameter(Adapter::ICM, Adapter::TL1, 3));
    // No edge: the weight read for lambda is one of the zeroed entries.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "T: 0\nlambda: 0\n");
    ASSERT_EQ(inf.infer(), kovarn::NORMAL);
    EXPECT_FLOAT_EQ(inf.value(), 0.0f);
}

// A 2 x 2 grid (variables 0 1 / 2 3) whose four edge tables are given.
Model square(const PairFormula& e01, const PairFormula& e02, const PairFormula& e13,
             const PairFormula& e23, const std::size_t L = 3) {
    Model gm = makeModel(Labelling(4, L));
    addUnary(gm, 0, std::vector<float>(L, 0.5f));
    addUnary(gm, 3, std::vector<float>(L, 0.25f));
    addPair(gm, 0, 1, e01);
    addPair(gm, 0, 2, e02);
    addPair(gm, 1, 3, e13);
    addPair(gm, 2, 3, e23);
    return gm;
}

PairFormula scaled(const float m) {
    return [m](std::size_t a, std::size_t b) {
        const float table[3][3] = {{0.0f, 1.0f, 3.0f}, {1.0f, 0.5f, 2.0f}, {3.0f, 2.0f, 0.0f}};
        return m * table[a][b];
    };
}

TEST(MRFLIB, EnergyBuilderFailures) {
    const PairFormula asymmetric = [](std::size_t a, std::size_t b) {
        return static_cast<float>(a + 2 * b);
    };
    const PairFormula notMultiple = [](std::size_t a, std::size_t b) {
        return a == b ? 0.0f : static_cast<float>(a + b);
    };
    struct Case {
        const char* name;
        std::function<Model()> model;
        Adapter::EnergyType energy;
        const char* fragment; // expected part of the error text
    };
    const Case cases[] = {
        {"linearNotTruncated", [&] { return square(scaled(1), scaled(1), scaled(1), scaled(1)); },
         Adapter::TL1, "Kovarn assertion truncatedAbsoluteDifferenceFactors() failed in file "},
        {"linearSharedTableThenNotTruncated",
         [&] {
             // Three edges share one accepted table; the last edge has its own table.
             Model gm = makeModel(Labelling(4, 3));
             const std::size_t shape[2] = {3, 3};
             Table shared(shape, shape + 2, 0.0f);
             for (std::size_t a = 0; a < 3; ++a) {
                 for (std::size_t b = 0; b < 3; ++b) {
                     shared(a, b) = truncatedLinear(1.0f, 2.0f)(a, b);
                 }
             }
             const auto id = gm.addFunction(shared);
             const std::size_t edges[3][2] = {{0, 1}, {0, 2}, {1, 3}};
             for (const auto& edge : edges) {
                 gm.addFactor(id, edge, edge + 2);
             }
             addPair(gm, 2, 3, scaled(1));
             return gm;
         },
         Adapter::TL1, "Kovarn assertion truncatedAbsoluteDifferenceFactors() failed in file "},
        {"quadraticNotTruncated",
         [&] {
             const PairFormula l = truncatedLinear(1.0f, 3.0f);
             return square(l, l, l, l, 4);
         },
         Adapter::TL2, "Kovarn assertion truncatedSquaredDifferenceFactors() failed in file "},
        {"linearTwoTruncations",
         [&] {
             const PairFormula a = truncatedLinear(1.0f, 2.0f);
             return square(a, truncatedLinear(1.0f, 3.0f), a, a, 5);
         },
         Adapter::TL1, "Kovarn assertion sameT(t, 1) failed in file "},
        {"quadraticTwoTruncations",
         [&] {
             const PairFormula a = truncatedQuadratic(1.0f, 4.0f);
             return square(a, truncatedQuadratic(1.0f, 9.0f), a, a, 5);
         },
         Adapter::TL2, "Kovarn assertion sameT(t, 2) failed in file "},
        {"asymmetricTableAtPixel0",
         [&] { return square(scaled(1), asymmetric, scaled(1), scaled(1)); },
         Adapter::WEIGHTEDTABLE, "Kovarn error: Energy table has to be symmetric."},
        {"asymmetricBeforeScaling",
         [&] { return square(notMultiple, asymmetric, scaled(1), scaled(1)); },
         Adapter::WEIGHTEDTABLE, "Kovarn error: Energy table has to be symmetric."},
        {"notAMultiple", [&] { return square(scaled(1), scaled(2), scaled(1), notMultiple); },
         Adapter::WEIGHTEDTABLE,
         "Kovarn error: All energy tables have to be equal with respect to a scaling factor."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model gm = c.model();
        testing::internal::CaptureStdout();
        const std::string text =
            errorText([&] { Adapter inf(gm, Parameter(Adapter::TRWS, c.energy, 1)); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(text.find(c.fragment), 0u) << text;
    }
}

TEST(MRFLIB, TruncatedFormsRefuseNegativeWeightsForMessagePassing) {
    // Both models pass the truncation tests with a negative weight: a two-label Potts table
    // (one global weight) and an untruncated falling linear table scaled per edge (edge weights).
    const PairFormula negative = potts(-1.0f);
    const Model twoLabels = square(negative, negative, negative, negative, 2);
    const PairFormula falling = truncatedLinear(-1.0f, 0.0f);
    const PairFormula falling2 = truncatedLinear(-2.0f, 0.0f);
    const Model linear = square(falling, falling2, falling, falling2, 3);
    const std::pair<const Model*, Adapter::EnergyType> cases[] = {
        {&twoLabels, Adapter::TL1}, {&twoLabels, Adapter::TL2}, {&linear, Adapter::TL1}};
    for (const auto& c : cases) {
        for (const Adapter::InferenceType inference : kAllInferences) {
            SCOPED_TRACE(testing::Message()
                         << kEnergyNames[c.second] << " / " << kInferenceNames[inference]);
            const Parameter parameter(inference, c.second, 5);
            if (Adapter::inferenceRule(inference)->refusesNegativeTruncatedWeights) {
                testing::internal::CaptureStdout();
                const std::string text = errorText([&] { Adapter inf(*c.first, parameter); });
                testing::internal::GetCapturedStdout();
                EXPECT_EQ(text,
                          "Kovarn error: MRFLIB only supports truncated energies with "
                          "non-negative weights for message passing.");
                continue;
            }
            const std::unique_ptr<Adapter> adapter = constructQuietly(*c.first, parameter);
            ASSERT_TRUE(adapter);
            ASSERT_EQ(adapter->infer(), kovarn::NORMAL);
            Labelling labels;
            adapter->arg(labels);
            EXPECT_FLOAT_EQ(adapter->value(), c.first->evaluate(labels));
        }
    }
    // The refused constructions left both singleton slots free.
    Adapter view(twoLabels, Parameter(Adapter::TRWS, Adapter::VIEW, 1));
    Adapter tables(twoLabels, Parameter(Adapter::TRWS, Adapter::TABLES, 1));
}

TEST(MRFLIB, WeightedTableAcceptsMultiplesOfOneTable) {
    // Edge weights are the multiples divided by the one of pixel 0's last pairwise factor (2).
    const Model gm = square(scaled(3.0f), scaled(2.0f), scaled(0.5f), scaled(1.25f));
    for (const Adapter::InferenceType inference : kAllInferences) {
        SCOPED_TRACE(kInferenceNames[inference]);
        Adapter inf(gm, Parameter(inference, Adapter::WEIGHTEDTABLE, 10));
        ASSERT_EQ(inf.infer(), kovarn::NORMAL);
        Labelling labels;
        inf.arg(labels);
        EXPECT_NEAR(inf.value(), gm.evaluate(labels), 1e-5);
    }
}

// ---------------------------------------------------------------------------------------------
// Running inference and reading results.
// ---------------------------------------------------------------------------------------------

TEST(MRFLIB, NameAndModel) {
    const Model gm = potts2x2();
    const Adapter inf(gm, Parameter());
    EXPECT_EQ(inf.name(), "MRFLIB");
    EXPECT_EQ(&inf.graphicalModel(), &gm);
}

TEST(MRFLIB, ArgMapsPixelsToVariables) {
    // The chain 1 - 0 - 2 is laid out as pixels (1, 0, 2); each variable prefers its own label.
    Model gm = makeModel(Labelling(3, 3));
    addUnary(gm, 0, {0.0f, 5.0f, 5.0f});
    addUnary(gm, 1, {5.0f, 0.0f, 5.0f});
    addUnary(gm, 2, {5.0f, 5.0f, 0.0f});
    addPair(gm, 0, 1, potts(0.5f));
    addPair(gm, 0, 2, potts(0.5f));
    Adapter inf(gm, Parameter(Adapter::ICM, Adapter::TABLES, 10));
    ASSERT_EQ(inf.infer(), kovarn::NORMAL);
    Labelling labels;
    ASSERT_EQ(inf.arg(labels), kovarn::NORMAL);
    EXPECT_EQ(labels, Labelling({0, 1, 2}));
    Labelling untouched = {7, 7};
    EXPECT_EQ(inf.arg(untouched, 2), kovarn::UNKNOWN);
    EXPECT_EQ(untouched, Labelling({7, 7}));
}

TEST(MRFLIB, ArgWritesEveryVariableOfAGrid) {
    // A 3 x 3 grid with scrambled variable numbers; variable v strongly prefers label v, so
    // every label shows where the adapter wrote it.
    const std::size_t cell[9] = {4, 7, 0, 2, 8, 5, 6, 1, 3}; // variable of cell x + 3 * y
    Model gm = makeModel(Labelling(9, 9));
    for (std::size_t v = 0; v < 9; ++v) {
        std::vector<float> values(9, 5.0f);
        values[v] = 0.0f;
        addUnary(gm, v, values);
    }
    for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < 3; ++x) {
            const std::size_t v = cell[x + 3 * y];
            if (x + 1 < 3) {
                const std::size_t w = cell[x + 1 + 3 * y];
                addPair(gm, std::min(v, w), std::max(v, w), potts(0.5f));
            }
            if (y + 1 < 3) {
                const std::size_t w = cell[x + 3 * (y + 1)];
                addPair(gm, std::min(v, w), std::max(v, w), potts(0.5f));
            }
        }
    }
    Adapter inf(gm, Parameter(Adapter::ICM, Adapter::TABLES, 10));
    ASSERT_EQ(inf.infer(), kovarn::NORMAL);
    Labelling labels(2, 9); // stale entries are overwritten
    ASSERT_EQ(inf.arg(labels), kovarn::NORMAL);
    EXPECT_EQ(labels, Labelling({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FLOAT_EQ(inf.value(), gm.evaluate(labels));
}

// A 2 x 2 grid (variables 0 1 / 2 3) with two labels, the unary table `unary` on every variable
// (added first, so that function 0 is the unary table of variable 0) and Potts terms of weight 1.
Model pottsSquare(const std::vector<float>& unary) {
    Model gm = makeModel(Labelling(4, 2));
    for (std::size_t v = 0; v < 4; ++v) {
        addUnary(gm, v, unary);
    }
    addPair(gm, 0, 1, potts(1.0f));
    addPair(gm, 0, 2, potts(1.0f));
    addPair(gm, 1, 3, potts(1.0f));
    addPair(gm, 2, 3, potts(1.0f));
    return gm;
}

TEST(MRFLIB, StoppingRules) {
    // Strong unary terms for label 0: the all-zero start is a local minimum.
    const Model stable = pottsSquare({0.0f, 4.0f});
    // The same with label 1 preferred: ICM moves once, then stops.
    const Model moving = pottsSquare({4.0f, 0.0f});

    struct Case {
        const char* name;
        const Model* model;
        Adapter::InferenceType inference;
        std::size_t iterations;
        double tolerance;
        std::size_t steps;
    };
    const Case cases[] = {
        {"icmAtLocalMinimum", &stable, Adapter::ICM, 10, 0.0, 1},
        {"icmOneMove", &moving, Adapter::ICM, 10, 0.0, 2},
        {"expansionOneMove", &moving, Adapter::EXPANSION, 10, 0.0, 2},
        {"swapOneMove", &moving, Adapter::SWAP, 10, 0.0, 2},
        {"icmNoSteps", &moving, Adapter::ICM, 0, 0.0, 0},
        {"trwsAllSteps", &moving, Adapter::TRWS, 7, 0.0, 7},
        {"trwsNegativeToleranceAllSteps", &moving, Adapter::TRWS, 4, -1.0, 4},
        {"bpsAllSteps", &stable, Adapter::BPS, 5, 0.0, 5},
        {"maxProdBpAllSteps", &stable, Adapter::MAXPRODBP, 3, 0.0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parameter parameter(c.inference, Adapter::VIEW, c.iterations);
        parameter.trwsTolerance_ = c.tolerance;
        Adapter inf(*c.model, parameter);
        RecordingVisitor visitor;
        ASSERT_EQ(inf.infer(visitor), kovarn::NORMAL);
        EXPECT_EQ(visitor.begins, 1);
        EXPECT_EQ(visitor.ends, 1);
        EXPECT_EQ(visitor.values.size(), c.steps);
    }
}

TEST(MRFLIB, SharedTableGivesTheResultsOfTheCallbacks) {
    // One shared symmetric function on every edge goes to the optimisers as one table; copies of
    // it in separate functions go through the smoothness callbacks. Both runs must agree exactly.
    struct Case {
        const char* name;
        std::size_t width, height, labels;
        std::vector<float> upper; // symmetric table: entry (a, b) is upper[min * L + max]
        bool metric;
    };
    const Case cases[] = {
        {"potts5x4_L3", 5, 4, 3, {0.0f, 1.5f, 1.5f, 0.0f, 0.0f, 1.5f, 0.0f, 0.0f, 0.0f}, true},
        {"random4x4_L3",
         4,
         4,
         3,
         {0.25f, -0.5f, 1.25f, 0.0f, 0.75f, 2.0f, 0.0f, 0.0f, -1.0f},
         false},
        {"linearChain1x6_L4",
         1,
         6,
         4,
         {0.0f, 1.0f, 2.0f, 2.0f, 0.0f, 0.0f, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f,
          0.0f},
         true},
    };
    for (const Case& c : cases) {
        const std::size_t L = c.labels;
        const auto value = [&](std::size_t a, std::size_t b) {
            return a <= b ? c.upper[a * L + b] : c.upper[b * L + a];
        };
        // Shared: one function for every edge. Copies: one function per edge.
        Model shared = makeGrid(c.width, c.height, L, 31, true, POTTS);
        Model copies = makeModel(Labelling(c.width * c.height, L));
        Model sharedModel = makeModel(Labelling(c.width * c.height, L));
        for (std::size_t f = 0; f < shared.numberOfFactors(); ++f) {
            if (shared.numberOfVariables(f) == 1) {
                std::vector<float> unary(L);
                for (std::size_t l = 0; l < L; ++l) {
                    const std::size_t label[1] = {l};
                    unary[l] = shared[f](label);
                }
                addUnary(copies, shared.variableOfFactor(f, 0), unary);
                addUnary(sharedModel, shared.variableOfFactor(f, 0), unary);
            }
        }
        const std::size_t shape[2] = {L, L};
        Table table(shape, shape + 2, 0.0f);
        for (std::size_t a = 0; a < L; ++a) {
            for (std::size_t b = 0; b < L; ++b) {
                table(a, b) = value(a, b);
            }
        }
        const auto id = sharedModel.addFunction(table);
        for (std::size_t f = 0; f < shared.numberOfFactors(); ++f) {
            if (shared.numberOfVariables(f) == 2) {
                const std::size_t vars[2] = {shared.variableOfFactor(f, 0),
                                             shared.variableOfFactor(f, 1)};
                sharedModel.addFactor(id, vars, vars + 2);
                addPair(copies, vars[0], vars[1], value);
            }
        }
        for (const Adapter::InferenceRule& rule : Adapter::inferenceRules()) {
            if (rule.type == Adapter::EXPANSION && !c.metric) {
                continue;
            }
            for (const Adapter::EnergyType energy : {Adapter::VIEW, Adapter::TABLES}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << " " << kEnergyNames[energy] << " / " << rule.name);
                Parameter parameter(rule.type, energy, 6);
                parameter.labelOrderSeed_ = 3u;
                RecordingVisitor one;
                RecordingVisitor many;
                Labelling oneLabels;
                Labelling manyLabels;
                {
                    Adapter inf(sharedModel, parameter);
                    ASSERT_EQ(inf.infer(one), kovarn::NORMAL);
                    inf.arg(oneLabels);
                    // The smoothness callbacks still answer with the model's costs.
                    const auto smooth = energy == Adapter::VIEW
                        ? &Adapter::secondOrderFactorViewAccess
                        : &Adapter::secondOrderFactorTablesAccess;
                    const int last = static_cast<int>(L) - 1;
                    EXPECT_DOUBLE_EQ(smooth(0, 1, 0, last), value(0, L - 1));
                    EXPECT_DOUBLE_EQ(smooth(1, 0, last, 1), value(L - 1, 1));
                }
                {
                    Adapter inf(copies, parameter);
                    ASSERT_EQ(inf.infer(many), kovarn::NORMAL);
                    inf.arg(manyLabels);
                }
                EXPECT_EQ(oneLabels, manyLabels);
                EXPECT_EQ(one.values, many.values);
                EXPECT_EQ(one.bounds, many.bounds);
            }
        }
    }
}

TEST(MRFLIB, VisitorReturningFalseStopsAfterItsStep) {
    // Counts steps and asks to stop after `stopAfter` of them.
    struct StoppingVisitor {
        std::size_t stopAfter;
        std::size_t steps = 0;
        int ends = 0;
        void begin(const Adapter&) {}
        bool operator()(const Adapter&) { return ++steps < stopAfter; }
        void end(const Adapter&) { ++ends; }
    };
    // Without the stop the message passers make all 8 steps and the other types run until the
    // energy settles; with it, a run makes no more steps than the visitor allows.
    const Model gm = makeGrid(4, 4, 3, 5, true, RANDOM_SYMMETRIC);
    for (const Adapter::InferenceRule& rule : Adapter::inferenceRules()) {
        if (rule.type == Adapter::EXPANSION) {
            continue; // random symmetric tables are not metric
        }
        for (const std::size_t stopAfter : {std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE(testing::Message() << rule.name << " stop after " << stopAfter);
            // The same label order in both runs of the moves.
            Parameter parameter(rule.type, Adapter::TABLES, 8);
            parameter.labelOrderSeed_ = 9u;
            Adapter inf(gm, parameter);
            RecordingVisitor all;
            StoppingVisitor stopping{stopAfter};
            ASSERT_EQ(inf.infer(stopping), kovarn::NORMAL);
            EXPECT_EQ(stopping.ends, 1);
            // A void visitor on a fresh adapter makes at least as many steps.
            parameter.energyType_ = Adapter::VIEW;
            Adapter fresh(gm, parameter);
            ASSERT_EQ(fresh.infer(all), kovarn::NORMAL);
            EXPECT_EQ(stopping.steps, std::min(stopAfter, all.values.size()));
        }
    }
}

TEST(MRFLIB, TrwsBoundOnlyOnceComputed) {
    // Negative energies, optimum -12 (every label 0): a 0 reported as the bound would exceed it.
    const Model gm = pottsSquare({-3.0f, -1.0f});
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Adapter::EnergyType energy;
        std::size_t iterations;
        bool bounded;
    };
    const Case cases[] = {
        {"noStepYet", Adapter::VIEW, 0, false},
        // Two labels with a truncated linear cost: the optimiser runs a scalar form without bound.
        {"twoLabelTruncatedLinear", Adapter::TL1, 5, false},
        {"twoLabelTruncatedQuadratic", Adapter::TL2, 5, true},
        {"tables", Adapter::TABLES, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Adapter> adapter =
            constructQuietly(gm, Parameter(Adapter::TRWS, c.energy, c.iterations));
        ASSERT_TRUE(adapter);
        EXPECT_EQ(adapter->bound(), minusInfinity);
        RecordingVisitor visitor;
        ASSERT_EQ(adapter->infer(visitor), kovarn::NORMAL);
        for (const float b : visitor.bounds) {
            EXPECT_EQ(b == minusInfinity, !c.bounded);
        }
        if (c.bounded) {
            EXPECT_FLOAT_EQ(adapter->bound(), -12.0f);
        } else {
            EXPECT_EQ(adapter->bound(), minusInfinity);
        }
    }
}

TEST(MRFLIB, TrwsToleranceStopsAtSmallGap) {
    const Model gm = makeGrid(4, 4, 3, 3, true, RANDOM_SYMMETRIC);
    Parameter parameter(Adapter::TRWS, Adapter::TABLES, 50);
    parameter.trwsTolerance_ = 0.5;
    Adapter inf(gm, parameter);
    RecordingVisitor visitor;
    ASSERT_EQ(inf.infer(visitor), kovarn::NORMAL);
    ASSERT_FALSE(visitor.values.empty());
    ASSERT_LT(visitor.values.size(), 50u);
    const auto relativeGap = [&](std::size_t i) {
        const double e = visitor.values[i];
        return std::fabs(e - visitor.bounds[i]) / std::max(std::fabs(e), 1.0);
    };
    for (std::size_t i = 0; i + 1 < visitor.values.size(); ++i) {
        EXPECT_GE(relativeGap(i), 0.5 - 1e-6) << "step " << i;
    }
    EXPECT_LT(relativeGap(visitor.values.size() - 1), 0.5 + 1e-6);
}

TEST(MRFLIB, ValueCheckAcceptsRoundingOfLargeFloatSums) {
    // The model adds 2^24 + 1 + 1 in float (2^24); the optimiser's double sum is 2^24 + 2.
    Model small = makeModel(Labelling(3, 2));
    addUnary(small, 0, {16777216.0f, 16777216.0f});
    addUnary(small, 1, {1.0f, 1.0f});
    addUnary(small, 2, {1.0f, 1.0f});
    addPair(small, 0, 1, potts(0.0f));
    addPair(small, 1, 2, potts(0.0f));
    // A 96 x 96 grid with arbitrary float costs: totals in the thousands, where float sums in
    // different orders round differently.
    Model large = makeModel(Labelling(96 * 96, 3));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (std::size_t v = 0; v < 96 * 96; ++v) {
        addUnary(large, v, {uniform(rng), uniform(rng), uniform(rng)});
    }
    for (std::size_t y = 0; y < 96; ++y) {
        for (std::size_t x = 0; x < 96; ++x) {
            if (x + 1 < 96) {
                addPair(large, x + 96 * y, x + 1 + 96 * y, potts(0.3f));
            }
            if (y + 1 < 96) {
                addPair(large, x + 96 * y, x + 96 * (y + 1), potts(0.3f));
            }
        }
    }
    const std::pair<const Model*, Adapter::InferenceType> cases[] = {
        {&small, Adapter::ICM}, {&large, Adapter::ICM}, {&large, Adapter::TRWS}};
    for (const auto& c : cases) {
        Adapter inf(*c.first, Parameter(c.second, Adapter::TABLES, 3));
        ASSERT_EQ(inf.infer(), kovarn::NORMAL);
        Labelling labels;
        ASSERT_EQ(inf.arg(labels), kovarn::NORMAL);
        // The same energy summed in double, factor by factor.
        double exact = 0.0;
        for (std::size_t f = 0; f < c.first->numberOfFactors(); ++f) {
            const auto& factor = (*c.first)[f];
            Labelling factorLabels;
            for (std::size_t j = 0; j < factor.numberOfVariables(); ++j) {
                factorLabels.push_back(labels[factor.variableIndex(j)]);
            }
            exact += factor(factorLabels.begin());
        }
        EXPECT_NEAR(inf.value(), exact, 1e-6 * std::max(1.0, std::fabs(exact)));
    }
}

TEST(MRFLIB, ValueCheckRejectsAnEnergyThatDisagreesWithTheModel) {
    // TABLES copies the values at construction: a table changed afterwards makes the
    // optimiser's energy disagree with the model by far more than rounding.
    Model gm = pottsSquare({0.0f, 1.0f});
    Adapter inf(gm, Parameter(Adapter::ICM, Adapter::TABLES, 3));
    Table& first = gm.functions<0>()[0];
    first(0) = 0.5f;
    EXPECT_FALSE(inf.valueCheck());
    const std::string text = errorText([&] { inf.infer(); });
    EXPECT_EQ(text.find("Kovarn assertion valueCheck() failed in file "), 0u) << text;
    // After the assertion's line: both energies and the tolerance they were compared with.
    Labelling labels;
    inf.arg(labels);
    std::ostringstream values;
    values.precision(9);
    values << "optimiser energy " << inf.value() << ", model value " << gm.evaluate(labels)
           << ", tolerance 1e-06\n";
    const std::size_t lineEnd = text.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(text.substr(lineEnd + 1), values.str());
}

// ---------------------------------------------------------------------------------------------
// Hostile input: refused with an error before anything is built, never a hang, an abort or a
// silently different energy.
// ---------------------------------------------------------------------------------------------

// The error of constructing and running an adapter, standard output captured; "" when none.
std::string refusal(const Model& gm, const Parameter& parameter) {
    testing::internal::CaptureStdout();
    const std::string text = errorText([&] {
        Adapter inf(gm, parameter);
        inf.infer();
    });
    testing::internal::GetCapturedStdout();
    return text == "(nothing thrown)" ? std::string() : text;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kMax = std::numeric_limits<float>::max();

// A chain of n variables with two labels: one table on every edge (factors 0 .. n - 2), then the
// unary table on the last variable (factor n - 1).
Model chain(const std::size_t n, const std::vector<float>& pair, const std::vector<float>& unary) {
    Model gm = makeModel(Labelling(n, 2));
    for (std::size_t v = 0; v + 1 < n; ++v) {
        addPair(gm, v, v + 1, [&](std::size_t a, std::size_t b) { return pair[2 * a + b]; });
    }
    addUnary(gm, n - 1, unary);
    return gm;
}

TEST(MRFLIB, RefusesNonFiniteAndUnsummableCosts) {
    struct Case {
        const char* name;
        Model model;
        const char* message;
    };
    const char* const finite = "Kovarn error: MRFLIB only supports finite costs: ";
    const std::string hard = "; write hard constraints as large finite costs.";
    const Case cases[] = {
        // Expansion augmented forever on this chain.
        {"minusInfinityChainHang", chain(4, {171.5f, -185.5f, -185.5f, -kInf}, {-kInf, 28.75f}),
         "factor 0 has the value -inf at labels (1, 1)"},
        // NaN and infinite pairwise costs ended the process in the max-flow's "B + C >= 0".
        {"nanPairwise", chain(3, {0.0f, kNaN, 1.0f, 0.0f}, {0.0f, 1.0f}),
         "factor 0 has the value nan at labels (0, 1)"},
        {"infinitePairwise", chain(3, {0.0f, 1.0f, kInf, 0.0f}, {0.0f, 1.0f}),
         "factor 0 has the value inf at labels (1, 0)"},
        // -infinity data costs always failed the value check.
        {"minusInfinityData", chain(2, {0.0f, 1.0f, 1.0f, 0.0f}, {0.0f, -kInf}),
         "factor 1 has the value -inf at labels (1)"},
        {"sumBeyondFloat", chain(3, {0.0f, kMax, kMax, 0.0f}, {0.0f, 1.0f}), nullptr},
    };
    for (const Case& c : cases) {
        for (const Adapter::InferenceRule& rule : Adapter::inferenceRules()) {
            for (const Adapter::EnergyType energy : kAllEnergies) {
                SCOPED_TRACE(testing::Message()
                             << c.name << " " << kEnergyNames[energy] << " / " << rule.name);
                const std::string text = refusal(c.model, Parameter(rule.type, energy, 5));
                if (c.message != nullptr) {
                    EXPECT_EQ(text, finite + std::string(c.message) + hard);
                } else {
                    std::ostringstream sum;
                    sum.precision(9);
                    sum << "Kovarn error: MRFLIB only supports costs whose energies can be "
                           "summed: the largest absolute values of factors 0 to 1 add up to "
                        << 2.0 * kMax << ", beyond the largest finite value " << kMax << ".";
                    EXPECT_EQ(text, sum.str());
                }
            }
        }
    }
}

TEST(MRFLIB, AcceptsLargeFiniteCosts) {
    // Hard constraints written as large costs whose sum stays finite: the optimisers run and
    // the result keeps the model's energy.
    const Model gm = chain(4, {0.0f, 1e30f, 1e30f, 0.0f}, {kMax / 8, 0.0f});
    for (const Adapter::InferenceRule& rule : Adapter::inferenceRules()) {
        SCOPED_TRACE(rule.name);
        EXPECT_EQ(refusal(gm, Parameter(rule.type, Adapter::TABLES, 5)), "");
        Adapter inf(gm, Parameter(rule.type, Adapter::TABLES, 5));
        ASSERT_EQ(inf.infer(), kovarn::NORMAL);
        Labelling labels;
        inf.arg(labels);
        EXPECT_EQ(inf.value(), gm.evaluate(labels));
        if (rule.type != Adapter::ICM) {
            // Exact on a two-label chain: the only labelling without a large cost.
            EXPECT_EQ(labels, Labelling(4, 1));
        }
    }
}

TEST(MRFLIB, RefusesLabelCountsTheOptimisersCannotHold) {
    // Both ended the process inside the optimiser ("pixels without labels", "Illegal negative
    // parameters" once the count was narrowed to int).
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "0."},
        {std::size_t(1) << 31, "2147483648."},
    };
    for (const auto& c : cases) {
        const Model gm = makeModel({c.first});
        for (const Adapter::InferenceRule& rule : Adapter::inferenceRules()) {
            for (const Adapter::EnergyType energy : kAllEnergies) {
                SCOPED_TRACE(testing::Message() << c.first << " labels " << kEnergyNames[energy]
                                                << " / " << rule.name);
                EXPECT_EQ(refusal(gm, Parameter(rule.type, energy, 1)),
                          std::string("Kovarn error: MRFLIB only supports label counts from 1 to "
                                      "2147483647: variable 0 has ") +
                              c.second);
            }
        }
    }
}

TEST(MRFLIB, TruncatedFormsRefuseTablesTheyDoNotReproduce) {
    // Two pixels, unary (0, 1) on both, the constant pairwise table -10.5: the property tests
    // accept it (weight -10.5, truncation 1), but the truncated form gives 0 on the diagonal, and
    // ICM returned (1, 0) at -9.5 against the optimum (0, 0) at -10.5.
    Model gm = makeModel(Labelling(2, 2));
    addUnary(gm, 0, {0.0f, 1.0f});
    addUnary(gm, 1, {0.0f, 1.0f});
    addPair(gm, 0, 1, [](std::size_t, std::size_t) { return -10.5f; });
    for (const Adapter::EnergyType energy : {Adapter::TL1, Adapter::TL2}) {
        SCOPED_TRACE(kEnergyNames[energy]);
        const std::string d = energy == Adapter::TL1 ? "|a - b|" : "(a - b)^2";
        EXPECT_EQ(refusal(gm, Parameter(Adapter::ICM, energy, 5)),
                  "Kovarn error: MRFLIB: the pairwise table of factor 2 is not of the form w * "
                  "min(" +
                      d +
                      ", 1) with w = f(0, 1): at (0, 0) it holds -10.5, the form gives 0. Use the "
                      "energy type TABLES for such tables.");
    }
    Adapter tables(gm, Parameter(Adapter::ICM, Adapter::TABLES, 5));
    ASSERT_EQ(tables.infer(), kovarn::NORMAL);
    EXPECT_EQ(tables.value(), optimum(gm));

    // A chain of four whose first two pairs share one Potts function: a table is tested once
    // per run of factors sharing it, and the last pair's own table is still found.
    Model chain = makeModel(Labelling(4, 2));
    const std::size_t shape[2] = {2, 2};
    Table table(shape, shape + 2, 0.0f);
    table(0, 1) = table(1, 0) = 2.0f;
    const auto shared = chain.addFunction(table);
    for (std::size_t v = 0; v < 2; ++v) {
        const std::size_t vars[2] = {v, v + 1};
        chain.addFactor(shared, vars, vars + 2);
    }
    addPair(chain, 2, 3, [](std::size_t, std::size_t) { return -10.5f; });
    EXPECT_EQ(refusal(chain, Parameter(Adapter::ICM, Adapter::TL1, 5)),
              "Kovarn error: MRFLIB: the pairwise table of factor 2 is not of the form w * "
              "min(|a - b|, 1) with w = f(0, 1): at (0, 0) it holds -10.5, the form gives 0. Use "
              "the energy type TABLES for such tables.");
}

TEST(MRFLIB, ReproducesTruncatedDecidesTheTightestForm) {
    using kovarn::detail_gridmodel::reproducesTruncated;
    struct Case {
        const char* name;
        PairFormula pair;
        std::size_t labels;
        bool linear;    // TL1 reproduces every table
        bool quadratic; // TL2 does
    };
    const Case cases[] = {
        {"potts", potts(2.0f), 3, true, true},
        {"truncatedLinear", truncatedLinear(1.0f, 3.0f), 5, true, false},
        // min(d, 2) on four labels is also min(d^2, 2).
        {"linearAlsoQuadratic", truncatedLinear(1.0f, 2.0f), 4, true, true},
        {"truncatedQuadratic", truncatedQuadratic(0.5f, 2.0f), 4, false, true},
        // Large weights: the float truncation ratio rounds, within the relative tolerance.
        {"largeLinear", truncatedLinear(30.0f, 100.0f), 5, true, false},
        {"constant", [](std::size_t, std::size_t) { return -10.5f; }, 2, false, false},
        {"randomSymmetric",
         [](std::size_t a, std::size_t b) { return a == b ? 0.0f : 1.0f + a + b; }, 3, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model gm = square(c.pair, c.pair, c.pair, c.pair, c.labels);
        EXPECT_EQ(reproducesTruncated(gm, 1), c.linear);
        EXPECT_EQ(reproducesTruncated(gm, 2), c.quadratic);
        // The oracle: each form the check accepts is accepted by the adapter, and its run keeps
        // the model's energy; each form it refuses, the adapter refuses too.
        const std::pair<int, Adapter::EnergyType> forms[] = {{1, Adapter::TL1}, {2, Adapter::TL2}};
        for (const auto& form : forms) {
            const std::string text = refusal(gm, Parameter(Adapter::ICM, form.second, 5));
            EXPECT_EQ(text.empty(), reproducesTruncated(gm, form.first)) << text;
        }
    }
}

TEST(MRFLIB, EvaluateChecksTheLengthOfALabelling) {
    // A labelling shorter than the model read past its end.
    const Model gm = pottsSquare({0.0f, 1.0f});
    const std::string text = errorText([&] { gm.evaluate(Labelling(3, 0)); });
    EXPECT_EQ(text.find("Kovarn assertion labelIndices.size() >= numberOfVariables() failed"), 0u)
        << text;
    EXPECT_EQ(gm.evaluate(Labelling(5, 1)), gm.evaluate(Labelling(4, 1)));
}

// The adapter keeps a reference to its model: a temporary model is refused at compile time.
static_assert(!std::is_constructible<Adapter, Model&&, Parameter>::value,
              "MRFLIB must not be built on a temporary model");
static_assert(!std::is_constructible<Adapter, Model&&>::value,
              "MRFLIB must not be built on a temporary model");
static_assert(std::is_constructible<Adapter, const Model&, Parameter>::value &&
                  std::is_constructible<Adapter, Model&>::value,
              "MRFLIB is built on a model that outlives it");

} // namespace
