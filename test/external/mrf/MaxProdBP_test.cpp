/*
 * Checks the L1 and L2 distance transforms against a direct minimum, then the belief propagation
 * optimiser on small grids, and last the conditions that end the process. The grid tests build a
 * random problem, wrap it in an energy, run some sweeps and compare labels or energies, either
 * with an independently computed value or between two forms of the same costs. Messages outlive a
 * call to optimize(), so several tests run it in steps or with zero sweeps to look at the state in
 * between. The label count is shared by live optimisers, which limits which of them may exist
 * together.
 */
#include "kovarn/mrf/MaxProdBP.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "death_testing.h"
#include "grid_energy_testing.h"
#include "optimiser_testing.h"

namespace {

using namespace mrfLib;
using namespace mrf_test;

// ---- Distance transforms against the direct O(K^2) minimum. ----

// -min(min over j of (h[j] + dist(i, j)), min h + cap).
template <class Dist>
std::vector<float> directTransform(const std::vector<float>& h, float cap, Dist dist) {
  const int K = static_cast<int>(h.size());
  std::vector<float> out(K);
  // The minimum starts from the first element, so h must not be empty.
  float m = h[0];
  for (float x : h) m = std::min(m, x);
  for (int i = 0; i < K; ++i) {
    // Starting at m + cap applies the truncation. With h = {0, 5}, cap 2 and distance |i - j|, i =
    // 1 starts at 2, falls to 0 + 1 = 1 at j = 0, and gives -1.
    double best = m + cap;
    for (int j = 0; j < K; ++j) best = std::min<double>(best, h[j] + dist(i, j));
    out[i] = static_cast<float>(-best);
  }
  return out;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  for (size_t i = 0; i < actual.size(); ++i) {
    // The tolerance is 1e-4 for values up to 1 in size and relative above that, since large slopes
    // give large outputs. The loop runs over actual, so expected must be at least as long.
    EXPECT_NEAR(actual[i], expected[i], 1e-4 * std::max(1.0f, std::abs(expected[i]))) << "at " << i;
  }
}

TEST(DistanceTransforms, MatchDirectMinimum) {
  std::mt19937 rng(5);
  SCOPED_TRACE("seed 5");
  for (int K : {1, 2, 3, 5, 9, 16}) {
    for (float slope : {0.0f, 0.5f, 2.0f, 40.0f}) {
      // The values of h lie between -2 and 3.5 and the largest distance is 40 * 15 * 15 = 9000, so
      // a cap of 1e6 never takes effect, while 0.5 cuts off early.
      for (float cap : {0.5f, 3.0f, 1e6f}) {
        SCOPED_TRACE("K " + std::to_string(K) + " slope " + std::to_string(slope) + " cap " +
                     std::to_string(cap));
        std::vector<float> h(K);
        // Repeated values make several parabolas coincide.
        for (float& x : h) x = static_cast<float>(rng() % 12) * 0.5f - 2.0f;
        std::vector<float> out(K);
        l1_dist_trans_comp(cap, slope, out.data(), h.data(), K);
        expectNear(out,
                   directTransform(h, cap, [&](int i, int j) { return slope * std::abs(i - j); }));

        // With slope 0 every label costs the same to reach, so each output is minus the smallest
        // h, and the cap cannot matter because it is positive.
        std::vector<float> expected = slope == 0
            ? std::vector<float>(K, -*std::min_element(h.begin(), h.end()))
            : directTransform(h, cap, [&](int i, int j) { return slope * (i - j) * (i - j); });
        l2_dist_trans_comp(cap, slope, out.data(), h.data(), K);
        expectNear(out, expected);
        // This overload works in memory given by the caller, K entries for v and K + 1 for z. The
        // outputs cannot exceed 2, so an entry still holding 99 shows that it was not written.
        std::vector<int> v(K);
        std::vector<float> z(K + 1);
        std::fill(out.begin(), out.end(), 99.0f);
        l2_dist_trans_comp(cap, slope, out.data(), h.data(), K, v.data(), z.data());
        expectNear(out, expected);
      }
    }
  }
}

// ---- MaxProdBP on small grids. ----

struct Case {
  Smooth kind;
  int labels;
  bool weights;
  bool dataCallback;
  const char* name;
};

// The callback case has no weights because weights do not apply to a callback.
const Case kCases[] = {
    {Smooth::L1, 3, false, false, "L1"},
    {Smooth::L1, 2, true, true, "L1_two_labels_weighted_data_callback"},
    {Smooth::L2, 4, true, false, "L2_weighted"},
    {Smooth::TABLE, 3, true, false, "TABLE"},
    {Smooth::CALLBACK, 3, false, true, "CALLBACK"},
};

// A 6 x 1 grid has no cycles, and there max-product finds the exact minimum once messages have
// crossed the chain, given that the minimum is unique. Thirty sweeps are ample for 5 edges. A
// second row would add cycles and remove that guarantee.
TEST(MaxProdBP, ChainConvergesToTheMinimum) {
  for (const Case& c : kCases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      Problem pb = randomProblem(6, 1, c.labels, c.kind, seed, c.weights);
      const double minimum = pb.minimum();
      GridCosts energy(pb, c.dataCallback);
      auto bp = make<MaxProdBP>(pb, energy);
      float t;
      bp->optimize(30, t);
      EXPECT_NEAR(bp->totalEnergy(), minimum, tolerance(minimum));
      EXPECT_EQ(bp->lowerBound(), 0.0);
    }
  }
}

