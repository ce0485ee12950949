/*
 * Checks the message kernels against brute-force minima, then the whole optimiser on small grids,
 * then the conditions that end the process. In the kernel tests the reduced belief r is formed by
 * hand, minimised over the sender's labels by directMin, normalised and compared with the message
 * the kernel wrote in place. The grid tests build a Problem, wrap it in a GridCosts, make the
 * optimiser from both, run optimize and compare its bound, energy or labels with values computed
 * independently. Random input comes from fixed seeds, so a failure repeats. The death tests run in
 * child processes, so a forced allocation failure or a corrupted type does not reach other tests.
 */
#include "kovarn/mrf/TRW-S.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "death_testing.h"
#include "grid_energy_testing.h"
#include "kovarn/mrf/typeTruncatedQuadratic2D.h"
#include "optimiser_testing.h"

namespace {

using namespace mrfLib;
using namespace mrf_test;

// ---- Message kernels against direct O(K^2) minima. ----

std::vector<double> randomVector(std::mt19937& rng, int K, double lo, double hi) {
  std::vector<double> v(K);
  for (double& x : v) x = std::uniform_real_distribution<double>(lo, hi)(rng);
  return v;
}

// The tolerance is relative for expected values above 1 in magnitude and absolute below, so
// entries near zero do not demand exact equality. A failed size check returns from this helper
// only; the calling test goes on.
void expectVectorNear(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-12 * std::max(1.0, std::abs(expected[i]))) << "at " << i;
  }
}

// r = gamma * B - M, the sender's belief without the message coming back.
std::vector<double> reduced(const std::vector<double>& M, const std::vector<double>& B,
                            double gamma) {
  std::vector<double> r(M.size());
  for (size_t s = 0; s < M.size(); ++s) r[s] = gamma * B[s] - M[s];
  return r;
}

// new[t] = min over s of (r[s] + cost(s, t)).
template <class Cost>
std::vector<double> directMin(const std::vector<double>& r, Cost cost) {
  // The first sender label seeds each minimum, so r must hold at least one element.
  const int K = static_cast<int>(r.size());
  std::vector<double> out(K);
  for (int t = 0; t < K; ++t) {
    out[t] = r[0] + cost(0, t);
    for (int s = 1; s < K; ++s) out[t] = std::min(out[t], r[s] + cost(s, t));
  }
  return out;
}

// Dereferences the iterator directly, so v must not be empty.
double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

TEST(MessageKernels, WorkedExamples) {
  double M[3] = {0, 0, 0};
  const double B[3] = {0, 10, 10};
  // With M zero, r is gamma * B = {0, 5, 5}, whose minimum 0 is returned. Label 1 then gets min(5,
  // 0 + 1) = 1 and label 2 gets min(5, 0 + 2) = 2.
  EXPECT_EQ(UpdateMessageL1(M, B, 3, 0.5, 1.0, 10.0), 0.0);
  EXPECT_EQ(std::vector<double>(M, M + 3), (std::vector<double>{0, 1, 2}));
  double capped[3] = {0, 0, 0};
  // Same input with the truncation at 1.5: the cap lambda * truncation = 1.5 replaces the 2 of the
  // last label and leaves the 1 alone.
  EXPECT_EQ(UpdateMessageL1(capped, B, 3, 0.5, 1.0, 1.5), 0.0);
  EXPECT_EQ(std::vector<double>(capped, capped + 3), (std::vector<double>{0, 1, 1.5}));

  // The parabola rooted at 0 gives 0, 1, 4, 9. At the last position 9 still beats the sample's own
  // 10, so one parabola covers the whole range.
  const double f[4] = {0, 10, 10, 10};
  double d[4];
  int v[4], z[5];
  TypeTruncatedQuadratic2D::Edge::DistanceTransformL2(4, 1, 1.0, f, d, v, z);
  EXPECT_EQ(std::vector<double>(d, d + 4), (std::vector<double>{0, 1, 4, 9}));

  double w[3] = {5, 2, 7};
  EXPECT_EQ(SubtractMin(w, 3), 2.0);
  EXPECT_EQ(std::vector<double>(w, w + 3), (std::vector<double>{3, 0, 5}));
}

