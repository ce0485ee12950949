/*
 * Checks the BPS optimiser on small random grid problems. A table of cases picks the smoothness
 * form, label count, edge weights and source of the data costs; for each, a problem is drawn from
 * a seed and the optimiser's energy is compared with the problem's own minimum. A second test runs
 * a tabulated and an untabulated optimiser side by side and expects equal labellings.
 */
#include "kovarn/mrf/BP-S.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid_energy_testing.h"
#include "optimiser_testing.h"

namespace {

using namespace mrfLib;
using namespace mrf_test;

struct Case {
  Smooth kind;
  int labels;
  bool weights;
  bool untabulated;
  bool dataCallback;
  const char* name;
};

const Case kCases[] = {
    {Smooth::L1, 3, false, false, false, "L1"},
    {Smooth::L1, 3, true, false, true, "L1_weighted_data_callback"},
    {Smooth::L1, 2, true, false, false, "BINARY"},
    {Smooth::L2, 3, true, false, false, "L2_weighted"},
    {Smooth::TABLE, 3, true, false, false, "FIXED_MATRIX"},
    {Smooth::CALLBACK, 3, false, false, false, "GENERAL_tabulated"},
    {Smooth::CALLBACK, 3, false, true, true, "GENERAL_untabulated"},
};

std::unique_ptr<BPS> makeFor(const Case& c, const Problem& pb, GridCosts& energy) {
  if (c.untabulated) {
    ::testing::internal::CaptureStderr();  // the warning; checked in its own test
    std::unique_ptr<BPS> bps = make<Untabulated<BPS>>(pb, energy);
    ::testing::internal::GetCapturedStderr();
    return bps;
  }
  return make<BPS>(pb, energy);
}

TEST(BPS, OneIterationOnAChainIsExact) {
  for (const Case& c : kCases) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      // One row of 7 pixels has no cycles, so messages passed along it once in each direction
      // carry all costs; with a second row exactness would no longer be guaranteed.
      Problem pb = randomProblem(7, 1, c.labels, c.kind, seed, c.weights);
      const double minimum = pb.minimum();
      GridCosts energy(pb, c.dataCallback);
      auto bps = makeFor(c, pb, energy);
      float t;
      bps->optimize(1, t);
      EXPECT_NEAR(bps->totalEnergy(), minimum, tolerance(minimum));
      EXPECT_EQ(bps->lowerBound(), 0.0);
    }
  }
}

TEST(BPS, WarnsWhenTheCallbackCannotBeTabulatedAndStillAgrees) {
  Problem pb = randomProblem(3, 2, 3, Smooth::CALLBACK, 6, false);
  GridCosts energy(pb);
  ::testing::internal::CaptureStderr();
  auto untabulated = make<Untabulated<BPS>>(pb, energy);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "not caching smoothness cost values (not enough memory)\n");
  ::testing::internal::CaptureStderr();
  auto tabulated = make<BPS>(pb, energy);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  float t;
  // A 3 x 2 grid has a cycle, so the two results are compared with each other after equal
  // iteration counts, not with the minimum.
  untabulated->optimize(3, t);
  tabulated->optimize(3, t);
  EXPECT_EQ(labels(*untabulated, pb.pixels()), labels(*tabulated, pb.pixels()));
}

}  // namespace