TEST(MaxProdBP, TruncatedTableAndCallbackFormsAgree) {
  for (Smooth kind : {Smooth::L1, Smooth::L2}) {
    for (int n : {2, 4}) {
      SCOPED_TRACE(std::string(name(kind)) + " labels " + std::to_string(n));
      Problem truncated = randomProblem(4, 3, n, kind, 2, false, true);
      Problem table = truncated, callback = truncated;
      table.kind = Smooth::TABLE;
      callback.kind = Smooth::CALLBACK;
      for (int a = 0; a < n; ++a) {
        // Without weights the edges share one cost, so the edge between pixels 0 and 1 can supply
        // the table for the whole grid.
        for (int b = 0; b < n; ++b) table.V[a * n + b] = truncated.edge(0, 1, a, b);
      }
      for (int p = 0; p < truncated.pixels(); ++p) {
        for (int i = 0; i < n * n; ++i) {
          // Each pixel owns two n * n matrices, the horizontal edge's at 2p and the vertical one's
          // at 2p + 1. For p = 1 and n = 2 they start at 8 and 12.
          callback.edgeTables[2 * p * n * n + i] = table.V[i];
          callback.edgeTables[(2 * p + 1) * n * n + i] = table.V[i];
        }
      }
      std::vector<std::vector<int>> results;
      for (Problem* pb : {&truncated, &table, &callback}) {
        GridCosts energy(*pb);
        auto bp = make<MaxProdBP>(*pb, energy);
        float t;
        bp->optimize(5, t);
        results.push_back(labels(*bp, pb->pixels()));
      }
      // Five sweeps on a grid with cycles need not converge, so the test asks for equal labels
      // after equal work, not for a minimum.
      EXPECT_EQ(results[1], results[0]);
      EXPECT_EQ(results[2], results[0]);
    }
  }
}

// Varying edge weights: the weighted table and a callback returning the same products give the
// same pairwise matrices, message by message.
TEST(MaxProdBP, WeightedTableAgreesWithCallback) {
  Problem table = randomProblem(4, 3, 4, Smooth::TABLE, 13, true);
  for (int p = 0; p < table.pixels(); ++p) {  // weights far apart, so that a stale matrix shows
    table.hW[p] = p % 3 == 0 ? 4.0 : 0.25;
    table.vW[p] = p % 2 == 0 ? 0.25 : 4.0;
  }
  Problem callback = table;
  callback.kind = Smooth::CALLBACK;
  const int n = table.n;
  for (int p = 0; p < table.pixels(); ++p) {
    for (int i = 0; i < n * n; ++i) {
      // The callback gets no weights, so they are multiplied into its matrices. Pixel 0 has 4 * V
      // to its right and 0.25 * V below.
      callback.edgeTables[2 * p * n * n + i] = table.hW[p] * table.V[i];
      callback.edgeTables[(2 * p + 1) * n * n + i] = table.vW[p] * table.V[i];
    }
  }
  std::vector<std::vector<int>> results;
  for (Problem* pb : {&table, &callback}) {
    GridCosts energy(*pb);
    auto bp = make<MaxProdBP>(*pb, energy);
    float t;
    // One sweep per call records the labels after every step, so a difference shows up in the
    // sweep where it first changes a label. Entries 0 to 5 come from the table and 6 to 11 from
    // the callback.
    for (int iter = 0; iter < 6; ++iter) {
      bp->optimize(1, t);
      results.push_back(labels(*bp, pb->pixels()));
    }
  }
  for (int iter = 0; iter < 6; ++iter) {
    EXPECT_EQ(results[iter], results[6 + iter]) << "iteration " << iter;
  }
}

