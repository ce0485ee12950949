#include "kovarn/mrf/ICM.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "allocation_hook.h"
#include "death_testing.h"
#include "grid_energy_testing.h"
#include "optimiser_testing.h"

namespace {

using namespace mrfLib;
using namespace mrf_test;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- A 3 x 2 grid with 3 labels and the labelling (0 1 2 / 2 1 0), worked out by hand. ----
//   horizontal edges (0,1) (1,2) (3,4) (4,5), vertical edges (0,3) (1,4) (2,5).

double gridData[18];  // D(p, l) = 3p + l: data energy 45 + 6 = 51
double dataFn3(int p, int l) { return 3.0 * p + l; }
double gridV[9] = {0, 1, 4, 1, 0, 2, 4, 2, 0};
// Elements 2 and 5 of the horizontal array and the last row of the vertical one belong to no edge.
double gridH[6] = {1, 2, kNaN, 4, 5, kNaN};
double gridVert[6] = {10, 20, 30, kNaN, kNaN, kNaN};
double ones[6] = {1, 1, 1, 1, 1, 1};
const int gridLabels[6] = {0, 1, 2, 2, 1, 0};

std::vector<std::string> smoothCalls;
double recordingPottsFn(int p1, int p2, int l1, int l2) {
  smoothCalls.push_back(std::to_string(p1) + "," + std::to_string(p2) + "," + std::to_string(l1) +
                        "," + std::to_string(l2));
  return l1 == l2 ? 0.0 : p1 + p2;
}

struct EnergyCase {
  bool dataArray;
  SmoothnessCost smooth;
  double expectedData;
  double expectedSmooth;
  const char* name;
};

SmoothnessCost tableWithoutWeights() {
  SmoothnessCost c(gridV, ones, ones);
  c.m_hasEdgeWeights = false;
  return c;
}

TEST(ICM, GridEnergiesWorkedOutByHand) {
  for (int i = 0; i < 18; ++i) gridData[i] = i;
  const EnergyCase cases[] = {
      {true, SmoothnessCost(gridV, ones, ones), 51, 14, "table, unit weights"},
      {true, tableWithoutWeights(), 51, 14, "table, weights off"},
      {false, SmoothnessCost(gridV, gridH, gridVert), 51, 18 + 160, "table, weights"},
      {true, SmoothnessCost(1, 1.5, 3.0), 51, 12 + 9, "truncated linear"},
      {false, SmoothnessCost(1, 1.5, 3.0, gridH, gridVert), 51, 36 + 180,
       "truncated linear, weights"},
      {false, SmoothnessCost(2, 3.0, 0.5), 51, 2 + 3, "truncated quadratic"},
      {true, SmoothnessCost(2, 3.0, 0.5, gridH, gridVert), 51, 6 + 60,
       "truncated quadratic, weights"},
      {false, SmoothnessCost(recordingPottsFn), 51, 30, "callback"},
  };
  for (EnergyCase c : cases) {
    SCOPED_TRACE(c.name);
    DataCost data = c.dataArray ? DataCost(gridData) : DataCost(dataFn3);
    EnergyFunction energy(&data, &c.smooth);
    auto icm = makeInitialised<ICM>(3, 2, 3, &energy);
    for (int p = 0; p < 6; ++p) icm->setLabel(p, gridLabels[p]);
    smoothCalls.clear();
    EXPECT_EQ(icm->dataEnergy(), c.expectedData);
    EXPECT_EQ(icm->smoothnessEnergy(), c.expectedSmooth);
    EXPECT_EQ(icm->totalEnergy(), c.expectedData + c.expectedSmooth);
    EXPECT_EQ(icm->lowerBound(), 0.0);
    EXPECT_EQ(icm->checkEnergy(), 2);
  }
  // The callback is asked later pixel first: horizontal edges, then vertical ones.
  const std::vector<std::string> expected = {"1,0,1,0", "2,1,2,1", "4,3,1,2", "5,4,0,1", "3,0,2,0",
                                             "4,1,1,1", "5,2,0,2", "1,0,1,0", "2,1,2,1", "4,3,1,2",
                                             "5,4,0,1", "3,0,2,0", "4,1,1,1", "5,2,0,2"};
  EXPECT_EQ(smoothCalls, expected);  // smoothnessEnergy, then totalEnergy
}

// ---- The sweep. ----

double zeroSmoothFn(int p1, int p2, int l1, int l2) {
  recordingPottsFn(p1, p2, l1, l2);
  return 0.0;
}

// 2 x 2 grid; the data make pixels 0 and 2 take label 1 and pixels 1 and 3 label 0, so the
// recorded calls show raster order, neighbour order, argument order and that visited neighbours
// are seen with their new labels.
TEST(ICM, SweepVisitsPixelsAndNeighboursInOrder) {
  double D[8] = {10, 0, 0, 10, 10, 0, 0, 10};
  DataCost data(D);
  SmoothnessCost smooth(zeroSmoothFn);
  EnergyFunction energy(&data, &smooth);
  auto icm = makeInitialised<ICM>(2, 2, 2, &energy);
  smoothCalls.clear();
  float time = -1;
  icm->optimize(1, time);
  EXPECT_GE(time, 0.0f);
  // Each call passes the neighbour first, with its label first.
  const std::vector<std::string> expected = {// pixel 0: right, lower
                                             "1,0,0,0", "1,0,0,1", "2,0,0,0", "2,0,0,1",
                                             // pixel 1: left (label 1 now), lower
                                             "0,1,1,0", "0,1,1,1", "3,1,0,0", "3,1,0,1",
                                             // pixel 2: upper, right
                                             "0,2,1,0", "0,2,1,1", "3,2,0,0", "3,2,0,1",
                                             // pixel 3: left (label 1 now), upper
                                             "2,3,1,0", "2,3,1,1", "1,3,0,0", "1,3,0,1"};
  EXPECT_EQ(smoothCalls, expected);
  const int labels[4] = {1, 0, 1, 0};
  for (int p = 0; p < 4; ++p) EXPECT_EQ(icm->getLabel(p), labels[p]) << "pixel " << p;
}

double pottsV[9] = {0, 1, 1, 1, 0, 1, 1, 1, 0};

// Ties keep the smaller label; the current label has no preference.
TEST(ICM, TiesKeepTheSmallerLabel) {
  struct Case {
    double D[9];
    int before[3];
    int after[3];
    const char* name;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 2, 2}, {2, 2, 2}, "agreeing neighbours keep 2"},
      // pixel 1 sees E = (1, 2, 1): 0 and 2 tie, 0 wins although the pixel had 2
      {{0, 5, 5, 0, 0, 0, 0, 0, 0}, {0, 2, 2}, {0, 0, 0}, "tie moves 2 to 0"},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1}, "equal data, agreeing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double D[9];
    for (int i = 0; i < 9; ++i) D[i] = c.D[i];
    DataCost data(D);
    SmoothnessCost smooth(pottsV, ones, ones);
    EnergyFunction energy(&data, &smooth);
    ICM icm(3, 1, 3, &energy);
    icm.initialize();
    for (int p = 0; p < 3; ++p) icm.setLabel(p, c.before[p]);
    float t;
    icm.optimize(1, t);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(icm.getLabel(p), c.after[p]) << "pixel " << p;
  }
}

