// What every MRF optimiser shares, checked once over all of them: each step reports the energy
// of its labelling, the labelling accessors and clearAnswer, the lower bound never above the
// exact minimum, and, where an optimiser promises it, steps that never raise the energy, a
// restart on clearAnswer and single steps that compose; then what the two sequential message
// passers share. Particulars stay in each optimiser's own test file.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "allocation_hook.h"
#include "death_testing.h"
#include "grid_energy_testing.h"
#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/GCoptimization.h"
#include "kovarn/mrf/ICM.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"
#include "optimiser_testing.h"

namespace {

using namespace mrfLib;
using namespace mrf_test;

// Which optimisers promise what, beyond the shared interface: one list per promise.
using Optimisers = ::testing::Types<ICM, TRWS, BPS, MaxProdBP, Expansion, Swap>;
// No step raises the energy (for the costs DescentCosts names).
using Descending = ::testing::Types<ICM, Expansion, Swap>;
// After clearAnswer() the optimiser behaves as a fresh one (MaxProdBP keeps its messages).
using Restarting = ::testing::Types<ICM, TRWS, BPS, Expansion, Swap>;
// k calls of optimize(1) equal one optimize(k) (a graph-cut run stops when the energy stalls).
using Composing = ::testing::Types<ICM, TRWS, BPS, MaxProdBP>;

// Whether lowerBound() is a lower bound of the energy; the others return 0.
template <class Optimiser>
constexpr bool kHasBound = std::is_same_v<Optimiser, TRWS>;

// The costs on which a descending optimiser never raises the energy. ICM: any costs (a step is a
// sweep of exact single-pixel minimisations). Expansion and swap: metric costs (every move is then
// an exact minimum cut).
enum class DescentCosts { Any, Metric };
template <class Optimiser>
constexpr DescentCosts kDescentCosts =
    std::is_same_v<Optimiser, ICM> ? DescentCosts::Any : DescentCosts::Metric;

// Makes a run reproducible: the graph-cut optimisers shuffle their label order from the clock
// unless it is fixed.
template <class Optimiser>
void fixOrder(Optimiser& opt) {
  if constexpr (std::is_base_of_v<GCoptimization, Optimiser>) {
    bool random = false;
    opt.setParameters(1, &random);
  }
}

// Energies in every form the optimisers accept, each on 3 x 3 and 2 x 4 grids with its seeds.
struct Form {
  Smooth kind;
  int labels;
  bool weights;
  bool dataCallback;
  bool untabulated;  // the smoothness callback cannot be tabulated
  bool metric;       // tables made metric (makeMetric); truncated linear costs are metric
  unsigned firstSeed, lastSeed;
  const char* name;
};

const Form kForms[] = {
    {Smooth::L1, 3, false, false, false, true, 1, 3, "L1"},
    {Smooth::L1, 3, true, true, false, true, 1, 3, "L1_weighted_data_callback"},
    {Smooth::L1, 2, true, false, false, true, 1, 3, "L1_two_labels_weighted"},
    {Smooth::L1, 2, true, true, false, true, 1, 3, "L1_two_labels_weighted_data_callback"},
    {Smooth::L2, 3, false, false, false, false, 1, 3, "L2"},
    {Smooth::L2, 3, true, false, false, false, 1, 3, "L2_weighted"},
    {Smooth::L2, 4, true, false, false, false, 12, 12, "L2_four_labels_weighted"},
    {Smooth::TABLE, 3, true, false, false, false, 1, 3, "TABLE"},
    {Smooth::TABLE, 3, true, true, false, true, 1, 3, "TABLE_metric_data_callback"},
    {Smooth::CALLBACK, 3, false, false, false, false, 1, 3, "CALLBACK"},
    {Smooth::CALLBACK, 3, false, true, true, false, 1, 3, "CALLBACK_untabulated_data_callback"},
    {Smooth::CALLBACK, 3, false, false, false, true, 1, 3, "CALLBACK_metric"},
};

const std::pair<int, int> kSizes[] = {{3, 3}, {2, 4}};

Problem problemOf(const Form& f, int width, int height, unsigned seed) {
  Problem pb = randomProblem(width, height, f.labels, f.kind, seed, f.weights);
  if (f.metric) makeMetric(pb, seed + 1000);
  return pb;
}

std::string traceOf(const Form& f, int width, int height, unsigned seed) {
  return std::string(f.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
      " seed " + std::to_string(seed);
}

// An initialised, cleared optimiser on energy, in the form f names, made reproducible.
template <class Optimiser>
std::unique_ptr<Optimiser> makeFor(const Form& f, const Problem& pb, GridCosts& energy) {
  std::unique_ptr<Optimiser> opt;
  if (f.untabulated) {
    ::testing::internal::CaptureStderr();  // a warning some optimisers give; not checked here
    opt = make<Untabulated<Optimiser>>(pb, energy);
    ::testing::internal::GetCapturedStderr();
  } else {
    opt = make<Optimiser>(pb, energy);
  }
  fixOrder(*opt);
  return opt;
}

// Two-label truncated linear costs run the message passers' scalar form, which has no bound.
template <class Optimiser>
bool reportsBound(const Form& f) {
  return kHasBound<Optimiser> && !(f.kind == Smooth::L1 && f.labels == 2);
}

template <class Optimiser>
class Conformance : public ::testing::Test {};
TYPED_TEST_SUITE(Conformance, Optimisers);

TYPED_TEST(Conformance, LabelAccessorsAndClearAnswer) {
  Problem pb = randomProblem(3, 2, 3, Smooth::L1, 1);
  GridCosts energy(pb);
  auto opt = make<TypeParam>(pb, energy);
  EXPECT_EQ(labels(*opt, pb.pixels()), std::vector<int>(pb.pixels(), 0));
  opt->setLabel(4, 2);
  EXPECT_EQ(opt->getLabel(4), 2);
  EXPECT_EQ(opt->getAnswerPtr()[4], 2);
  EXPECT_NEAR(opt->totalEnergy(), pb.energy(opt->getAnswerPtr()), 1e-9);
  float t;
  opt->optimize(2, t);
  opt->clearAnswer();
  EXPECT_EQ(labels(*opt, pb.pixels()), std::vector<int>(pb.pixels(), 0));
}

// Every step: both energy terms as the test evaluates them for the labelling, a labelling no
// better than the exact minimum, and a bound between 0 before the first step and the minimum.
TYPED_TEST(Conformance, StepsReportTheirLabellingsEnergyAndABoundBelowTheMinimum) {
  for (const Form& f : kForms) {
    for (auto [w, h] : kSizes) {
      for (unsigned seed = f.firstSeed; seed <= f.lastSeed; ++seed) {
        SCOPED_TRACE(traceOf(f, w, h, seed));
        const Problem pb = problemOf(f, w, h, seed);
        const double minimum = pb.minimum();
        GridCosts energy(pb, f.dataCallback);
        auto opt = makeFor<TypeParam>(f, pb, energy);
        EXPECT_EQ(opt->lowerBound(), 0.0);
        float t;
        for (int step = 0; step < 8; ++step) {
          opt->optimize(1, t);
          const std::vector<int> l = labels(*opt, pb.pixels());
          const double e = pb.energy(l.data());
          EXPECT_NEAR(opt->dataEnergy(), pb.dataEnergy(l.data()), tolerance(e));
          EXPECT_NEAR(opt->smoothnessEnergy(), pb.smoothnessEnergy(l.data()), tolerance(e));
          EXPECT_NEAR(opt->totalEnergy(), e, tolerance(e));
          EXPECT_GE(e, minimum - tolerance(minimum));
          if (reportsBound<TypeParam>(f)) {
            EXPECT_LE(opt->lowerBound(), minimum + tolerance(minimum)) << "step " << step;
          } else {
            EXPECT_EQ(opt->lowerBound(), 0.0);
          }
        }
        if (reportsBound<TypeParam>(f)) {
          EXPECT_GT(opt->lowerBound(), 0.0) << "positive costs give a positive bound";
        }
      }
    }
  }
}

template <class Optimiser>
class Descent : public ::testing::Test {};
TYPED_TEST_SUITE(Descent, Descending);

TYPED_TEST(Descent, StepsNeverRaiseTheEnergy) {
  for (const Form& f : kForms) {
    if (kDescentCosts<TypeParam> == DescentCosts::Metric && !f.metric) continue;
    for (auto [w, h] : {std::pair{3, 3}, std::pair{5, 4}}) {
      for (unsigned seed = f.firstSeed; seed <= f.lastSeed; ++seed) {
        SCOPED_TRACE(traceOf(f, w, h, seed));
        const Problem pb = problemOf(f, w, h, seed);
        GridCosts energy(pb, f.dataCallback);
        auto opt = makeFor<TypeParam>(f, pb, energy);
        std::mt19937 rng(seed);
        for (int p = 0; p < pb.pixels(); ++p) opt->setLabel(p, static_cast<int>(rng() % pb.n));
        double previous = opt->totalEnergy();
        float t;
        for (int step = 0; step < 30; ++step) {
          opt->optimize(1, t);
          const double now = opt->totalEnergy();
          ASSERT_LE(now, previous + tolerance(previous)) << "step " << step;
          if (now >= previous) break;
          previous = now;
        }
      }
    }
  }
}

template <class Optimiser>
class Restart : public ::testing::Test {};
TYPED_TEST_SUITE(Restart, Restarting);

// After clearAnswer() the next step repeats the first step of a fresh optimiser.
TYPED_TEST(Restart, ClearAnswerRestartsTheAlgorithm) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    const Problem pb = problemOf(f, 3, 3, 8);
    GridCosts energy(pb, f.dataCallback);
    auto used = makeFor<TypeParam>(f, pb, energy);
    auto fresh = makeFor<TypeParam>(f, pb, energy);
    float t;
    used->optimize(4, t);
    used->clearAnswer();
    EXPECT_EQ(labels(*used, pb.pixels()), std::vector<int>(pb.pixels(), 0));
    used->optimize(1, t);
    fresh->optimize(1, t);
    EXPECT_EQ(labels(*used, pb.pixels()), labels(*fresh, pb.pixels()));
    EXPECT_EQ(used->lowerBound(), fresh->lowerBound());
  }
}