TEST(MaxProdBP, PairwiseMatrixOfAnEdge) {
  Problem table = randomProblem(3, 2, 3, Smooth::TABLE, 9, true);
  GridCosts tableEnergy(table);
  auto fromTable = make<MaxProdBP>(table, tableEnergy);
  for (double w : {1.0, 2.5, 1.0}) {  // back to 1: the scaled matrix must not be reused
    SCOPED_TRACE(w);
    // In a grid 3 wide, pixels 1 and 4 share a vertical edge. The result lies in the scratch
    // matrix, even for weight 1, so the next call overwrites it and it must be read before then.
    const float* psi = fromTable->getPsiMat(1, 4, w);
    EXPECT_EQ(psi, fromTable->getScratchMatrix());
    for (int i = 0; i < 9; ++i) EXPECT_EQ(psi[i], static_cast<float>(table.V[i] * w)) << "at " << i;
  }
  // A callback's matrix is f(pixel1, pixel2, s, t) at s * n + t; no weight applies.
  Problem callback = randomProblem(3, 2, 3, Smooth::CALLBACK, 9, false);
  GridCosts callbackEnergy(callback);
  auto fromCallback = make<MaxProdBP>(callback, callbackEnergy);
  // The higher pixel is passed first, so swapped pixel arguments would show, and the weight 3 must
  // leave the values as they are.
  const float* psi = fromCallback->getPsiMat(4, 1, 3.0);
  for (int s = 0; s < 3; ++s) {
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(psi[s * 3 + t], static_cast<float>(smoothCallback(4, 1, s, t))) << s << "," << t;
    }
  }
}