TEST(MessageKernels, TruncatedKernelsMatchDirectMinimum) {
  std::mt19937 rng(7);
  SCOPED_TRACE("seed 7");
  // One label leaves no neighbour to pass costs between, and the truncation of 1e9 is too large to
  // cap anything, so both the degenerate and the purely untruncated forms are covered.
  for (int K : {1, 2, 3, 5, 9}) {
    for (double gamma : {0.5, 1.0}) {
      for (double lambda : {0.0, 0.3, 1.7}) {
        for (double truncation : {0.5, 2.0, 1e9}) {
          SCOPED_TRACE("K " + std::to_string(K) + " gamma " + std::to_string(gamma) + " lambda " +
                       std::to_string(lambda) + " truncation " + std::to_string(truncation));
          const auto B = randomVector(rng, K, -5, 5);
          const auto M0 = randomVector(rng, K, -5, 5);
          const auto r = reduced(M0, B, gamma);
          // Equal labels cost nothing here, so the minimum of r is also the minimum of the
          // finished message before normalisation. The table kernels below lack this property and
          // take their minimum after adding the costs.
          const double delta = minOf(r);
          for (int e : {1, 2}) {
            auto expected = directMin(r, [&](int s, int t) {
              return lambda * (e == 1 ? std::abs(s - t) : (s - t) * (s - t));
            });
            // Capping after the subtraction equals truncating each pairwise cost: the best
            // truncated choice is delta + lambda * truncation, which becomes lambda * truncation
            // once delta is removed. With r = {0, 5}, lambda 1 and truncation 0.5, label 1 gets
            // min(1, 0.5) = 0.5.
            for (double& x : expected) x = std::min(x - delta, lambda * truncation);
            if (e == 2 && lambda == 0) expected.assign(K, 0.0);
            // The kernels overwrite their message, so each exponent starts from its own copy of
            // M0.
            std::vector<double> M = M0;
            std::vector<double> scratch(2 * K + 1);
            const double returned = e == 1
                ? UpdateMessageL1(M.data(), B.data(), K, gamma, lambda, truncation)
                : UpdateMessageL2(M.data(), B.data(), K, gamma, lambda, truncation, scratch.data());
            EXPECT_DOUBLE_EQ(returned, delta) << "exponent " << e;
            expectVectorNear(M, expected);
          }
        }
      }
    }
  }
}

TEST(MessageKernels, DistanceTransformL2WithStep) {
  std::mt19937 rng(11);
  SCOPED_TRACE("seed 11");
  for (int K : {1, 2, 4, 7, 16}) {
    for (double alpha : {0.0, 0.25, 1.0, 30.0}) {
      // Every other element, with large and equal values that make parabolas coincide.
      std::vector<double> f(2 * K, -1.0), d(2 * K, -1.0);
      // Every third sample is 100 and the others are multiples of 0.5 from 0 to 9.5, so equal
      // heights are common. With alpha 0 the parabolas are flat and each output must be the
      // overall minimum.
      for (int i = 0; i < K; ++i) f[2 * i] = i % 3 == 0 ? 100.0 : std::floor(rng() % 20) * 0.5;
      std::vector<int> v(K), z(K + 1);
      TypeTruncatedQuadratic2D::Edge::DistanceTransformL2(K, 2, alpha, f.data(), d.data(), v.data(),
                                                          z.data());
      for (int j = 0; j < K; ++j) {
        double expected = f[0] + alpha * j * j;
        for (int i = 1; i < K; ++i)
          expected = std::min(expected, f[2 * i] + alpha * (j - i) * (j - i));
        EXPECT_DOUBLE_EQ(d[2 * j], expected) << "K " << K << " alpha " << alpha << " j " << j;
        // The odd slots were filled with -1, so any write that ignores the step of 2 shows up
        // here.
        EXPECT_EQ(d[2 * j + 1], -1.0) << "wrote between the elements";
      }
    }
  }
}

