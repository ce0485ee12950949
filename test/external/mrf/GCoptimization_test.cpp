/*
 * Checks the Expansion and Swap graph-cut optimisers against energies the test computes by itself.
 * A case row becomes a Problem with random costs and an explicit edge list, an optimiser is built
 * on the same data, and its labelling is compared with the best one found by listing the
 * labellings a move could produce. Further tests use probes and recording callbacks to pin down
 * label order, sweep counts and defaults, and death tests run conditions that end the process. The
 * data callback finds its problem through a binding, so a Problem has to stay alive while its
 * optimiser runs.
 */
#include "kovarn/mrf/GCoptimization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "allocation_hook.h"
#include "binding_testing.h"
#include "death_testing.h"

namespace {

using namespace mrfLib;
using mrf_test::Binding;
using mrf_test::bound;
using mrf_test::expectExit;
using mrf_test::Stream;

// ---------------------------------------------------------------------------------------------
// A problem described by the test, with its own evaluation of the energy.
// ---------------------------------------------------------------------------------------------

enum SmoothForm { TABLE, TABLE_WEIGHTED, TRUNCATED, TRUNCATED_WEIGHTED, CALLBACK };

// The cost objects are built from raw pointers into D, V, hW and vW, so these vectors are filled
// first and must not be resized afterwards. The optimiser and the reference functions below thus
// work from the same numbers.
struct Problem {
  int width = 0, height = 0, nPixels = 0, nLabels = 0;
  bool grid = true;
  SmoothForm form = TABLE;
  bool dataCallback = false;
  int smoothExp = 1;
  double truncation = 0, lambda = 0;
  std::vector<double> D, V, hW, vW;
  struct Edge {
    int p, q;
    double w;
  };
  std::vector<Edge> edges;  // every edge of the problem, grid or not

  // Members are destroyed in reverse order, so the binding goes first, then the energy, then the
  // two cost objects whose pointers the energy was given.
  std::unique_ptr<DataCost> data;
  std::unique_ptr<SmoothnessCost> smooth;
  std::unique_ptr<EnergyFunction> energy;
  std::unique_ptr<Binding<Problem>> binding;  // the problem the data callback reads