template <class Optimiser>
class Composition : public ::testing::Test {};
TYPED_TEST_SUITE(Composition, Composing);

TYPED_TEST(Composition, SingleStepsComposeIntoOneRun) {
  for (const Form& f : kForms) {
    for (auto [w, h] : kSizes) {
      SCOPED_TRACE(traceOf(f, w, h, 21));
      const Problem pb = problemOf(f, w, h, 21);
      GridCosts energy(pb, f.dataCallback);
      auto stepwise = makeFor<TypeParam>(f, pb, energy);
      auto once = makeFor<TypeParam>(f, pb, energy);
      float t;
      for (int k = 0; k < 5; ++k) stepwise->optimize(1, t);
      once->optimize(5, t);
      EXPECT_EQ(labels(*stepwise, pb.pixels()), labels(*once, pb.pixels()));
      EXPECT_EQ(stepwise->lowerBound(), once->lowerBound());
    }
  }
}

// ---- The sequential message passers: the same labelling rule and process-ending conditions.

using SequentialMessagePassers = ::testing::Types<TRWS, BPS>;

template <class Optimiser>
class SequentialMessagePassing : public ::testing::Test {};
TYPED_TEST_SUITE(SequentialMessagePassing, SequentialMessagePassers);

// Two-label truncated linear costs run the scalar form: a summed difference of exactly 0 gives
// label 0, a negative one label 1.
TYPED_TEST(SequentialMessagePassing, TwoLabelTieGivesLabelZero) {
  for (auto [d1, expected] : {std::pair{3.0, 0}, std::pair{2.0, 1}}) {
    double D[2] = {3.0, d1};
    DataCost data(D);
    SmoothnessCost smooth(1, 1.0, 1.0);
    EnergyFunction e(&data, &smooth);
    auto opt = makeInitialised<TypeParam>(1, 1, 2, &e);
    float t;
    opt->optimize(1, t);
    EXPECT_EQ(opt->getLabel(0), expected);
    EXPECT_EQ(opt->lowerBound(), 0.0);
  }
}