// Asymmetric in s and t, so swapped arguments are noticed: (0, 1) adds 0.7 but (1, 0) adds 2.1.
// The a and b terms are constant over the labels: for 4 and 7 they add 3.75, which moves the
// returned minimum but cancels in the normalised message.
double pairCost(int a, int b, int s, int t) { return 0.5 * a + 0.25 * b + ((3 * s + t) % 5) * 0.7; }

TEST(MessageKernels, TableKernelsMatchDirectMinimum) {
  std::mt19937 rng(3);
  SCOPED_TRACE("seed 3");
  for (int K : {1, 2, 4, 6}) {
    for (double gamma : {0.5, 1.0}) {
      const auto B = randomVector(rng, K, -5, 5);
      const auto M0 = randomVector(rng, K, -5, 5);
      const auto V = randomVector(rng, K * K, 0, 3);  // need not be symmetric
      const auto r = reduced(M0, B, gamma);
      std::vector<double> scratch(K);
      // Takes both vectors by value because expected is normalised in place. The minimum is taken
      // after the costs are added, since a table's diagonal need not be zero.
      auto check = [&](std::vector<double> expected, std::vector<double> M, double returned) {
        const double delta = minOf(expected);
        for (double& x : expected) x -= delta;
        // The FIXED_MATRIX kernel scales by 1 / weight and back, which rounds.
        EXPECT_NEAR(returned, delta, 1e-12 * std::max(1.0, std::abs(delta)));
        expectVectorNear(M, expected);
        // Exact equality holds because the smallest entry has itself subtracted.
        EXPECT_EQ(minOf(M), 0.0);
      };
      // A negative weight takes the maximum form of the same minimum.
      for (double weight : {0.0, 1.0, 2.5, -1.5}) {
        SCOPED_TRACE("K " + std::to_string(K) + " weight " + std::to_string(weight));
        std::vector<double> M = M0;
        const double returned = UpdateMessageFIXED_MATRIX(M.data(), B.data(), K, gamma, weight,
                                                          V.data(), scratch.data());
        // Without a pairwise cost each receiving label sees the same minimum of r, so the
        // normalised message is exactly zero.
        if (weight == 0) {
          EXPECT_DOUBLE_EQ(returned, minOf(r));
          EXPECT_EQ(M, std::vector<double>(K, 0.0));
        } else {
          check(directMin(r, [&](int s, int t) { return weight * V[t * K + s]; }), M, returned);
        }
      }
      // The direction decides which label picks the row of V. For K = 4, s = 1, t = 2, direction 0
      // reads V[9] and direction 1 reads V[6].
      for (int direction : {0, 1}) {
        SCOPED_TRACE("direction " + std::to_string(direction));
        std::vector<double> M = M0;
        const double returned =
            UpdateMessageGENERAL(M.data(), B.data(), K, gamma, direction, V.data(), scratch.data());
        check(directMin(r,
                        [&](int s, int t) { return direction == 0 ? V[t * K + s] : V[s * K + t]; }),
              M, returned);
      }
      std::vector<double> M = M0;
      const double returned =
          UpdateMessageGENERAL(M.data(), B.data(), K, gamma, &pairCost, 4, 7, scratch.data());
      check(directMin(r, [&](int s, int t) { return pairCost(4, 7, s, t); }), M, returned);
    }
  }
}

// ---- TRWS on small grids against exhaustive search. ----

struct Case {
  Smooth kind;
  bool weights;
  // Selects the Untabulated wrapper in makeFor, so the callback kernel is exercised instead of the
  // tabulated one.
  bool untabulated;
  bool dataCallback;
  const char* name;
};