TEST(ICM, OneByOneGridLooksOnlyAtTheDataCosts) {
  double D[4] = {3, 1, 1, 2};
  DataCost data(D);
  SmoothnessCost smooth(recordingPottsFn);
  EnergyFunction energy(&data, &smooth);
  auto icm = makeInitialised<ICM>(1, 1, 4, &energy);
  smoothCalls.clear();
  float t;
  icm->optimize(1, t);
  EXPECT_EQ(icm->getLabel(0), 1);
  EXPECT_TRUE(smoothCalls.empty());
  EXPECT_EQ(icm->totalEnergy(), 1.0);
}

TEST(ICM, ZeroOrNegativeIterationsChangeNothing) {
  double D[4] = {5, 0, 5, 0};
  DataCost data(D);
  SmoothnessCost smooth(1, 1.0, 1.0);
  EnergyFunction energy(&data, &smooth);
  auto icm = makeInitialised<ICM>(2, 1, 2, &energy);
  float t;
  for (int n : {0, -1, -100}) {
    icm->optimize(n, t);
    EXPECT_EQ(icm->getLabel(0), 0);
    EXPECT_EQ(icm->getLabel(1), 0);
  }
  icm->optimize(1, t);
  EXPECT_EQ(icm->getLabel(0), 1);
  EXPECT_EQ(icm->getLabel(1), 1);
}

// The weights enter the sweep: pixel 1 is pinned to label 1, pixel 0 prefers 0 by 1, and the
// Potts edge between them costs w.
TEST(ICM, EdgeWeightsDecideTheSweep) {
  for (double w : {0.5, 2.0}) {
    SCOPED_TRACE(w);
    double D[4] = {0, 1, 100, 0};
    double h[2] = {w, kNaN};
    double v[2] = {kNaN, kNaN};
    double V[4] = {0, 1, 1, 0};
    DataCost data(D);
    SmoothnessCost smooth(V, h, v);
    EnergyFunction energy(&data, &smooth);
    ICM icm(2, 1, 2, &energy);
    icm.initialize();
    icm.setLabel(0, 0);
    icm.setLabel(1, 1);
    float t;
    icm.optimize(1, t);
    EXPECT_EQ(icm.getLabel(0), w < 1 ? 0 : 1);
    EXPECT_EQ(icm.getLabel(1), 1);
  }
}