  bool weighted() const { return form == TABLE_WEIGHTED || form == TRUNCATED_WEIGHTED; }
  // Cost of a label pair before any edge weight. In the truncated forms, lambda 2, truncation 2
  // and exponent 1 give labels 0 and 3 the cost 2 * min(3, 2) = 4; the table forms read row a,
  // column b of V.
  double dist(int a, int b) const {
    if (form == TRUNCATED || form == TRUNCATED_WEIGHTED) {
      const int d = std::abs(a - b);
      return lambda * std::min<double>(smoothExp == 1 ? d : d * d, truncation);
    }
    return V[static_cast<std::size_t>(a) * nLabels + b];
  }
  // Asymmetric in the labels (a label above its later neighbour's costs double) and
  // pixel-dependent, yet a quasi-metric, so every expansion and swap move stays exact.
  static double callbackCost(int p1, int p2, int l1, int l2) {
    // The optimiser may name the two ends of an edge in either order, so pixels and labels are
    // swapped together to give one cost per edge. For pixels (4, 1) with labels (0, 2) this
    // becomes (1, 4) with (2, 0): the weight is 1 + (19 % 5) / 4 = 2 and the cost 2 * 2 * 2 = 8,
    // the same as when asked the other way round.
    if (p1 > p2) {
      std::swap(p1, p2);
      std::swap(l1, l2);
    }
    // The remainder runs from 0 to 4, so the weight is between 1 and 2 in steps of 0.25 and never
    // zero.
    const double w = 1.0 + ((p1 * 7 + p2 * 3) % 5) / 4.0;
    return w * std::abs(l1 - l2) * (l1 > l2 ? 2.0 : 1.0);
  }
  // In the callback form the edge's own weight is ignored, because the callback already makes the
  // cost depend on the pixels.
  double edgeCost(const Edge& e, int lp, int lq) const {
    if (form == CALLBACK) return callbackCost(e.p, e.q, lp, lq);
    return e.w * dist(lp, lq);
  }
  // D holds nLabels consecutive costs per pixel: with 3 labels, pixel 2 with label 1 reads entry 2
  // * 3 + 1 = 7.
  double dataEnergy(const int* l) const {
    double s = 0;
    for (int p = 0; p < nPixels; ++p) s += D[static_cast<std::size_t>(p) * nLabels + l[p]];
    return s;
  }
  // Sums over the edge list, so an edge listed once counts once, and a pair listed twice counts
  // twice.
  double smoothEnergy(const int* l) const {
    double s = 0;
    for (const Edge& e : edges) s += edgeCost(e, l[e.p], l[e.q]);
    return s;
  }
  double energyOf(const int* l) const { return dataEnergy(l) + smoothEnergy(l); }
};

// The callback receives only a pixel and a label, so it reaches the cost table through the bound
// problem. It can be called only while a binding exists, which makeProblem creates as its last
// step.
double problemData(int p, int l) {
  return bound<Problem>().D[static_cast<std::size_t>(p) * bound<Problem>().nLabels + l];
}
double problemSmooth(int p1, int p2, int l1, int l2) {
  return Problem::callbackCost(p1, p2, l1, l2);
}

struct ProblemCase {
  int width, height, nLabels;  // height 0: non-grid with `width` pixels
  SmoothForm form;
  bool dataCallback;
  bool potts;  // table forms: Potts (else truncated linear) table
  unsigned seed;
  const char* name;
};

// Builds the costs, the edges and the library objects of one case. The generator is drawn from in
// a fixed order (data costs, lambda, weights, then the random graph), so inserting a draw or
// moving one changes all numbers that follow it.
std::unique_ptr<Problem> makeProblem(const ProblemCase& s) {
  auto pr = std::make_unique<Problem>();
  Problem& P = *pr;
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> cost(0.0, 10.0), weight(0.25, 3.0);
  P.grid = s.height > 0;
  P.width = s.width;
  P.height = P.grid ? s.height : 0;
  P.nPixels = P.grid ? s.width * s.height : s.width;
  P.nLabels = s.nLabels;
  P.form = s.form;
  P.dataCallback = s.dataCallback;
  const int n = s.nLabels;
  for (int k = 0; k < P.nPixels * n; ++k) P.D.push_back(cost(rng));
  P.V.assign(static_cast<std::size_t>(n) * n, 0.0);
  // Lambda lies between 1 and 3.5, so neighbouring pixels with different labels always cost
  // something.
  const double lambda = 1.0 + cost(rng) / 4;
  // Potts costs lambda for any two different labels; the other table grows with the label distance
  // up to 2. With lambda 2, distances 0, 1, 2 and 3 cost 0, 2, 4 and 4. Both satisfy the triangle
  // inequality, which expansion moves need to be solved exactly by a cut.
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      P.V[a * n + b] = s.potts ? (a != b) * lambda : lambda * std::min(std::abs(a - b), 2);
  // These three values describe the same truncated linear function as the non-Potts table, for the
  // forms that pass parameters in place of a table.
  P.smoothExp = 1;
  P.truncation = 2;
  P.lambda = lambda;
  P.hW.resize(P.nPixels);
  P.vW.resize(P.nPixels);
  for (int p = 0; p < P.nPixels; ++p) {
    P.hW[p] = weight(rng);
    P.vW[p] = weight(rng);
  }
  if (P.grid) {
    for (int y = 0; y < P.height; ++y)
      for (int x = 0; x < P.width; ++x) {
        // Each link is stored at its left or upper pixel, so no link is listed twice. With width
        // 4, pixel 5 links to 6 with hW[5] and to 9 with vW[5]; the weights of the last column's
        // right side and the last row's lower side belong to no edge. Unweighted forms use 1.
        const int p = x + y * P.width;
        if (x + 1 < P.width) P.edges.push_back({p, p + 1, P.weighted() ? P.hW[p] : 1.0});
        if (y + 1 < P.height) P.edges.push_back({p, p + P.width, P.weighted() ? P.vW[p] : 1.0});
      }
  } else {
    // A connected random graph: a spanning path in random order plus random chords.
    std::vector<int> order(P.nPixels);
    for (int p = 0; p < P.nPixels; ++p) order[p] = p;
    std::shuffle(order.begin(), order.end(), rng);
    // Joining consecutive pixels of the shuffled order reaches every pixel, so the graph is
    // connected before any chord is added.
    for (int k = 1; k < P.nPixels; ++k) P.edges.push_back({order[k - 1], order[k], weight(rng)});
    std::uniform_int_distribution<int> pix(0, P.nPixels - 1);
    for (int k = 0; k < P.nPixels; ++k) {
      const int a = pix(rng), b = pix(rng);
      // A pixel cannot be its own neighbour, so equal draws are dropped. A chord may repeat an
      // existing edge; the copy is kept here and is also passed to setNeighbors, so both sides
      // count it.
      if (a != b) P.edges.push_back({a, b, weight(rng)});
    }
  }

  P.data = P.dataCallback ? std::make_unique<DataCost>(problemData)
                          : std::make_unique<DataCost>(P.D.data());
  switch (P.form) {
    case TABLE:
    case TABLE_WEIGHTED:
      P.smooth = std::make_unique<SmoothnessCost>(P.V.data(), P.hW.data(), P.vW.data());
      // Both table forms hand over the weight arrays, and this flag alone decides whether they
      // count. It has to agree with weighted(), which chose the weights of the edge list.
      P.smooth->m_hasEdgeWeights = P.form == TABLE_WEIGHTED;
      break;
    case TRUNCATED:
      P.smooth = std::make_unique<SmoothnessCost>(P.smoothExp, P.truncation, P.lambda);
      break;
    case TRUNCATED_WEIGHTED:
      P.smooth = std::make_unique<SmoothnessCost>(P.smoothExp, P.truncation, P.lambda, P.hW.data(),
                                                  P.vW.data());
      break;
    case CALLBACK:
      P.smooth = std::make_unique<SmoothnessCost>(problemSmooth);
      break;
  }
  P.energy = std::make_unique<EnergyFunction>(P.data.get(), P.smooth.get());
  // Bound last, when the problem is complete; the heap object keeps its address when the
  // unique_ptr is returned, so the binding still refers to the right problem.
  P.binding = std::make_unique<Binding<Problem>>(P);
  return pr;
}

// Expansion has a grid constructor only; this one turns a 1-row grid into a non-grid problem so
// that the non-grid expansion moves can be checked as well.
struct NonGridExpansion : Expansion {
  NonGridExpansion(int nPixels, int nLabels, EnergyFunction* e)
      : Expansion(nPixels, 1, nLabels, e) {
    // The flag must be cleared because setNeighbors asserts that the graph is not a grid, and the
    // lists must exist before the first neighbour is added.
    m_grid_graph = false;
    m_neighbours = allocNeighbourLists(nPixels);
  }
};

// Returns an optimiser ready to run, with labels cleared and fixed label order. It is built on
// P.energy, so P must outlive it; callers declare the problem first, which makes the optimiser go
// first.
std::unique_ptr<GCoptimization> makeOptimiser(Problem& P, bool expansion) {
  std::unique_ptr<GCoptimization> g;
  if (P.grid) {
    if (expansion)
      g = std::make_unique<Expansion>(P.width, P.height, P.nLabels, P.energy.get());
    else
      g = std::make_unique<Swap>(P.width, P.height, P.nLabels, P.energy.get());
  } else {
    if (expansion)
      g = std::make_unique<NonGridExpansion>(P.nPixels, P.nLabels, P.energy.get());
    else
      g = std::make_unique<Swap>(P.nPixels, P.nLabels, P.energy.get());
    // Only a non-grid problem needs its edges handed over, and this is done before initialize; a
    // grid derives its neighbours from width and height.
    for (const Problem::Edge& e : P.edges) g->setNeighbors(e.p, e.q, e.w);
  }
  g->initialize();
  g->clearAnswer();
  bool random = false;
  g->setParameters(1, &random);
  return g;
}

// A random start gives moves something to improve; the seed keeps the labelling repeatable, and
// the callers offset it from the one that made the costs.
void setRandomLabelling(GCoptimization& g, const Problem& P, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> label(0, P.nLabels - 1);
  for (int p = 0; p < P.nPixels; ++p) g.setLabel(p, label(rng));
}

// Least energy over every expansion move on alpha (expansion) or swap move on (alpha, beta)
// from labelling l, by enumeration.
double bestMove(const Problem& P, std::vector<int> l, bool expansion, int alpha, int beta) {
  // An expansion can change the pixels that do not have alpha yet; a swap can change those that
  // have alpha or beta. The others stay as they are in l.
  std::vector<int> movable;
  for (int p = 0; p < P.nPixels; ++p) {
    if (expansion ? l[p] != alpha : (l[p] == alpha || l[p] == beta)) movable.push_back(p);
  }
  const std::vector<int> start = l;
  double best = std::numeric_limits<double>::infinity();
  // Each bit of mask decides one movable pixel, so m pixels give 2^m labellings: 9 pixels give
  // 512. With no movable pixel the single mask 0 evaluates l unchanged. The number of movable
  // pixels must stay below the bit width of unsigned long.
  for (unsigned long mask = 0; mask < (1ul << movable.size()); ++mask) {
    for (std::size_t k = 0; k < movable.size(); ++k) {
      const bool bit = (mask >> k) & 1;
      const int p = movable[k];
      // In an expansion a set bit means alpha and a clear bit the starting label, so mask 0 is the
      // starting labelling. In a swap the bit picks beta or alpha, and one of the masks again
      // rebuilds the start. The minimum is therefore never above the starting energy.
      l[p] = expansion ? (bit ? alpha : start[p]) : (bit ? beta : alpha);
    }
    best = std::min(best, P.energyOf(l.data()));
  }
  return best;
}

// Copies the labels, so a labelling taken before a move stays as it was while the optimiser
// changes its own.
std::vector<int> labelsOf(GCoptimization& g, int nPixels) {
  std::vector<int> l(g.getAnswerPtr(), g.getAnswerPtr() + nPixels);
  return l;
}

// The allowed error grows with the energy but has a floor: 1e-9 at energy 0 and 1e-7 at energy 99.
double tolerance(double e) { return 1e-9 * (1.0 + std::fabs(e)); }

// The cases cover each smoothness form, both sources of data costs, and thin grids down to a
// single pixel. No grid has more than 12 pixels, which limits bestMove to 4096 labellings per
// move; each further pixel could double that.
const ProblemCase kCases[] = {
    {3, 3, 3, TABLE, false, true, 11, "3x3 Potts"},
    {4, 3, 4, TABLE, true, false, 12, "4x3 truncated-linear table, data callback"},
    {3, 3, 4, TABLE_WEIGHTED, false, true, 13, "3x3 weighted Potts"},
    {4, 3, 3, TABLE_WEIGHTED, false, false, 14, "4x3 weighted truncated-linear table"},
    {3, 4, 4, TRUNCATED, false, false, 15, "3x4 truncated linear"},
    {4, 2, 3, TRUNCATED_WEIGHTED, true, false, 16, "4x2 weighted truncated linear, data callback"},
    {3, 3, 3, CALLBACK, false, false, 17, "3x3 callback"},
    {2, 5, 4, CALLBACK, true, false, 18, "2x5 callback, data callback"},
    {1, 6, 3, TABLE, false, true, 19, "1x6 column"},
    {1, 1, 4, TABLE_WEIGHTED, false, true, 20, "1x1"},
};

// Height 0 selects the random graph. The weighted forms are absent because here the weights belong
// to the edges and go in through setNeighbors.
const ProblemCase kNonGridCases[] = {
    {9, 0, 3, TABLE, false, true, 31, "non-grid Potts"},
    {10, 0, 4, TABLE, true, false, 32, "non-grid truncated-linear table, data callback"},
    {8, 0, 4, TRUNCATED, false, false, 33, "non-grid truncated linear"},
    {9, 0, 3, CALLBACK, false, false, 34, "non-grid callback"},
};

// Runs single moves sweep after sweep: every move gives the least energy among its moves (so
// never raises the energy) and reports the energy of the labelling; until a sweep changes nothing.
void checkMoves(const ProblemCase& s, bool expansion) {
  SCOPED_TRACE(std::string(s.name) + (expansion ? ", expansion" : ", swap") + ", seed " +
               std::to_string(s.seed));
  auto P = makeProblem(s);
  auto g = makeOptimiser(*P, expansion);
  setRandomLabelling(*g, *P, s.seed + 100);
  const int n = P->nLabels;
  for (int sweep = 0; sweep < 20; ++sweep) {
    bool changed = false;
    for (int alpha = 0; alpha < n; ++alpha) {
      // For swap this visits each pair once: 3 labels give (0, 1), (0, 2) and (1, 2). An expansion
      // does not use beta, so its move on alpha is run again for each remaining value, which also
      // checks that a repeated move stays at the optimum.
      for (int beta = expansion ? alpha : alpha + 1; beta < n; ++beta) {
        const std::vector<int> before = labelsOf(*g, P->nPixels);
        const double eBefore = P->energyOf(before.data());
        // Enumerated from the labelling before the move, since that labelling determines which
        // results the move can reach.
        const double best = bestMove(*P, before, expansion, alpha, beta);
        const double reported = expansion ? static_cast<Expansion&>(*g).alpha_expansion(alpha)
                                          : static_cast<Swap&>(*g).alpha_beta_swap(alpha, beta);
        const std::vector<int> after = labelsOf(*g, P->nPixels);
        const double eAfter = P->energyOf(after.data());
        // Three separate claims follow: the returned value belongs to the labelling, the labelling
        // is as good as the enumerated best, and the energy has not risen.
        ASSERT_NEAR(reported, eAfter, tolerance(eAfter));
        ASSERT_NEAR(eAfter, best, tolerance(best)) << "alpha " << alpha << " beta " << beta;
        ASSERT_LE(eAfter, eBefore + tolerance(eBefore));
        for (int p = 0; p < P->nPixels; ++p) {
          // A move only hands out its own labels.
          if (expansion)
            ASSERT_TRUE(after[p] == before[p] || after[p] == alpha);
          else if (before[p] == alpha || before[p] == beta)
            ASSERT_TRUE(after[p] == alpha || after[p] == beta);
          else
            ASSERT_EQ(after[p], before[p]);
        }
        // Only a fall beyond rounding error counts as a change. Moves that exchange labels at
        // equal energy would otherwise keep the loop from ending.
        changed = changed || eAfter < eBefore - tolerance(eBefore);
      }
    }
    if (!changed) return;
  }
  FAIL() << "no convergence in 20 sweeps";
}

TEST(Expansion, EveryMoveIsTheBestExpansionMove) {
  for (const ProblemCase& s : kCases) {
    checkMoves(s, true);
    // A failed ASSERT leaves only the helper function, so the test itself has to stop here or it
    // would go on with the next case.
    if (HasFatalFailure()) return;
  }
  for (const ProblemCase& s : kNonGridCases) {
    checkMoves(s, true);
    if (HasFatalFailure()) return;
  }
}

TEST(Swap, EveryMoveIsTheBestSwapMove) {
  for (const ProblemCase& s : kCases) {
    checkMoves(s, false);
    if (HasFatalFailure()) return;
  }
  for (const ProblemCase& s : kNonGridCases) {
    checkMoves(s, false);
    if (HasFatalFailure()) return;
  }
}

// The sweep loop: energies of both terms match the test's evaluation in every form, sweeps never
// raise the energy, and after convergence no single move lowers it.
void checkSweeps(const ProblemCase& s, bool expansion, bool randomOrder) {
  SCOPED_TRACE(std::string(s.name) + (expansion ? ", expansion" : ", swap") +
               (randomOrder ? ", random order" : ""));
  auto P = makeProblem(s);
  auto g = makeOptimiser(*P, expansion);
  g->setParameters(1, &randomOrder);
  setRandomLabelling(*g, *P, s.seed + 200);
  {
    // The two terms are compared one by one before any move, so that errors which cancel in the
    // total still show.
    const std::vector<int> l = labelsOf(*g, P->nPixels);
    ASSERT_NEAR(g->dataEnergy(), P->dataEnergy(l.data()), tolerance(P->dataEnergy(l.data())));
    ASSERT_NEAR(g->smoothnessEnergy(), P->smoothEnergy(l.data()),
                tolerance(P->smoothEnergy(l.data())));
  }
  double e = g->totalEnergy();
  for (int sweep = 0; sweep < 30; ++sweep) {
    // The limit of 1 runs a single sweep per call, so the energy can be checked after each one.
    const double next =
        expansion ? static_cast<Expansion&>(*g).expansion(1) : static_cast<Swap&>(*g).swap(1);
    const std::vector<int> l = labelsOf(*g, P->nPixels);
    ASSERT_NEAR(next, P->energyOf(l.data()), tolerance(next));
    ASSERT_LE(next, e + tolerance(e));
    // Stops at the first sweep that brings no gain. If the 30 sweeps end before that, the call
    // below continues with the default limit.
    if (next >= e) break;
    e = next;
  }
  // Run to convergence with the default limit, then enumerate every single move.
  const double final =
      expansion ? static_cast<Expansion&>(*g).expansion() : static_cast<Swap&>(*g).swap();
  ASSERT_LE(final, e + tolerance(e));
  const std::vector<int> l = labelsOf(*g, P->nPixels);
  ASSERT_NEAR(final, P->energyOf(l.data()), tolerance(final));
  for (int alpha = 0; alpha < P->nLabels; ++alpha) {
    for (int beta = expansion ? alpha : alpha + 1; beta < P->nLabels; ++beta) {
      // At convergence even the best single move must not be cheaper than the final labelling,
      // apart from rounding. This is a local optimum with respect to moves, not necessarily the
      // global minimum.
      EXPECT_GE(bestMove(*P, l, expansion, alpha, beta), final - tolerance(final))
          << "alpha " << alpha << " beta " << beta;
    }
  }
}

TEST(Expansion, SweepsNeverRaiseTheEnergyAndConvergeToAMoveOptimum) {
  for (const ProblemCase& s : kCases) {
    // The parity of the seed selects random order, so both orders are covered: seed 11 runs in
    // fixed order, seed 12 in random order.
    checkSweeps(s, true, s.seed % 2 == 0);
    if (HasFatalFailure()) return;
  }
  for (const ProblemCase& s : kNonGridCases) {
    checkSweeps(s, true, s.seed % 2 == 0);
    if (HasFatalFailure()) return;
  }
}

TEST(Swap, SweepsNeverRaiseTheEnergyAndConvergeToAMoveOptimum) {
  for (const ProblemCase& s : kCases) {
    checkSweeps(s, false, s.seed % 2 == 0);
    if (HasFatalFailure()) return;
  }
  for (const ProblemCase& s : kNonGridCases) {
    // The parity is reversed here, so swap uses random order on the non-grid seeds 31 and 33,
    // while expansion uses it on 32 and 34.
    checkSweeps(s, false, s.seed % 2 == 1);
    if (HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Base class behaviour.
// ---------------------------------------------------------------------------------------------

// Exposes the protected state the tests look at.
struct ExpansionProbe : Expansion {
  using Expansion::Expansion;
  const int* table() const { return m_labelTable; }
  bool randomOrder() const { return m_randomLabelOrder; }
};
struct SwapProbe : Swap {
  using Swap::Swap;
  const int* table() const { return m_labelTable; }
};

// After sorting, a permutation of 0 to n - 1 has value i at position i; a missing or doubled label
// shifts at least one entry.
bool isPermutation(const int* t, int n) {
  std::vector<int> v(t, t + n);
  std::sort(v.begin(), v.end());
  for (int i = 0; i < n; ++i)
    if (v[i] != i) return false;
  return true;
}

double zeroData[64];
// A 4 x 4 table with 0 on the diagonal and 1 elsewhere, so it fits only problems with 4 labels.
double pottsV4[16] = {0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0};
// The first 16 entries are 1 and the other 48 are 0, so grids that rely on unit weights must have
// at most 16 pixels; the largest one below has 12.
double unitWeights[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

TEST(GCoptimization, FreshOptimiserHasZeroLabelsAndKeepsTheTableInFixedOrder) {
  DataCost d(zeroData);
  SmoothnessCost sm(pottsV4, unitWeights, unitWeights);
  EnergyFunction ef(&d, &sm);
  ExpansionProbe g(4, 3, 4, &ef);
  g.initialize();
  for (int p = 0; p < 12; ++p) EXPECT_EQ(g.getLabel(p), 0);
  EXPECT_TRUE(g.randomOrder());
  bool off = false;
  g.setParameters(1, &off);
  EXPECT_FALSE(g.randomOrder());
  // Pixels 0, 3, 6 and 9 get labels 0 to 3, so the sweeps have work to do and the later
  // clearAnswer has labels to reset.
  for (int i = 0; i < 4; ++i) g.setLabel(3 * i, i);
  g.expansion(5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.table()[i], i);
  g.clearAnswer();
  for (int p = 0; p < 12; ++p) EXPECT_EQ(g.getLabel(p), 0);
}

TEST(GCoptimization, ScrambleKeepsAPermutationOfTheLabels) {
  DataCost d(zeroData);
  SmoothnessCost sm(pottsV4, unitWeights, unitWeights);
  EnergyFunction ef(&d, &sm);
  SwapProbe g(2, 2, 4, &ef);
  g.initialize();
  for (int k = 0; k < 20; ++k) {
    g.scramble_label_table();
    ASSERT_TRUE(isPermutation(g.table(), 4));
  }
  g.swap(3);  // random order is on by default
  EXPECT_TRUE(isPermutation(g.table(), 4));

  // With random order on, each sweep shuffles: 32 exchanges among 16 labels leave the identity
  // with negligible probability, whatever the clock gives as seed.
  SmoothnessCost truncated(1, 2.0, 1.0);
  EnergyFunction ef16(&d, &truncated);
  // A single pixel has no neighbours, and its 16 labels use 16 of the 64 data costs. The truncated
  // form takes parameters, so no 16 x 16 table has to be supplied.
  ExpansionProbe e16(1, 1, 16, &ef16);
  SwapProbe s16(1, 1, 16, &ef16);
  e16.initialize();
  s16.initialize();
  e16.expansion(1);
  s16.swap(1);
  for (const int* t : {e16.table(), s16.table()}) {
    EXPECT_TRUE(isPermutation(t, 16));
    EXPECT_FALSE(std::is_sorted(t, t + 16));
  }
}

TEST(GCoptimization, WrongParameterCountPrintsAndChangesNothing) {
  DataCost d(zeroData);
  SmoothnessCost sm(pottsV4, unitWeights, unitWeights);
  EnergyFunction ef(&d, &sm);
  ExpansionProbe g(2, 2, 4, &ef);
  // Both settings are tried, because a call that forced one fixed value would go unnoticed with
  // the other.
  for (bool setting : {false, true}) {
    g.setParameters(1, &setting);
    ::testing::internal::CaptureStdout();
    // The pointer is null, so the wrong count has to be noticed before the value is read.
    g.setParameters(2, nullptr);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "\nInvalid number of parameters, can only set one parameter\\that is boolean label order\n");
    EXPECT_EQ(g.randomOrder(), setting);
  }
}

TEST(GCoptimization, SmallEnergiesWorkedOutByHand) {
  // 2 x 1 grid, labels (0, 1), V(0, 1) = 3, horizontal weight 2 at pixel 0.
  double V[4] = {0, 3, 3, 0};
  // Pixel 1 has no right neighbour and a single row has no vertical links. Those weights are NaN,
  // so adding one of them to a sum would make the exact comparisons below fail.
  double h[2] = {2, std::numeric_limits<double>::quiet_NaN()};
  double v[2] = {std::numeric_limits<double>::quiet_NaN(),
                 std::numeric_limits<double>::quiet_NaN()};
  double D[4] = {1, 2, 4, 8};
  DataCost d(D);
  SmoothnessCost sm(V, h, v);
  EnergyFunction ef(&d, &sm);
  Expansion g(2, 1, 2, &ef);
  g.initialize();
  g.setLabel(1, 1);
  // The one link costs 2 * V(0, 1) = 2 * 3 = 6. Pixel 0 with label 0 costs 1 and pixel 1 with
  // label 1 costs 8, so the total is 15.
  EXPECT_EQ(g.smoothnessEnergy(), 6.0);
  EXPECT_EQ(g.dataEnergy(), 1.0 + 8.0);
  EXPECT_EQ(g.totalEnergy(), 15.0);

  // Non-grid: the edge (0, 1) of weight 0.5 counts once.
  SmoothnessCost plain(V, nullptr, nullptr);
  plain.m_hasEdgeWeights = false;
  EnergyFunction ef2(&d, &plain);
  Swap s(2, 2, &ef2);
  s.setNeighbors(0, 1, 0.5);
  s.initialize();
  s.setLabel(0, 1);
  // The labels are now (1, 0): the link costs 0.5 * 3 = 1.5, and the data costs are D[1] = 2 and
  // D[2] = 4.
  EXPECT_EQ(s.smoothnessEnergy(), 1.5);
  EXPECT_EQ(s.dataEnergy(), 2.0 + 4.0);
}

// ---------------------------------------------------------------------------------------------
// Orders, sweep counts and small cases.
// ---------------------------------------------------------------------------------------------

// Data callback that records its calls; on a 1 x n strip each pixel strongly keeps label p.
std::vector<std::pair<int, int>> dataCalls;
// The gap of 1000 against a smoothness cost of zero means no move changes a label, which keeps the
// number of calls in each move predictable.
double recordingKeepOwnLabel(int p, int l) {
  dataCalls.emplace_back(p, l);
  return l == p ? 0.0 : 1000.0;
}

TEST(Expansion, FixedOrderTriesLabelsInIncreasingOrder) {
  const int n = 5;
  double V[25] = {};
  DataCost d(recordingKeepOwnLabel);
  SmoothnessCost sm(V, unitWeights, unitWeights);
  sm.m_hasEdgeWeights = false;
  EnergyFunction ef(&d, &sm);
  Expansion g(n, 1, n, &ef);
  g.initialize();
  for (int p = 0; p < n; ++p) g.setLabel(p, p);
  bool off = false;
  g.setParameters(1, &off);
  // Calls made during setup are dropped, so the positions below count from the start of the sweep.
  dataCalls.clear();
  g.expansion(1);
  // n calls for the first energy, then per move (p, l(p)), (p, alpha) for the n - 1 pixels
  // without alpha, then n calls for the final energy.
  ASSERT_EQ(dataCalls.size(), static_cast<std::size_t>(n + n * 2 * (n - 1) + n));
  for (int alpha = 0; alpha < n; ++alpha) {
    // With 5 labels the record holds 5 + 40 + 5 = 50 calls, and each move takes 8 of them. The
    // move on alpha 2 therefore starts at 5 + 2 * 8 = 21.
    const std::size_t first = n + static_cast<std::size_t>(alpha) * 2 * (n - 1);
    EXPECT_EQ(dataCalls[first].second, dataCalls[first].first);  // current label first
    EXPECT_EQ(dataCalls[first + 1].second, alpha) << "move " << alpha;
  }
  for (int p = 0; p < n; ++p) EXPECT_EQ(g.getLabel(p), p);
}

TEST(Swap, FixedOrderTriesPairsFromTheLargestPartner) {
  const int n = 4;
  double V[16] = {};
  DataCost d(recordingKeepOwnLabel);
  SmoothnessCost sm(V, unitWeights, unitWeights);
  sm.m_hasEdgeWeights = false;
  EnergyFunction ef(&d, &sm);
  Swap g(n, 1, n, &ef);
  g.initialize();
  for (int p = 0; p < n; ++p) g.setLabel(p, p);
  bool off = false;
  g.setParameters(1, &off);
  dataCalls.clear();
  g.swap(1);
  // Each move has pixels alpha and beta, each called for beta and then alpha.
  const std::vector<std::pair<int, int>> expected = {{0, 3}, {0, 2}, {0, 1},
                                                     {1, 3}, {1, 2}, {2, 3}};
  // Six pairs with 4 calls each, plus 4 calls for the energy before and 4 after, give 32. Move 3,
  // the pair (1, 3), starts at 4 + 4 * 3 = 16.
  ASSERT_EQ(dataCalls.size(), n + 4 * expected.size() + n);
  for (std::size_t m = 0; m < expected.size(); ++m) {
    const int alpha = expected[m].first, beta = expected[m].second;
    const std::vector<std::pair<int, int>> move(dataCalls.begin() + n + 4 * m,
                                                dataCalls.begin() + n + 4 * m + 4);
    // Pixel p holds label p, so only the pixels numbered alpha and beta take part, and alpha comes
    // first because it is smaller.
    const std::vector<std::pair<int, int>> want = {
        {alpha, beta}, {alpha, alpha}, {beta, beta}, {beta, alpha}};
    EXPECT_EQ(move, want) << "move " << m;
  }
  for (int p = 0; p < n; ++p) EXPECT_EQ(g.getLabel(p), p);
}

// Counts energy evaluations: the sweep loop evaluates once before the first sweep and once
// after every sweep. `falling` makes every evaluation lower than the one before.
template <class Base>
struct CountingProbe : Base {
  using Base::Base;
  int evaluations = 0;
  bool falling = false;
  // Overriding the data term is enough to count evaluations, because the sweep loop reaches it
  // through virtual dispatch. With falling set, the first result is lowered by 10, the second by
  // 20 and so on, so the loop never sees the energy level off.
  double dataEnergy() override {
    ++evaluations;
    return Base::dataEnergy() - (falling ? 10.0 * evaluations : 0.0);
  }
};

template <class Opt>
void checkSweepCounts(double (*run)(Opt&, int)) {
  // Label 1 is the cheapest at -7. A start from label 0 falls from -5 to -7 in the first sweep and
  // cannot fall further in the second, which is why the limit of 100 ends after 2 sweeps.
  double D[3] = {-5, -7, -6};
  double V[9] = {};
  DataCost d(D);
  SmoothnessCost sm(V, unitWeights, unitWeights);
  sm.m_hasEdgeWeights = false;
  EnergyFunction ef(&d, &sm);
  struct Case {
    bool falling;
    int limit, sweeps;
    const char* name;
  };
  const Case cases[] = {
      {false, 1, 1, "one iteration, negative energy"},
      {false, 100, 2, "stops after the sweep that does not lower the energy"},
      {true, 3, 3, "limit of three with falling energy"},
      {true, 0, 1, "a limit below one still runs one sweep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingProbe<Opt> g(1, 1, 3, &ef);
    g.initialize();
    g.clearAnswer();
    bool off = false;
    g.setParameters(1, &off);
    g.falling = c.falling;
    run(g, c.limit);
    // One evaluation comes before the first sweep, so 2 sweeps mean 3 evaluations. Setup must not
    // evaluate the energy, as the counter is not reset.
    EXPECT_EQ(g.evaluations, 1 + c.sweeps);
    EXPECT_EQ(g.getLabel(0), 1);
  }
  // optimize(1, t) is one sweep.
  CountingProbe<Opt> g(1, 1, 3, &ef);
  g.initialize();
  g.clearAnswer();
  // Starting from -1 shows that optimize really writes the time, since the check below accepts
  // only values from 0 up.
  float t = -1;
  g.optimize(1, t);
  EXPECT_EQ(g.evaluations, 2);
  EXPECT_GE(t, 0.0f);
}

TEST(Expansion, SweepLoopRunsWhileTheEnergyFallsUpToTheLimit) {
  // The lambda captures nothing and so converts to the function pointer. The template argument is
  // spelled out because it cannot be deduced from a lambda.
  checkSweepCounts<Expansion>([](Expansion& g, int limit) { return g.expansion(limit); });
}

TEST(Swap, SweepLoopRunsWhileTheEnergyFallsUpToTheLimit) {
  checkSweepCounts<Swap>([](Swap& g, int limit) { return g.swap(limit); });
}

TEST(Expansion, SinglePixelTakesACheapestLabel) {
  struct Case {
    double D[4];
    int start, alpha, afterMove, afterSweep;
    const char* name;
  };
  // Each row gives the start label, the alpha of a single move, and the labels after that move and
  // after a full sweep. In the third row the move on 2 lowers the cost from 5 to 3, while the
  // sweep passes through 4 and 3 down to 2 at label 3.
  const Case cases[] = {
      {{2, 2, 5, 9}, 0, 1, 0, 0, "tie with alpha keeps the label"},
      {{5, 1, 1, 9}, 0, 1, 1, 1, "a later tie keeps the earlier cheapest"},
      {{5, 4, 3, 2}, 0, 2, 2, 3, "the cheapest is the last label"},
      {{-1, 4, 3, 2}, 3, 0, 0, 0, "negative cost"},
  };
  double V[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double D[4] = {c.D[0], c.D[1], c.D[2], c.D[3]};
    DataCost d(D);
    SmoothnessCost sm(V, unitWeights, unitWeights);
    EnergyFunction ef(&d, &sm);
    Expansion g(1, 1, 4, &ef);
    g.initialize();
    bool off = false;
    g.setParameters(1, &off);
    g.setLabel(0, c.start);
    EXPECT_EQ(g.alpha_expansion(c.alpha), c.D[c.afterMove]);
    EXPECT_EQ(g.getLabel(0), c.afterMove);
    // The start label is restored because the single move may have changed it, and the sweep is
    // meant to begin from the same place.
    g.setLabel(0, c.start);
    EXPECT_EQ(g.expansion(1), c.D[c.afterSweep]);
    EXPECT_EQ(g.getLabel(0), c.afterSweep);
  }
}

TEST(GCoptimization, EmptyMovesChangeNothing) {
  double D[8] = {1, 2, 3, 4, 4, 3, 2, 1};
  DataCost d(D);
  SmoothnessCost sm(pottsV4, unitWeights, unitWeights);
  EnergyFunction ef(&d, &sm);
  Swap s(2, 1, 4, &ef);
  s.initialize();
  s.setLabel(1, 1);
  // Neither pixel has label 2 or 3, so the labels stay (0, 1): data costs 1 and 3 plus one Potts
  // step of 1 make 5.
  EXPECT_EQ(s.alpha_beta_swap(2, 3), 1.0 + 3.0 + 1.0);
  EXPECT_EQ(s.getLabel(0), 0);
  EXPECT_EQ(s.getLabel(1), 1);

  Expansion e(2, 1, 4, &ef);
  e.initialize();
  EXPECT_EQ(e.alpha_expansion(0), 1.0 + 4.0);  // every pixel already has alpha
  EXPECT_EQ(e.getLabel(0), 0);
  EXPECT_EQ(e.getLabel(1), 0);

  // A problem without pixels: every move is empty.
  Expansion none(0, 3, 4, &ef);
  none.initialize();
  // With width 0 there are no pixels, so both sums are empty and the energy is exactly 0.
  EXPECT_EQ(none.expansion(), 0.0);
  SmoothnessCost plain(pottsV4, nullptr, nullptr);
  plain.m_hasEdgeWeights = false;
  EnergyFunction efPlain(&d, &plain);
  Swap noneSwap(0, 4, &efPlain);
  noneSwap.initialize();
  EXPECT_EQ(noneSwap.swap(), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Process-ending conditions.
// ---------------------------------------------------------------------------------------------

struct Fixture {
  // Members are initialised in the order they are declared. The array and the cost objects must
  // therefore come before the energies that take their addresses.
  double D[16] = {};
  DataCost d{D};
  SmoothnessCost sm{pottsV4, unitWeights, unitWeights};
  SmoothnessCost truncated{1, 2.0, 1.0};
  EnergyFunction ef{&d, &sm};
  EnergyFunction efTruncated{&d, &truncated};
};

TEST(GCoptimizationDeathTest, IllegalLabelsEndTheProcess) {
  Fixture f;
  const char* text = "\n Illegal Label to Expand On \n";
  // With 4 labels, -1 and 4 are the nearest values outside the valid range 0 to 3.
  for (int label : {-1, 4}) {
    EXPECT_EXIT(
        {
          Expansion g(2, 2, 4, &f.ef);
          g.initialize();
          g.alpha_expansion(label);
        },
        ::testing::ExitedWithCode(1), text);
    EXPECT_EXIT(
        {
          Swap g(2, 2, 4, &f.ef);
          g.initialize();
          g.alpha_beta_swap(label, 1);
        },
        ::testing::ExitedWithCode(1), text);
    // Swap takes two labels, so the bad one is tried in each position while the other is the valid
    // label 1.
    EXPECT_EXIT(
        {
          Swap g(2, 2, 4, &f.ef);
          g.initialize();
          g.alpha_beta_swap(1, label);
        },
        ::testing::ExitedWithCode(1), text);
  }
}

TEST(GCoptimizationDeathTest, BadSizesEndTheProcess) {
  Fixture f;
  // The constructor itself has to end the process, so building a temporary is enough. The expected
  // texts are regular expressions, which is why the asterisk in the last one is escaped.
  EXPECT_EXIT(Expansion(-1, 2, 3, &f.ef), ::testing::ExitedWithCode(1),
              "Illegal negative parameters");
  EXPECT_EXIT(Swap(2, 2, -3, &f.ef), ::testing::ExitedWithCode(1), "Illegal negative parameters");
  EXPECT_EXIT(Swap(-4, 3, &f.ef), ::testing::ExitedWithCode(1), "Illegal negative parameters");
  // A pixel count beyond int is refused before anything is allocated for it.
  EXPECT_EXIT(Expansion(65536, 65536, 2, &f.ef), ::testing::ExitedWithCode(1),
              "Grid too large: width \\* height exceeds the largest pixel count");
}

// The expected texts are the asserted expressions themselves. The test needs assertions to be
// compiled in, and rewording an assert means changing the text here too.
TEST(GCoptimizationDeathTest, OutOfRangePixelsAndLabelsFailAssertions) {
  Fixture f;
  Expansion g(3, 2, 4, &f.ef);
  EXPECT_DEATH(g.getLabel(-1), "pixel >= 0 && pixel < m_nPixels");
  // A 3 x 2 grid has pixels 0 to 5 and the problem has labels 0 to 3, so 6 and 4 are the first
  // values past the end.
  EXPECT_DEATH(g.getLabel(6), "pixel >= 0 && pixel < m_nPixels");
  const char* setText = "label >= 0 && label < m_nLabels && pixel >= 0 && pixel < m_nPixels";
  EXPECT_DEATH(g.setLabel(0, 4), setText);
  EXPECT_DEATH(g.setLabel(0, -1), setText);
  EXPECT_DEATH(g.setLabel(6, 0), setText);
  EXPECT_DEATH(g.setNeighbors(0, 1, 1.0), "m_grid_graph == 0");
  Swap s(4, 4, &f.ef);
  const char* nbText = "pixel1 < m_nPixels && pixel1 >= 0 && pixel2 < m_nPixels && pixel2 >= 0";
  EXPECT_DEATH(s.setNeighbors(0, 4, 1.0), nbText);
  EXPECT_DEATH(s.setNeighbors(-1, 2, 1.0), nbText);
}

TEST(GCoptimizationDeathTest, FailedAllocationsEndTheProcess) {
  // The countdown is the number of allocations that still succeed: 0 fails the first, 1 the
  // second. It is set inside the statement, so it takes effect in the child process of the death
  // test, and a new allocation in a constructor would shift these numbers.
  Fixture f;
  // Constructors: labelling, then scratch and label table (grid); lists first (non-grid).
  EXPECT_EXIT((setAllocationFailureCountdown(0), Expansion(2, 2, 4, &f.ef)),
              ::testing::ExitedWithCode(1), "\n out of memory \n");
  EXPECT_EXIT((setAllocationFailureCountdown(1), Expansion(2, 2, 4, &f.ef)),
              ::testing::ExitedWithCode(1), "\n Not enough memory \n");
  EXPECT_EXIT((setAllocationFailureCountdown(2), Expansion(2, 2, 4, &f.ef)),
              ::testing::ExitedWithCode(1), "\n Not enough memory \n");
  EXPECT_EXIT((setAllocationFailureCountdown(0), Swap(4, 4, &f.ef)), ::testing::ExitedWithCode(1),
              "\n Not enough memory \n");
  EXPECT_EXIT((setAllocationFailureCountdown(1), Swap(4, 4, &f.ef)), ::testing::ExitedWithCode(1),
              "\n out of memory \n");
  EXPECT_EXIT((setAllocationFailureCountdown(3), Swap(2, 2, 4, &f.ef)),
              ::testing::ExitedWithCode(1), "\n Not enough memory \n");
  // The countdown starts after construction, so the allocation that fails is the one made by
  // setNeighbors.
  EXPECT_EXIT(
      {
        Swap s(3, 4, &f.ef);
        setAllocationFailureCountdown(0);
        s.setNeighbors(0, 1, 1.0);
      },
      ::testing::ExitedWithCode(1), "\n Not enough memory \n");
  // The truncated table.
  EXPECT_EXIT(
      {
        Expansion g(2, 2, 4, &f.efTruncated);
        setAllocationFailureCountdown(0);
        g.initialize();
      },
      ::testing::ExitedWithCode(1), "Not enough memory!\n");
  // The variable handles of a move.
  expectExit(Stream::Stdout, 1, "^\nOut of memory, exiting$", [&] {
    Expansion g(2, 2, 4, &f.ef);
    g.initialize();
    // Set after initialize, so that the first allocation of the move fails and not one from the
    // setup.
    setAllocationFailureCountdown(0);
    g.alpha_expansion(1);
  });
  EXPECT_EXIT(
      {
        Swap g(2, 2, 4, &f.ef);
        g.initialize();
        setAllocationFailureCountdown(0);
        g.alpha_beta_swap(0, 1);
      },
      ::testing::ExitedWithCode(1), "Not enough memory!\n");
}

// Conditions the public interface cannot produce: a labelling that was never allocated and cost
// kinds that were never set.
struct UnsetStateProbe : Expansion {
  using Expansion::Expansion;
  // The pointer is cleared after the release, so that clearAnswer finds a missing labelling and
  // not a dangling pointer.
  void dropLabelling() {
    delete[] m_labeling;
    m_labeling = nullptr;
  }
  // Writes the kinds directly. The tests pass 3 for a cost that was never set, and dataEnergy
  // below treats the same value as unset, so the two must agree.
  void setKinds(int data, int smooth) {
    m_dataKind = data;
    m_smoothKind = smooth;
  }
  // The sweep loop evaluates the energy before the sweep checks the kinds; an unset data cost
  // counts as 0 here so that the check is reached.
  double dataEnergy() override { return m_dataKind == 3 ? 0.0 : Expansion::dataEnergy(); }
};

TEST(GCoptimizationDeathTest, MissingLabellingOrCostsEndTheProcess) {
  Fixture f;
  // This message goes to standard output, while EXPECT_EXIT matches only standard error, hence the
  // separate helper.
  expectExit(Stream::Stdout, 1, "^First initialize algorithm$", [&] {
    UnsetStateProbe g(2, 2, 4, &f.ef);
    g.dropLabelling();
    g.clearAnswer();
  });
  EXPECT_EXIT(
      {
        UnsetStateProbe g(2, 2, 4, &f.ef);
        g.initialize();
        g.setKinds(3, COST_ARRAY);
        g.expansion(1);
      },
      ::testing::ExitedWithCode(1),
      "\n You have to set up the data cost before running optimization \n");
  // Only the smoothness kind is unset here and only the data kind above, so each message can be
  // traced to one missing cost.
  EXPECT_EXIT(
      {
        UnsetStateProbe g(2, 2, 4, &f.ef);
        g.initialize();
        g.setKinds(COST_ARRAY, 3);
        g.expansion(1);
      },
      ::testing::ExitedWithCode(1),
      "\n You have to set up the smoothness cost before running optimization \n");
}

}  // namespace