// The CALLBACK rows carry no weights: setting a smoothness callback asserts that no weights are
// present.
const Case kCases[] = {
    {Smooth::L1, false, false, false, "L1"},
    {Smooth::L1, true, false, true, "L1_weighted_data_callback"},
    {Smooth::L2, false, false, false, "L2"},
    {Smooth::L2, true, false, false, "L2_weighted"},
    {Smooth::TABLE, true, false, false, "FIXED_MATRIX"},
    {Smooth::CALLBACK, false, false, false, "GENERAL_tabulated"},
    {Smooth::CALLBACK, false, true, true, "GENERAL_untabulated"},
};

template <class Optimiser>
std::unique_ptr<Optimiser> makeFor(const Case& c, const Problem& pb, GridCosts& energy) {
  // Both branches return the plain optimiser type, so the tests need not know which form they
  // drive.
  if (c.untabulated) {
    std::unique_ptr<Optimiser> opt = make<Untabulated<Optimiser>>(pb, energy);
    return opt;
  }
  return make<Optimiser>(pb, energy);
}

// A 7 x 1 grid has no cycles. On such a chain the tree-reweighted bound is tight, so after enough
// sweeps bound and energy must both meet the exhaustive minimum; a grid with loops would not
// guarantee this.
TEST(TRWS, ChainBoundReachesTheMinimum) {
  for (const Case& c : kCases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      Problem pb = randomProblem(7, 1, 3, c.kind, seed, c.weights);
      const double minimum = pb.minimum();
      GridCosts energy(pb, c.dataCallback);
      auto trws = makeFor<TRWS>(c, pb, energy);
      float t;
      trws->optimize(30, t);
      EXPECT_NEAR(trws->lowerBound(), minimum, tolerance(minimum));
      EXPECT_NEAR(trws->totalEnergy(), minimum, tolerance(minimum));
    }
  }
}

// The same integer costs in the three smoothness forms.
Problem asKind(const Problem& truncated, Smooth kind) {
  Problem pb = truncated;
  pb.kind = kind;
  const int n = pb.n;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      // The edge between pixels 0 and 1 stands for all edges, which is valid only for an
      // unweighted problem.
      pb.V[a * n + b] = truncated.edge(0, 1, a, b);
    }
  }
  for (int p = 0; p < pb.pixels(); ++p) {
    for (int i = 0; i < n * n; ++i) {
      // Each pixel owns two consecutive n x n tables. For n = 4, pixel 1 fills the ranges starting
      // at 32 and 48.
      pb.edgeTables[(2 * p) * n * n + i] = pb.V[i];
      pb.edgeTables[(2 * p + 1) * n * n + i] = pb.V[i];
    }
  }
  return pb;
}

TEST(TRWS, TableCallbackAndTruncatedFormsAgree) {
  for (Smooth truncatedKind : {Smooth::L1, Smooth::L2}) {
    SCOPED_TRACE(name(truncatedKind));
    Problem truncated = randomProblem(4, 3, 4, truncatedKind, 5, false, true);
    Problem table = asKind(truncated, Smooth::TABLE);
    Problem callback = asKind(truncated, Smooth::CALLBACK);
    float t;
    std::vector<std::vector<int>> results;
    std::vector<double> bounds;
    auto run = [&](Problem& pb, bool untabulated) {
      GridCosts energy(pb);
      auto trws = untabulated ? std::unique_ptr<TRWS>(make<Untabulated<TRWS>>(pb, energy))
                              : make<TRWS>(pb, energy);
      trws->optimize(6, t);
      results.push_back(labels(*trws, pb.pixels()));
      bounds.push_back(trws->lowerBound());
    };
    // The first run supplies the reference that the later ones are compared with, so it must stay
    // first.
    run(truncated, false);
    run(table, false);
    run(callback, false);
    run(callback, true);
    for (size_t i = 1; i < results.size(); ++i) {
      SCOPED_TRACE("form " + std::to_string(i));
      EXPECT_EQ(results[i], results[0]);
      EXPECT_DOUBLE_EQ(bounds[i], bounds[0]);
    }
  }
}