// The horizontal weights of the last column and the vertical ones of the last row are never
// read: they are NaN here, which would turn every local energy it touched into NaN (label 0).
TEST(ICM, SweepNeverReadsWeightsOutsideTheGrid) {
  double D[18];
  for (int p = 0; p < 6; ++p) {
    for (int l = 0; l < 3; ++l) D[p * 3 + l] = l == 2 ? 0.0 : 5.0;
  }
  DataCost data(D);
  SmoothnessCost smooth(2, 3.0, 0.5, gridH, gridVert);
  EnergyFunction energy(&data, &smooth);
  ICM icm(3, 2, 3, &energy);
  icm.initialize();
  for (int p = 0; p < 6; ++p) icm.setLabel(p, 2);
  float t;
  icm.optimize(2, t);
  for (int p = 0; p < 6; ++p) EXPECT_EQ(icm.getLabel(p), 2) << "pixel " << p;
  EXPECT_EQ(icm.totalEnergy(), 0.0);
}

// ---- A converged labelling is a local minimum under single-pixel changes, for every cost kind
// and for callbacks both metric and asymmetric in the labels. ----

TEST(ICM, SweepsConvergeToALocalMinimumOnRandomGrids) {
  const std::pair<Smooth, bool> kinds[] = {{Smooth::TABLE, false},
                                           {Smooth::L1, false},
                                           {Smooth::L2, false},
                                           {Smooth::CALLBACK, true},
                                           {Smooth::CALLBACK, false}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (auto [kind, metric] : kinds) {
      SCOPED_TRACE(std::string(name(kind)) + (metric ? " metric" : "") + " seed " +
                   std::to_string(seed));
      Problem pb = randomProblem(5, 4, 4, kind, seed, seed % 2 == 0);
      if (metric) makeMetric(pb, seed);
      GridCosts energy(pb, seed % 2 == 1);
      auto icm = make<ICM>(pb, energy);
      float t;
      std::vector<int> before;
      int sweeps = 0;
      do {
        ASSERT_LT(sweeps++, 50) << "no convergence";
        before = labels(*icm, pb.pixels());
        icm->optimize(1, t);
      } while (labels(*icm, pb.pixels()) != before);
      const double converged = icm->totalEnergy();
      for (int p = 0; p < pb.pixels(); ++p) {
        const int keep = icm->getLabel(p);
        for (int l = 0; l < pb.n; ++l) {
          icm->setLabel(p, l);
          EXPECT_GE(icm->totalEnergy(), converged - 1e-9) << "pixel " << p << " label " << l;
        }
        icm->setLabel(p, keep);
      }
    }
  }
}

// ---- Non-grid problems. ----

