#include "message_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"
#include "message_passing_testing.h"

namespace {

using namespace mrfLib;
using namespace mptest;
using kernels::Isa;

struct Outcome {
  std::vector<int> labels;
  double bound;
  double energy;
};

// Runs `iterations` of a fresh optimiser on pb with the sweeps of `isa`.
template <class Optimiser>
Outcome solve(Problem& pb, Isa isa, int iterations) {
  kernels::overrideIsa(isa);
  Energy energy(pb);
  auto opt = make<Optimiser>(pb, energy);
  float t;
  opt->optimize(iterations, t);
  kernels::clearIsaOverride();
  return {labels(*opt, pb.pixels()), opt->lowerBound(), opt->totalEnergy()};
}

struct Case {
  Smooth kind;
  int width, height, n;
  double truncation;  // L1, L2
  const char* name;
};

// Label counts on and off the vector widths (4 doubles, 8 floats, blocks of 16); quadratic
// truncations inside and beyond the window of the branch-free transform.
const Case kCases[] = {
    {Smooth::L1, 5, 4, 16, 2, "L1_16"},
    {Smooth::L1, 6, 3, 3, 1.5, "L1_3"},
    {Smooth::L1, 4, 5, 17, 6, "L1_17"},
    {Smooth::L2, 6, 5, 16, 3, "L2_windowed_16"},
    {Smooth::L2, 7, 3, 21, 9, "L2_windowed_21"},
    {Smooth::L2, 5, 4, 2, 3, "L2_two_labels"},
    {Smooth::L2, 5, 4, 16, 1e6, "L2_envelope_16"},
    {Smooth::L2, 3, 4, 40, 2000, "L2_envelope_40"},
    {Smooth::TABLE, 5, 4, 16, 0, "TABLE_16"},
    {Smooth::TABLE, 4, 4, 21, 0, "TABLE_21"},
    {Smooth::TABLE, 3, 3, 5, 0, "TABLE_5"},
    {Smooth::CALLBACK, 4, 3, 16, 0, "CALLBACK_16"},
    {Smooth::CALLBACK, 4, 3, 7, 0, "CALLBACK_7"},
};

Problem problemFor(const Case& c, unsigned seed) {
  Problem pb = randomProblem(c.width, c.height, c.n, c.kind, seed);
  if (c.kind == Smooth::L1 || c.kind == Smooth::L2) {
    pb.truncation = c.truncation;
  }
  if (c.kind == Smooth::TABLE) {
    // A negative and a zero weight take the table kernels' maximum and zero forms.
    pb.hW[1] = -1.5;
    pb.vW[2] = 0;
  }
  return pb;
}

template <class Optimiser>
void expectVariantsAgree(const char* optimiser) {
  for (Isa isa : {Isa::AVX2}) {
    if (!kernels::supported(isa)) {
      continue;
    }
    for (const Case& c : kCases) {
      for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(std::string(optimiser) + " " + c.name + " seed " + std::to_string(seed));
        Problem pb = problemFor(c, seed);
        for (int iterations : {1, 4}) {
          const Outcome base = solve<Optimiser>(pb, Isa::BASELINE, iterations);
          const Outcome other = solve<Optimiser>(pb, isa, iterations);
          EXPECT_EQ(other.labels, base.labels);
          EXPECT_EQ(other.bound, base.bound);
          EXPECT_EQ(other.energy, base.energy);
        }
      }
    }
  }
}

TEST(MessageKernels, EveryVariantMatchesTheBaselineBitForBit) {
  expectVariantsAgree<TRWS>("TRWS");
  expectVariantsAgree<BPS>("BPS");
  expectVariantsAgree<MaxProdBP>("MaxProdBP");
}

// The branch-free quadratic transform against the table form of the same costs, whose kernel
// takes the minimum over every label pair.
TEST(MessageKernels, WindowedQuadraticMatchesTheTableForm) {
  for (const Case& c : kCases) {
    if (c.kind != Smooth::L2) {
      continue;
    }
    SCOPED_TRACE(c.name);
    Problem quadratic = problemFor(c, 7);
    quadratic.weights = false;
    Problem table = quadratic;
    table.kind = Smooth::TABLE;
    std::fill(table.hW.begin(), table.hW.end(), 1.0);
    std::fill(table.vW.begin(), table.vW.end(), 1.0);
    for (int a = 0; a < c.n; ++a) {
      for (int b = 0; b < c.n; ++b) {
        table.V[a * c.n + b] = std::min(c.truncation, double((a - b) * (a - b))) * table.lambda;
      }
    }
    const Outcome q = solve<TRWS>(quadratic, kernels::selectedIsa(), 5);
    const Outcome t = solve<TRWS>(table, kernels::selectedIsa(), 5);
    EXPECT_EQ(q.labels, t.labels);
    EXPECT_NEAR(q.bound, t.bound, tolerance(t.bound));
    EXPECT_NEAR(q.energy, t.energy, tolerance(t.energy));
  }
}

TEST(MessageKernelsDeathTest, EnvironmentForcesTheBaseline) {
  // A fresh process, in which nothing has chosen the variant yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KOVARN_MRF_BASELINE", "1", 1);
        std::exit(kernels::selectedIsa() == Isa::BASELINE ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
