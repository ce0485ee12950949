/*
 * Tests the base class MRF, the cost descriptions passed to it, and the helpers for sizes,
 * allocation and fatal exits. Probe stands in for an optimiser: its cost and solver overrides only
 * log their names, so a test can compare the exact sequence of calls the base makes. Costs are
 * wrapped in a DataCost and a SmoothnessCost, joined in an EnergyFunction and given to the Probe;
 * initialize() then hands them to the matching slots, and energy queries and optimize() are
 * allowed only after that. Broken rules end the process, so those cases run as death tests that
 * check both message and status.
 */
#include "kovarn/mrf/mrf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "death_testing.h"

namespace {

using namespace mrfLib;
using mrf_test::expectExit;
using mrf_test::Stream;

// No Probe override evaluates the two callbacks; the tests look at which kind and which address
// arrive.
double dataFn(int pixel, int label) { return pixel + 10.0 * label; }
double smoothFn(int, int, int l1, int l2) { return l1 == l2 ? 0.0 : 1.0; }

// Records which of the hand-over slots initialize() calls, in order.
class Probe : public MRF {
 public:
  using MRF::MRF;
  // Grows with each logged call and is never emptied by Probe itself, so a test that wants only
  // later calls must clear it.
  std::vector<std::string> calls;
  // Returned by isValid(); clearing it lets a test take the base's path for an invalid energy.
  bool valid = true;

  bool isValid() override { return valid; }
  // The two energies differ and are exact in binary, so their sum can be compared with == and
  // neither can be dropped or counted twice unnoticed.
  double dataEnergy() override {
    calls.push_back("dataEnergy");
    return 1.5;
  }
  double smoothnessEnergy() override {
    calls.push_back("smoothnessEnergy");
    return 2.25;
  }
  void setNeighbors(int, int, double) override {}
  void optimizeAlg(int n) override { calls.push_back("optimizeAlg " + std::to_string(n)); }
  int* getAnswerPtr() override { return nullptr; }
  int getLabel(int) override { return 0; }
  void setLabel(int, int) override {}
  void clearAnswer() override {}
  void setParameters(int, void*) override {}

  // These accessors expose the state kept by the base class, so that the tests can see what its
  // constructors and initialize() stored.
  int width() const { return m_width; }
  int height() const { return m_height; }
  int nPixels() const { return m_nPixels; }
  int nLabels() const { return m_nLabels; }
  bool grid() const { return m_grid_graph; }
  bool weights() const { return m_hasEdgeWeights; }
  bool initialized() const { return m_isInitialized; }
  int dataKind() const { return m_dataKind; }
  int smoothKind() const { return m_smoothKind; }
  bool cacheSmoothFn() const { return m_cacheSmoothFn; }