TEST(ICM, NonGridEnergiesCountEachEdgeOnce) {
  double D[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const int labels[4] = {0, 2, 1, 2};
  {
    DataCost data(D);
    SmoothnessCost smooth(1, 10.0, 1.0);  // V(a, b) = |a - b|
    EnergyFunction energy(&data, &smooth);
    ICM icm(4, 3, &energy);
    icm.initialize();
    icm.setNeighbors(0, 1, 2.0);
    icm.setNeighbors(1, 2, 3.0);
    icm.setNeighbors(0, 3, 0.5);
    icm.setNeighbors(2, 1, 1.0);  // a second edge between 1 and 2, given high pixel first
    for (int p = 0; p < 4; ++p) icm.setLabel(p, labels[p]);
    EXPECT_EQ(icm.dataEnergy(), 0 + 5 + 7 + 11);
    EXPECT_EQ(icm.smoothnessEnergy(), 2.0 * 2 + 3.0 * 1 + 0.5 * 2 + 1.0 * 1);
  }
  {
    DataCost data(D);
    SmoothnessCost smooth(recordingPottsFn);
    EnergyFunction energy(&data, &smooth);
    ICM icm(4, 3, &energy);
    icm.initialize();
    icm.setNeighbors(0, 1, 2.0);
    icm.setNeighbors(3, 0, 7.0);
    for (int p = 0; p < 4; ++p) icm.setLabel(p, labels[p]);
    smoothCalls.clear();
    // Record weights are not applied to a callback; the lower pixel comes first.
    EXPECT_EQ(icm.smoothnessEnergy(), (0 + 1) + (0 + 3));
    const std::vector<std::string> expected = {"0,1,0,2", "0,3,0,2"};
    EXPECT_EQ(smoothCalls, expected);  // pixel 0's list, in insertion order
  }
}

TEST(ICM, NonGridEdgesAddedBeforeInitializeAreDropped) {
  double D[8] = {0};
  DataCost data(D);
  SmoothnessCost smooth(1, 10.0, 1.0);
  EnergyFunction energy(&data, &smooth);
  ICM icm(4, 2, &energy);
  for (int i = 0; i < 3; ++i) icm.setNeighbors(i, i + 1, 1.0);  // freed by initialize()
  icm.initialize();
  icm.clearAnswer();
  icm.setLabel(0, 1);
  EXPECT_EQ(icm.smoothnessEnergy(), 0.0);
  icm.setNeighbors(0, 1, 1.0);  // freed by the destructor
  EXPECT_EQ(icm.smoothnessEnergy(), 1.0);
}

// ---- Fatal conditions: message, stream and status. ----

TEST(ICMDeathTest, UsageErrors) {
  double D[8] = {0};
  DataCost data(D);
  SmoothnessCost smooth(1, 1.0, 1.0);
  EnergyFunction energy(&data, &smooth);
  expectStdoutExit(
      [&] {
        ICM icm(4, 2, &energy);
        icm.initialize();
        float t;
        icm.optimize(1, t);
      },
      1, "^\nICM is not implemented for nongrids yet!$");
  expectStdoutExit(
      [&] {
        ICM icm(2, 2, 2, &energy);
        int value = 1;
        icm.setParameters(1, &value);
      },
      1, "^No optional parameters to set$");
}

TEST(ICMDeathTest, SetNeighborsAssertions) {
  double D[8] = {0};
  DataCost data(D);
  SmoothnessCost smooth(1, 1.0, 1.0);
  EnergyFunction energy(&data, &smooth);
  EXPECT_DEATH(
      {
        ICM icm(2, 2, 2, &energy);
        icm.setNeighbors(0, 1, 1.0);
      },
      "!m_grid_graph");
  const char* range = "pixel1 < m_nPixels && pixel1 >= 0 && pixel2 < m_nPixels && pixel2 >= 0";
  for (auto [p1, p2] : {std::pair{-1, 0}, std::pair{0, 4}, std::pair{4, 0}, std::pair{0, -1}}) {
    SCOPED_TRACE(std::to_string(p1) + "," + std::to_string(p2));
    EXPECT_DEATH(
        {
          ICM icm(4, 2, &energy);
          icm.setNeighbors(p1, p2, 1.0);
        },
        range);
  }
}

TEST(ICMDeathTest, AllocationFailures) {
  double D[8] = {0};
  DataCost data(D);
  SmoothnessCost truncated(1, 1.0, 1.0);
  EnergyFunction energy(&data, &truncated);
  const char* outOfMemory = "^\nNot enough memory, exiting$";

  // The labelling (first allocation of the constructor).
  expectStdoutExit(
      [&] {
        setAllocationFailureCountdown(0);
        ICM icm(2, 2, 2, &energy);
      },
      1, outOfMemory);
  // The neighbour lists of a non-grid problem (second allocation).
  expectStdoutExit(
      [&] {
        setAllocationFailureCountdown(1);
        ICM icm(4, 2, &energy);
      },
      1, "^Not enough memory,exiting$");
  // The work vector of a sweep.
  expectStdoutExit(
      [&] {
        ICM icm(2, 2, 2, &energy);
        icm.initialize();
        setAllocationFailureCountdown(0);
        float t;
        icm.optimize(1, t);
      },
      1, outOfMemory);
  // A neighbour record.
  expectStdoutExit(
      [&] {
        ICM icm(4, 2, &energy);
        icm.initialize();
        setAllocationFailureCountdown(0);
        icm.setNeighbors(0, 1, 1.0);
      },
      1, outOfMemory);
  // The truncated table, on standard error.
  EXPECT_EXIT(
      {
        ICM icm(2, 2, 2, &energy);
        setAllocationFailureCountdown(0);
        icm.initialize();
      },
      ::testing::ExitedWithCode(1), "^Not enough memory!\n$");
  // A table whose size overflows cannot be allocated either.
  EXPECT_EXIT(
      {
        ICM icm(1, 1, INT_MAX, &energy);
        icm.initialize();
      },
      ::testing::ExitedWithCode(1), "^Not enough memory!\n$");
}

}  // namespace