template <class Optimiser>
class SequentialMessagePassingDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(SequentialMessagePassingDeathTest, SequentialMessagePassers);

TYPED_TEST(SequentialMessagePassingDeathTest, ProcessEndingConditions) {
  double zeroData[12] = {0};
  double ones[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  double symmetric3[9] = {0, 1, 2, 1, 0, 1, 2, 1, 0};
  DataCost data(zeroData);
  SmoothnessCost truncated(1, 2.0, 1.0);
  SmoothnessCost table(symmetric3, ones, ones);
  EnergyFunction e(&data, &truncated);
  expectStdoutExit([&] { TypeParam(2, 2, 3, &e).setNeighbors(0, 1, 1.0); }, 1, "^Not implemented$");
  expectStdoutExit([&] { TypeParam(2, 2, 3, &e).setParameters(0, nullptr); }, 1,
                   "^No optional parameters to set$");
  expectStdoutExit(
      [&] {
        TypeParam opt(4, 3, &e);
        opt.initialize();
        float t;
        opt.optimize(1, t);
      },
      1, "^\nNot implemented for general graphs yet, exiting!$");
  EXPECT_DEATH(TypeParam(2, 2, 3, &e).optimizeAlg(1), "m_type != NONE");
  for (int exponent : {1, 2}) {
    SmoothnessCost negativeLambda(exponent, 2.0, -1.0);
    EnergyFunction negative(&data, &negativeLambda);
    EXPECT_DEATH(TypeParam(2, 2, 3, &negative).initialize(), "lambda >= 0");
  }
  // The message store cannot be allocated.
  for (SmoothnessCost* smooth : {&truncated, &table}) {
    EnergyFunction f(&data, smooth);
    expectExit("^Not enough memory!\n$", [&] {
      TypeParam opt(2, 2, 3, &f);
      setAllocationFailureCountdown(0);
      opt.initialize();
    });
  }
}

}  // namespace