 protected:
  // Each overload logs a different text, which shows not only that a slot was called but which
  // overload the base chose.
  void setData(DataCostFunction) override { calls.push_back("setData(fn)"); }
  void setData(double*) override { calls.push_back("setData(array)"); }
  void setSmoothness(double*) override { calls.push_back("setSmoothness(V)"); }
  void setSmoothness(SmoothnessCostFunction) override { calls.push_back("setSmoothness(fn)"); }
  void setSmoothness(int e, double t, double l) override {
    // std::to_string prints a double with six decimals, so a truncation of 3.0 appears as 3.000000
    // in the expected logs.
    calls.push_back("setSmoothness(" + std::to_string(e) + "," + std::to_string(t) + "," +
                    std::to_string(l) + ")");
  }
  void setCues(double*, double*) override { calls.push_back("setCues"); }
  void initializeAlg() override { calls.push_back("initializeAlg"); }
};

double kData[12] = {0};
// A table for two labels. The entries for (0,1) and (1,0) are equal, as initialize() requires of a
// table.
double kSymmetric[4] = {0, 1, 1, 0};
// One entry for each pixel of the 3 x 2 grid below, the largest grid built with weights.
double kWeights[6] = {1, 1, 1, 1, 1, 1};

TEST(SmoothnessCost, ConstructorsSetKindFlagsAndDefinedDefaults) {
  // Only the addresses are compared, so the arrays can stay unfilled and hold one element each.
  double h[1], v[1], V[1];
  const SmoothnessCost truncated(2, 4.0, 0.5);
  EXPECT_EQ(truncated.m_kind, COST_TRUNCATED);
  EXPECT_EQ(truncated.m_smoothExp, 2);
  EXPECT_EQ(truncated.m_truncation, 4.0);
  EXPECT_EQ(truncated.m_lambda, 0.5);
  EXPECT_FALSE(truncated.m_hasEdgeWeights);
  EXPECT_EQ(truncated.m_V, nullptr);
  EXPECT_EQ(truncated.m_horzWeights, nullptr);
  EXPECT_EQ(truncated.m_vertWeights, nullptr);
  EXPECT_EQ(truncated.m_costFunction, nullptr);

  // Passing the weight arrays is what turns m_hasEdgeWeights on; the caller sets no separate flag.
  const SmoothnessCost weighted(1, 3.0, 2.0, h, v);
  EXPECT_EQ(weighted.m_kind, COST_TRUNCATED);
  EXPECT_TRUE(weighted.m_hasEdgeWeights);
  EXPECT_EQ(weighted.m_horzWeights, h);
  EXPECT_EQ(weighted.m_vertWeights, v);
  EXPECT_EQ(weighted.m_V, nullptr);
  EXPECT_EQ(weighted.m_costFunction, nullptr);

  // The truncation parameters have no meaning for a table, but must be zero rather than left
  // undefined.
  const SmoothnessCost table(V, h, v);
  EXPECT_EQ(table.m_kind, COST_ARRAY);
  EXPECT_TRUE(table.m_hasEdgeWeights);
  EXPECT_EQ(table.m_V, V);
  EXPECT_EQ(table.m_costFunction, nullptr);
  EXPECT_EQ(table.m_smoothExp, 0);
  EXPECT_EQ(table.m_truncation, 0.0);
  EXPECT_EQ(table.m_lambda, 0.0);

  const SmoothnessCost callback(smoothFn);
  EXPECT_EQ(callback.m_kind, COST_FUNCTION);
  EXPECT_FALSE(callback.m_hasEdgeWeights);
  EXPECT_EQ(callback.m_costFunction, &smoothFn);
  EXPECT_EQ(callback.m_V, nullptr);
  EXPECT_EQ(callback.m_horzWeights, nullptr);
  EXPECT_EQ(callback.m_vertWeights, nullptr);
  EXPECT_EQ(callback.m_smoothExp, 0);
}

TEST(DataCost, ConstructorsSetKindAndNullTheOtherField) {
  double D[1];
  // The argument type picks the constructor. The field that was not given must be null, so the
  // kind and the one non-null pointer agree.
  const DataCost array(D);
  EXPECT_EQ(array.m_kind, COST_ARRAY);
  EXPECT_EQ(array.m_costArray, D);
  EXPECT_EQ(array.m_costFunction, nullptr);
  const DataCost callback(dataFn);
  EXPECT_EQ(callback.m_kind, COST_FUNCTION);
  EXPECT_EQ(callback.m_costFunction, &dataFn);
  EXPECT_EQ(callback.m_costArray, nullptr);
}

TEST(MRF, ConstructorsCopyKindsAndSizes) {
  DataCost data(dataFn);
  SmoothnessCost smooth(1, 2.0, 1.0, kWeights, kWeights);
  EnergyFunction energy(&data, &smooth);

  // Four arguments describe a grid: width, height and labels, giving 3 * 2 = 6 pixels.
  const Probe grid(3, 2, 4, &energy);
  EXPECT_EQ(grid.width(), 3);
  EXPECT_EQ(grid.height(), 2);
  EXPECT_EQ(grid.nPixels(), 6);
  EXPECT_EQ(grid.nLabels(), 4);
  EXPECT_TRUE(grid.grid());
  EXPECT_TRUE(grid.weights());
  EXPECT_FALSE(grid.initialized());
  EXPECT_EQ(grid.dataKind(), COST_FUNCTION);
  EXPECT_EQ(grid.smoothKind(), COST_TRUNCATED);
  EXPECT_TRUE(grid.cacheSmoothFn());

  // Three arguments describe a general graph: pixels and labels. The weighted energy is accepted
  // here, because weights on a non-grid graph are rejected only by initialize().
  const Probe general(7, 3, &energy);
  EXPECT_EQ(general.nPixels(), 7);
  EXPECT_EQ(general.nLabels(), 3);
  EXPECT_FALSE(general.grid());
}

// initialize() hands over the costs according to their kinds, then runs initializeAlg.
TEST(MRF, InitializeCallsTheSlotsOfEachKind) {
  DataCost arrayData(kData);
  DataCost fnData(dataFn);
  SmoothnessCost table(kSymmetric, kWeights, kWeights);
  SmoothnessCost truncated(2, 3.0, 0.5);
  SmoothnessCost truncatedWeighted(1, 3.0, 0.5, kWeights, kWeights);
  SmoothnessCost callback(smoothFn);
  // A callback with the weights flag forced on must still never reach setCues.
  SmoothnessCost callbackFlagged(smoothFn);
  callbackFlagged.m_hasEdgeWeights = true;

  // Each row holds the complete log, so an extra, absent or reordered call fails. Data comes
  // first, then smoothness, then the weights if there are any, and initializeAlg last, when a
  // subclass has received its costs.
  struct Case {
    DataCost* data;
    SmoothnessCost* smooth;
    std::vector<std::string> calls;
    const char* name;
  } cases[] = {
      {&arrayData,
       &table,
       {"setData(array)", "setSmoothness(V)", "setCues", "initializeAlg"},
       "table"},
      {&fnData,
       &truncated,
       {"setData(fn)", "setSmoothness(2,3.000000,0.500000)", "initializeAlg"},
       "truncated"},
      {&arrayData,
       &truncatedWeighted,
       {"setData(array)", "setSmoothness(1,3.000000,0.500000)", "setCues", "initializeAlg"},
       "weighted"},
      {&fnData, &callback, {"setData(fn)", "setSmoothness(fn)", "initializeAlg"}, "callback"},
      {&fnData,
       &callbackFlagged,
       {"setData(fn)", "setSmoothness(fn)", "initializeAlg"},
       "callback flagged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnergyFunction energy(c.data, c.smooth);
    // Two labels match the 2 x 2 table of the first row, whose symmetry initialize() checks.
    Probe mrf(1, 2, 2, &energy);
    mrf.initialize();
    EXPECT_TRUE(mrf.initialized());
    EXPECT_EQ(mrf.calls, c.calls);
  }
}

TEST(MRF, EnergyQueriesAfterInitialize) {
  DataCost data(kData);
  SmoothnessCost smooth(1, 1.0, 1.0);
  EnergyFunction energy(&data, &smooth);
  Probe mrf(2, 1, 2, &energy);
  mrf.initialize();
  // Drops the calls made by initialize(), so the log compared at the end covers the queries alone.
  mrf.calls.clear();

  EXPECT_EQ(mrf.totalEnergy(), 3.75);
  EXPECT_EQ(mrf.checkEnergy(), 2);
  // Probe does not override lowerBound(), so this is the default of the base.
  EXPECT_EQ(mrf.lowerBound(), 0.0);
  // Starts negative so that the checks below prove optimize() wrote the time.
  float time = -1.0f;
  mrf.optimize(3, time);
  EXPECT_GE(time, 0.0f);
  EXPECT_LT(time, 10.0f);
  // checkEnergy() and lowerBound() leave no entry: the energies are asked for once each, by
  // totalEnergy().
  const std::vector<std::string> expected = {"dataEnergy", "smoothnessEnergy", "optimizeAlg 3"};
  EXPECT_EQ(mrf.calls, expected);
}

TEST(MRF, CheckArrayAcceptsSymmetricTables) {
  DataCost data(kData);
  SmoothnessCost smooth(1, 1.0, 1.0);
  EnergyFunction energy(&data, &smooth);
  Probe mrf(1, 1, 3, &energy);
  // Mirrored pairs are 1, 2 and 5. The diagonal entry 7 shows that symmetry is the only demand,
  // not a zero cost for equal labels.
  double V[9] = {0, 1, 2, 1, 0, 5, 2, 5, 7};
  mrf.checkArray(V);  // returns
  SUCCEED();
}

TEST(ElementCount, ProductsAndFailures) {
  // 2^32, so its square is 2^64, which wraps to 0 in a 64-bit size_t. The shift itself needs a
  // size_t wider than 32 bits.
  const std::size_t big = std::size_t(1) << 32;
  // A zero factor gives 0 however large the others are, but does not hide a negative one. The last
  // row is 4 * (2^31 - 1)^2 = 2^64 - 2^34 + 4, which still fits, so the overflow check must not
  // reject large products too early.
  struct Case {
    long long a, b, c, d;
    std::size_t expected;
    const char* name;
  } cases[] = {
      {512, 512, 16, 1, 512u * 512u * 16u, "plain product"},
      {5, 1, 1, 1, 5, "single factor"},
      {0, -1, 1, 1, kUnallocatable, "negative after zero"},
      {0, 1 << 30, 1 << 30, 1 << 30, 0, "zero factor"},
      {-1, 1, 1, 1, kUnallocatable, "negative"},
      {1 << 30, 1 << 30, 1 << 30, 1 << 30, kUnallocatable, "overflow"},
      {static_cast<long long>(big), static_cast<long long>(big), 1, 1, kUnallocatable, "2^64"},
      {2, 2, static_cast<long long>(INT32_MAX), static_cast<long long>(INT32_MAX),
       std::size_t(4) * INT32_MAX * INT32_MAX, "fits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elementCount(c.a, c.b, c.c, c.d), c.expected);
  }
}

TEST(AllocArray, FailsAsNullForUnallocatableSizes) {
  // The failure value of elementCount() can be passed straight in; the caller then has a single
  // null check for bad sizes and exhausted memory.
  EXPECT_EQ(allocArray<double>(kUnallocatable), nullptr);
  EXPECT_EQ(allocArray<double>(SIZE_MAX / 4), nullptr);  // byte size overflows
  // An empty array is not a failure, so it must not be null, and it still has to be released.
  int* zero = allocArray<int>(0);
  EXPECT_NE(zero, nullptr);
  delete[] zero;
}

TEST(AllocArray, CountdownHookFailsLaterAllocations) {
  // A countdown of 2 lets two allocations succeed and fails the third.
  setAllocationFailureCountdown(2);
  int* first = allocArray<int>(4);
  int* second = allocArray<int>(4);
  int* third = allocArray<int>(4);
  // -1 switches the hook off. The setting outlives this test, so leaving it armed could fail
  // allocations in later ones.
  setAllocationFailureCountdown(-1);
  int* fourth = allocArray<int>(4);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  delete[] first;
  delete[] second;
  delete[] fourth;
}

TEST(FatalExitDeathTest, WritesTextOnTheGivenStreamAndExits) {
  // The anchored pattern shows that the text is written exactly as given, with no prefix and no
  // added newline.
  EXPECT_EXIT(fatalExit(stderr, "on stderr\n", 1), ::testing::ExitedWithCode(1), "^on stderr\n$");
  EXPECT_EXIT(fatalExit(stderr, "status 3", 3), ::testing::ExitedWithCode(3), "status 3");
  // EXPECT_EXIT sees standard error only, so output on standard output needs the separate helper.
  expectExit(Stream::Stdout, 1, "^on stdout$", [] { fatalExit(stdout, "on stdout", 1); });
}

// Each fatal condition of the base: message on standard error, status 1.
TEST(MRFDeathTest, FatalConditions) {
  DataCost data(kData);
  double asymmetric[4] = {0, 1, 2, 0};
  // The NaN sits on the diagonal, where an entry is compared with itself. NaN is unequal even to
  // itself, so the symmetry check has to include the diagonal to catch it.
  double nan[4] = {std::nan(""), 1, 1, 0};
  SmoothnessCost asymmetricCost(asymmetric, kWeights, kWeights);
  SmoothnessCost nanCost(nan, kWeights, kWeights);
  // Construction accepts any of these costs; the exponent is judged later, in initialize().
  SmoothnessCost exponent3(3, 1.0, 1.0);
  SmoothnessCost weighted(1, 1.0, 1.0, kWeights, kWeights);
  SmoothnessCost plain(1, 1.0, 1.0);
  EnergyFunction asymmetricEnergy(&data, &asymmetricCost);
  EnergyFunction nanEnergy(&data, &nanCost);
  EnergyFunction exponentEnergy(&data, &exponent3);
  EnergyFunction weightedEnergy(&data, &weighted);
  EnergyFunction plainEnergy(&data, &plain);

  // The asymmetric table stops initialize() before initializeAlg() runs.
  auto initializeThenReport = [](EnergyFunction* e) {
    Probe mrf(1, 2, 2, e);
    mrf.initialize();
    // Reached only if initialize() returns. The extra text and status 0 would then both fail the
    // expectation.
    std::fputs("initializeAlg ran", stderr);
    std::exit(0);
  };
  EXPECT_EXIT(initializeThenReport(&asymmetricEnergy), ::testing::ExitedWithCode(1),
              "^Error in setSmoothness\\(\\): V is not symmetric!\n$");
  EXPECT_EXIT(initializeThenReport(&nanEnergy), ::testing::ExitedWithCode(1),
              "^Error in setSmoothness\\(\\): V is not symmetric!\n$");
  EXPECT_EXIT(initializeThenReport(&exponentEnergy), ::testing::ExitedWithCode(1),
              "^Wrong exponent in setSmoothness\\(\\)!\n$");
  // The three-argument form makes a general graph, which has no horizontal and vertical neighbours
  // for the weights to apply to.
  EXPECT_EXIT(
      {
        Probe mrf(2, 2, &weightedEnergy);
        mrf.initialize();
      },
      ::testing::ExitedWithCode(1), "^Edge multiplier cannot be used with non-grid graphs\n$");

  EXPECT_EXIT(
      {
        Probe mrf(1, 2, 2, &plainEnergy);
        mrf.checkEnergy();
      },
      ::testing::ExitedWithCode(1), "^Call initialize\\(\\) first,exiting!$");
  EXPECT_EXIT(
      {
        Probe mrf(1, 2, 2, &plainEnergy);
        mrf.totalEnergy();
      },
      ::testing::ExitedWithCode(1), "^Call initialize\\(\\) first!\n$");
  EXPECT_EXIT(
      {
        Probe mrf(1, 2, 2, &plainEnergy);
        float t;
        mrf.optimize(1, t);
      },
      ::testing::ExitedWithCode(1), "^run initialize\\(\\) first!\n$");
  // initialize() has not run here either, yet the message is about the invalid energy: validity is
  // tested before initialization. The optimize() case below relies on the same order.
  EXPECT_EXIT(
      {
        Probe mrf(1, 2, 2, &plainEnergy);
        mrf.valid = false;
        mrf.totalEnergy();
      },
      ::testing::ExitedWithCode(1), "^totalEnergy\\(\\) cannot be called for invalid energy!\n$");
  EXPECT_EXIT(
      {
        Probe mrf(1, 2, 2, &plainEnergy);
        mrf.valid = false;
        float t;
        mrf.optimize(1, t);
      },
      ::testing::ExitedWithCode(1), "^optimize\\(\\) cannot be called for invalid energy!\n$");
}

TEST(MRFDeathTest, IllegalSizesEndTheProcess) {
  DataCost data(kData);
  SmoothnessCost plain(1, 1.0, 1.0);
  EnergyFunction energy(&data, &plain);
  const int maxInt = std::numeric_limits<int>::max();
  // Each argument is negative in turn, for the grid form and then for the general form, so no
  // single check can cover for another.
  EXPECT_EXIT(Probe(-1, 2, 2, &energy), ::testing::ExitedWithCode(1),
              "Illegal negative parameters");
  EXPECT_EXIT(Probe(2, -1, 2, &energy), ::testing::ExitedWithCode(1),
              "Illegal negative parameters");
  EXPECT_EXIT(Probe(2, 2, -1, &energy), ::testing::ExitedWithCode(1),
              "Illegal negative parameters");
  EXPECT_EXIT(Probe(-3, 2, &energy), ::testing::ExitedWithCode(1), "Illegal negative parameters");
  EXPECT_EXIT(Probe(3, -2, &energy), ::testing::ExitedWithCode(1), "Illegal negative parameters");
  EXPECT_EXIT(Probe(maxInt, 2, 2, &energy), ::testing::ExitedWithCode(1), "Grid too large");
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and pass for an empty grid, so the
  // check cannot rely on the wrapped product.
  EXPECT_EXIT(Probe(65536, 65536, 2, &energy), ::testing::ExitedWithCode(1), "Grid too large");
  // Pixels need labels; an empty problem needs none.
  EXPECT_EXIT(Probe(2, 2, 0, &energy), ::testing::ExitedWithCode(1),
              "^\n Illegal parameters: pixels without labels \n$");
  EXPECT_EXIT(Probe(3, 0, &energy), ::testing::ExitedWithCode(1),
              "^\n Illegal parameters: pixels without labels \n$");
  // These run in the test process itself, so a wrongly fired check would end the whole test
  // program.
  EXPECT_EQ(Probe(0, 3, 0, &energy).nPixels(), 0);
  EXPECT_EQ(Probe(0, 0, &energy).nLabels(), 0);
}

}  // namespace