TEST(TRWS, TwoLabelTruncatedLinearIsBinaryWithoutBound) {
  for (bool weights : {false, true}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("weights " + std::to_string(weights) + " seed " + std::to_string(seed));
      Problem pb = randomProblem(3, 3, 2, Smooth::L1, seed, weights);
      GridCosts energy(pb);
      auto trws = make<TRWS>(pb, energy);
      float t;
      for (int iter = 0; iter < 4; ++iter) {
        // One sweep per call lets each intermediate labelling be checked, not just the last.
        trws->optimize(1, t);
        EXPECT_EQ(trws->lowerBound(), 0.0);
        const std::vector<int> l = labels(*trws, pb.pixels());
        EXPECT_NEAR(trws->totalEnergy(), pb.energy(l.data()), 1e-9);
      }
    }
  }
}

// Two labels alone do not remove the bound; that takes the truncated linear form as well.
TEST(TRWS, TwoLabelTruncatedQuadraticKeepsItsBound) {
  Problem pb = randomProblem(3, 3, 2, Smooth::L2, 4, true);
  const double minimum = pb.minimum();
  GridCosts energy(pb);
  auto trws = make<TRWS>(pb, energy);
  float t;
  trws->optimize(5, t);
  EXPECT_GT(trws->lowerBound(), 0.0);
  EXPECT_LE(trws->lowerBound(), minimum + tolerance(minimum));
}

TEST(TRWS, ZeroLambdaQuadraticLabelsTheDataMinimum) {
  Problem pb = randomProblem(3, 3, 3, Smooth::L2, 9, false, true);  // integer data: many ties
  // Set before energy is built from pb. With no smoothness cost the pixels are independent.
  pb.lambda = 0;
  GridCosts energy(pb);
  auto trws = make<TRWS>(pb, energy);
  float t;
  trws->optimize(3, t);
  for (int p = 0; p < pb.pixels(); ++p) {
    const double* d = &pb.D[p * pb.n];
    // min_element returns the first of equal minima, so ties must go to the lowest label: data {2,
    // 1, 1} gives label 1.
    EXPECT_EQ(trws->getLabel(p), std::min_element(d, d + pb.n) - d) << "pixel " << p;
  }
}

TEST(TRWS, SinglePixelBoundIsTheDataMinimum) {
  // Labels 1 and 2 tie at 1.5, and the lower one is expected.
  double D[3] = {4.0, 1.5, 1.5};
  DataCost data(D);
  SmoothnessCost smooth(2, 4.0, 1.0);
  EnergyFunction e(&data, &smooth);
  auto trws = makeInitialised<TRWS>(1, 1, 3, &e);
  float t;
  // Zero iterations must leave the bound at its initial 0.
  trws->optimize(0, t);
  EXPECT_EQ(trws->lowerBound(), 0.0);
  trws->optimize(2, t);
  EXPECT_EQ(trws->lowerBound(), 1.5);
  EXPECT_EQ(trws->getLabel(0), 1);
  EXPECT_EQ(trws->totalEnergy(), 1.5);
}

// ---- Process-ending conditions. ----

class ExposedTRWS : public TRWS {
 public:
  using TRWS::initializeAlg;
  using TRWS::setCues;
  using TRWS::setSmoothness;
  using TRWS::TRWS;
  // Lets a test install a type that no branch handles.
  void setType(int type) { m_type = type; }
};