// Weights never apply to a smoothness callback and it is handed no weight arrays, so a weights
// flag set on its cost record must not make the sweeps or the energy read any.
TEST(MaxProdBP, CallbackIgnoresAWeightsFlag) {
  Problem pb = randomProblem(3, 3, 3, Smooth::CALLBACK, 5, false);
  // The callback receives only pixels and labels, so the problem reaches it through this binding,
  // which has to outlive the sweeps and the energy calls.
  Binding<Problem> binding(pb);
  DataCost data(pb.D.data());
  SmoothnessCost plain(&smoothCallback);
  SmoothnessCost flagged(&smoothCallback);
  // The callback constructor takes no weight arrays, so the flag now promises arrays that were not
  // supplied.
  flagged.m_hasEdgeWeights = true;
  std::vector<std::vector<int>> results;
  std::vector<double> energies;
  for (SmoothnessCost* smooth : {&plain, &flagged}) {
    EnergyFunction e(&data, smooth);
    auto bp = makeInitialised<MaxProdBP>(pb.width, pb.height, pb.n, &e);
    float t;
    bp->optimize(3, t);
    results.push_back(labels(*bp, pb.pixels()));
    energies.push_back(bp->totalEnergy());
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(energies[1], energies[0]);
  // Equal results could still both be wrong, so the energy is also recomputed from the labels by
  // the problem itself.
  EXPECT_NEAR(energies[0], pb.energy(results[0].data()), 1e-9);
}

TEST(MaxProdBP, WithoutSweepsLabelsTheDataMinimum) {
  Problem pb = randomProblem(3, 3, 3, Smooth::L1, 4, false, true);  // integer data: many ties
  GridCosts energy(pb);
  auto bp = make<MaxProdBP>(pb, energy);
  float t;
  bp->optimize(0, t);
  for (int p = 0; p < pb.pixels(); ++p) {
    const double* d = &pb.D[p * pb.n];
    // min_element returns the first smallest entry, so a tie must go to the smaller label.
    EXPECT_EQ(bp->getLabel(p), std::min_element(d, d + pb.n) - d) << "pixel " << p;
  }
}

TEST(MaxProdBP, ClearAnswerKeepsTheMessages) {
  Problem pb = randomProblem(3, 3, 3, Smooth::TABLE, 3, true);
  GridCosts energy(pb);
  auto bp = make<MaxProdBP>(pb, energy);
  float t;
  bp->optimize(3, t);
  const std::vector<int> before = labels(*bp, pb.pixels());
  // If the labels were all zero already, clearing them would change nothing and the checks below
  // would prove little.
  ASSERT_NE(before, std::vector<int>(pb.pixels(), 0)) << "choose a problem with non-zero labels";
  bp->clearAnswer();
  EXPECT_EQ(labels(*bp, pb.pixels()), std::vector<int>(pb.pixels(), 0));
  // Zero sweeps derive the labels again from the stored messages and the data, so getting the old
  // labels back shows that clearAnswer() left the messages alone.
  bp->optimize(0, t);
  EXPECT_EQ(labels(*bp, pb.pixels()), before);
}

TEST(MaxProdBP, SetParametersOnlyPrints) {
  Problem pb = randomProblem(2, 2, 3, Smooth::L1, 1);
  GridCosts energy(pb);
  auto bp = make<MaxProdBP>(pb, energy);
  ::testing::internal::CaptureStdout();
  bp->setParameters(0, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No optional parameters to set");
  float t;
  // A sweep afterwards shows that the optimiser still works and that its energy fits its labels.
  bp->optimize(1, t);
  const std::vector<int> l = labels(*bp, pb.pixels());
  EXPECT_NEAR(bp->totalEnergy(), pb.energy(l.data()), 1e-9);
}

// Sixteen entries cover the largest use here, 4 pixels with 4 labels.
double zeroData[16] = {0};

// The label count is a static member, so objects alive together must agree on it, though their
// grids may differ in size. The inner scope destroys a and b first; with either still alive,
// constructing c with 4 labels would end the process.
TEST(MaxProdBP, LiveObjectsMayShareTheirLabelCount) {
  DataCost data(zeroData);
  SmoothnessCost smooth(1, 2.0, 1.0);
  EnergyFunction e(&data, &smooth);
  {
    MaxProdBP a(2, 2, 3, &e);
    MaxProdBP b(2, 1, 3, &e);
    EXPECT_EQ(OneNodeCluster::numStates, 3);
  }
  MaxProdBP c(2, 2, 4, &e);  // the others are gone
  EXPECT_EQ(OneNodeCluster::numStates, 4);
}

TEST(MaxProdBPDeathTest, ProcessEndingConditions) {
  DataCost data(zeroData);
  SmoothnessCost smooth(1, 2.0, 1.0);
  EnergyFunction e(&data, &smooth);
  EXPECT_EXIT(
      {
        MaxProdBP a(2, 2, 3, &e);
        MaxProdBP b(2, 2, 4, &e);
      },
      ::testing::ExitedWithCode(1),
      "^MaxProdBP: all live MaxProdBP objects must have the same number of labels\n$");
  // Both the non-grid constructor and setNeighbors() stop at an assertion, so these checks need a
  // build with assertions enabled.
  EXPECT_DEATH(MaxProdBP(4, 3, &e), "Assertion `0' failed");
  EXPECT_DEATH(MaxProdBP(2, 2, 3, &e).setNeighbors(0, 1, 1.0), "Assertion `0' failed");

  // Allocation failures: the labelling (and the other per-object arrays), the message store,
  // the float data copy (no message), the truncated table.
  for (int countdown : {0, 1, 2}) {
    expectStdoutExit(
        [&] {
          setAllocationFailureCountdown(countdown);
          MaxProdBP bp(2, 2, 3, &e);
        },
        1, "^\nNot enough memory, exiting$");
  }
  for (int countdown : {3, 4}) {
    expectStdoutExit(
        [&] {
          setAllocationFailureCountdown(countdown);
          MaxProdBP bp(2, 2, 3, &e);
        },
        1, "^\nNot enough memory for messages, exiting$");
  }
  expectStdoutExit(
      [&] {
        // The object is built before the countdown starts, so 0 hits the first allocation of
        // initialize() and 1, in the next check, the second.
        MaxProdBP bp(2, 2, 3, &e);
        setAllocationFailureCountdown(0);
        bp.initialize();
      },
      1, "^$");
  EXPECT_EXIT(
      {
        MaxProdBP bp(2, 2, 3, &e);
        setAllocationFailureCountdown(1);
        bp.initialize();
      },
      ::testing::ExitedWithCode(1), "^Not enough memory!\n$");
  // The work memory of the self-contained quadratic transform.
  auto transform = [] {
    // Called without v and z, the transform allocates its own work memory, which is what fails
    // here.
    const float h[3] = {0, 1, 2};
    float out[3];
    setAllocationFailureCountdown(0);
    l2_dist_trans_comp(1.0f, 1.0f, out, h, 3);
  };
  EXPECT_EXIT(transform(), ::testing::ExitedWithCode(1), "^Not enough memory!\n$");
  // The work memory of a sweep.
  expectStdoutExit(
      [&] {
        MaxProdBP bp(2, 2, 3, &e);
        bp.initialize();
        setAllocationFailureCountdown(0);
        float t;
        bp.optimize(1, t);
      },
      1, "^\nNot enough memory, exiting$");
}

}  // namespace