// Twelve entries serve 2 x 2 pixels with 3 labels each.
double zeroData[12] = {0};
double ones[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
double symmetric3[9] = {0, 1, 2, 1, 0, 1, 2, 1, 0};
double zeroSmooth(int, int, int, int) { return 0; }
double zeroDataFn(int, int) { return 0; }

TEST(TRWSDeathTest, Assertions) {
  DataCost data(zeroData);
  SmoothnessCost smooth(1, 2.0, 1.0);
  SmoothnessCost negativeTruncation(1, -1.0, 1.0);
  EnergyFunction e(&data, &smooth);
  EnergyFunction notBinary(&data, &negativeTruncation);
  // Skips initialize(), so the type is still unset when the algorithm starts.
  EXPECT_DEATH(ExposedTRWS(2, 2, 3, &e).initializeAlg(), "m_type != NONE");
  EXPECT_DEATH(ExposedTRWS(2, 2, 3, &e).setSmoothness(3, 1.0, 1.0),
               "smoothExp == 1 \\|\\| smoothExp == 2");
  EXPECT_DEATH(
      {
        ExposedTRWS trws(2, 2, 3, &e);
        trws.setCues(ones, ones);
        trws.setSmoothness(&zeroSmooth);
      },
      "m_horzWeights == nullptr");
  EXPECT_DEATH(
      {
        ExposedTRWS trws(2, 2, 3, &e);
        trws.setSmoothness(symmetric3);
        trws.setSmoothness(&zeroSmooth);
      },
      "m_V == nullptr");
  EXPECT_DEATH(
      {
        TRWS trws(2, 2, 2, &e);
        trws.initialize();
        trws.initialize();
      },
      "m_DBinary == nullptr");
  // A truncation of -1 makes even equal labels cost -1, which breaks the zero diagonal asserted
  // for two labels.
  EXPECT_DEATH(TRWS(2, 2, 2, &notBinary).initialize(),
               "m_V\\[0\\] == 0 && m_V\\[1\\] == m_V\\[2\\] && m_V\\[3\\] == 0");
  EXPECT_DEATH(
      {
        ExposedTRWS trws(2, 2, 3, &e);
        trws.initialize();
        trws.setType(9);
        trws.optimizeAlg(1);
      },
      "Assertion");
}

TEST(TRWSDeathTest, AllocationFailuresEndWithStatusOne) {
  DataCost data(zeroData);
  DataCost dataFn(&zeroDataFn);
  SmoothnessCost table(symmetric3, ones, ones);
  SmoothnessCost truncated(1, 2.0, 1.0);
  EnergyFunction e(&data, &table);
  EnergyFunction callbackData(&dataFn, &table);
  // INT_MAX squared is about 4.6e18 elements; at 8 bytes each that exceeds the 64-bit range.
  EnergyFunction huge(&data, &truncated);
  const char* outOfMemory = "^Not enough memory!\n$";
  // The labelling, the tabulated data callback.
  EXPECT_EXIT(
      {
        setAllocationFailureCountdown(0);
        TRWS trws(2, 2, 3, &e);
      },
      ::testing::ExitedWithCode(1), outOfMemory);
  // A countdown of 0 fails the next allocation, so where it is set selects the allocation under
  // test. Here construction has already succeeded and the failure falls inside initialize().
  EXPECT_EXIT(
      {
        TRWS trws(2, 2, 3, &callbackData);
        setAllocationFailureCountdown(0);
        trws.initialize();
      },
      ::testing::ExitedWithCode(1), outOfMemory);
  // The work memory of a sweep.
  EXPECT_EXIT(
      {
        TRWS trws(2, 2, 3, &e);
        trws.initialize();
        setAllocationFailureCountdown(0);
        float t;
        trws.optimize(1, t);
      },
      ::testing::ExitedWithCode(1), outOfMemory);
  // A table of INT_MAX^2 elements overflows the size type: it cannot be allocated.
  EXPECT_EXIT(TRWS(1, 1, INT_MAX, &huge).initialize(), ::testing::ExitedWithCode(1), outOfMemory);
}

}  // namespace
