// The message passers on several threads against themselves on one: bit-identical messages,
// bounds, labellings and energies on every smoothness form, label counts 2 (the scalar form of
// truncated linear), 3, 16 and 64, and widths 1, 2 and odd.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"
#include "message_kernels.h"
#include "message_passing_testing.h"

namespace {

using namespace mptest;

// The message store of a sequential message passer, for comparison bit for bit.
template <class Optimiser>
class Exposed : public Optimiser {
 public:
  using Optimiser::Optimiser;
  std::vector<double> messages() const {
    const std::size_t count = this->m_messageBytes / sizeof(double);
    return std::vector<double>(this->m_messages, this->m_messages + count);
  }
};

struct Outcome {
  std::vector<int> labels;
  std::vector<double> messages;
  double bound;
  double energy;
};

// Bit for bit, so that NaN and the sign of zero count too.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSame(const Outcome& actual, const Outcome& expected) {
  EXPECT_EQ(actual.labels, expected.labels);
  EXPECT_TRUE(sameBits(actual.bound, expected.bound)) << actual.bound << " " << expected.bound;
  EXPECT_TRUE(sameBits(actual.energy, expected.energy)) << actual.energy << " " << expected.energy;
  ASSERT_EQ(actual.messages.size(), expected.messages.size());
  for (std::size_t i = 0; i < actual.messages.size(); ++i) {
    ASSERT_TRUE(sameBits(actual.messages[i], expected.messages[i])) << "message element " << i;
  }
}

// Two optimize calls (the messages persist in between) with `threads` threads.
template <class Optimiser>
std::vector<Outcome> run(const Problem& pb, int threads) {
  GridCosts energy(pb);
  auto opt = make<Optimiser>(pb, energy);
  opt->setThreads(threads);
  std::vector<Outcome> outcomes;
  for (int iterations : {1, 3}) {
    float t;
    opt->optimize(iterations, t);
    std::vector<double> messages;
    if constexpr (std::is_base_of<SequentialMessagePassing, Optimiser>::value) {
      messages = opt->messages();
    }
    outcomes.push_back(
        {labels(*opt, pb.pixels()), messages, opt->lowerBound(), opt->totalEnergy()});
  }
  return outcomes;
}

struct Form {
  Smooth kind;
  bool untabulated;
  const char* name;
};
const Form kForms[] = {
    {Smooth::L1, false, "L1"},
    {Smooth::L2, false, "L2"},
    {Smooth::TABLE, false, "TABLE"},
    {Smooth::CALLBACK, false, "CALLBACK_tabulated"},
    {Smooth::CALLBACK, true, "CALLBACK"},
};

template <class Optimiser>
void expectEveryThreadCountAgrees(const char* name, const Form& form) {
  {
    for (int n : {2, 3, 16, 64}) {
      if (form.untabulated && n == 64) {
        continue;  // one thread whatever the count, and n^2 calls per message
      }
      for (int width : {1, 2, 7}) {
        // Taller than most thread counts.
        const int height = n == 64 ? 4 : 9;
        SCOPED_TRACE(std::string(name) + " " + form.name + " " + std::to_string(n) +
                     " labels, width " + std::to_string(width));
        Problem pb = randomProblem(width, height, n, form.kind, n + width);
        if (form.kind == Smooth::TABLE) {
          // The maximum and zero forms of the table kernels.
          pb.hW[0] = -1.5;
          pb.vW[1] = 0;
        }
        auto outcomes = [&](int threads) {
          if (!form.untabulated) {
            return run<Optimiser>(pb, threads);
          }
          ::testing::internal::CaptureStderr();  // BPS's warning
          std::vector<Outcome> result = run<Untabulated<Optimiser>>(pb, threads);
          ::testing::internal::GetCapturedStderr();
          return result;
        };
        const std::vector<Outcome> one = outcomes(1);
        // Two and three bands, and more threads than rows.
        const std::vector<int> counts =
            width == 7 ? std::vector<int>{2, 3, 16} : std::vector<int>{3};
        for (int threads : counts) {
          SCOPED_TRACE(std::to_string(threads) + " threads");
          const std::vector<Outcome> many = outcomes(threads);
          for (std::size_t i = 0; i < one.size(); ++i) {
            expectSame(many[i], one[i]);
          }
        }
      }
    }
  }
}

class ThreadCounts : public ::testing::TestWithParam<Form> {};

TEST_P(ThreadCounts, TRWSIsBitIdentical) {
  expectEveryThreadCountAgrees<Exposed<TRWS>>("TRWS", GetParam());
}
TEST_P(ThreadCounts, BPSIsBitIdentical) {
  expectEveryThreadCountAgrees<Exposed<BPS>>("BPS", GetParam());
}
TEST_P(ThreadCounts, MaxProdBPIsBitIdentical) {
  expectEveryThreadCountAgrees<MaxProdBP>("MaxProdBP", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, ThreadCounts, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& param) {
                           return std::string(param.param.name);
                         });

// A wide grid: many chunks per band, so that the bands overlap in time.
TEST(Threads, WideGridIsBitIdentical) {
  Problem pb = randomProblem(300, 6, 3, Smooth::L1, 5);
  const std::vector<Outcome> one = run<Exposed<TRWS>>(pb, 1);
  const std::vector<Outcome> many = run<Exposed<TRWS>>(pb, 4);
  for (std::size_t i = 0; i < one.size(); ++i) expectSame(many[i], one[i]);
}

// Bands shared out among fewer threads, in shapes of every kind: one row and one column per
// band and chunk, a chunk wider than the grid, bands that do not divide the height.
TEST(Threads, EveryBandAndChunkShapeIsBitIdentical) {
  struct Shape {
    int rows, chunkWidth;
  };
  const Shape shapes[] = {{1, 1}, {2, 3}, {4, 64}};
  for (Smooth kind : {Smooth::L1, Smooth::L2, Smooth::TABLE}) {
    for (int n : {2, 3, 16}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " form, " + std::to_string(n) +
                   " labels");
      const Problem pb = randomProblem(7, 9, n, kind, 3 * n);
      const std::vector<Outcome> trws = run<Exposed<TRWS>>(pb, 1);
      const std::vector<Outcome> bps = run<Exposed<BPS>>(pb, 1);
      for (const Shape& shape : shapes) {
        kernels::overrideWavefront(shape.rows, shape.chunkWidth);
        for (int threads : {2, 3}) {
          SCOPED_TRACE(std::to_string(shape.rows) + " rows, " + std::to_string(shape.chunkWidth) +
                       " columns, " + std::to_string(threads) + " threads");
          const std::vector<Outcome> a = run<Exposed<TRWS>>(pb, threads);
          const std::vector<Outcome> b = run<Exposed<BPS>>(pb, threads);
          for (std::size_t i = 0; i < trws.size(); ++i) {
            expectSame(a[i], trws[i]);
            expectSame(b[i], bps[i]);
          }
        }
        kernels::clearWavefrontOverride();
      }
    }
  }
}

// The labelling, recomputed here from the final messages: in raster order, each pixel takes the
// first label of least data cost plus edge costs to its left and upper neighbours' labels plus
// the messages from its right and lower neighbours, summed in that order.
std::vector<int> labellingOf(const Problem& pb, const std::vector<double>& messages) {
  const int n = pb.n;
  std::vector<int> answer(pb.pixels(), 0);
  auto pair = [&](int a, int b, double w) {
    if (pb.kind == Smooth::TABLE) {
      return pb.V[a * n + b] * w;
    }
    const double d = pb.kind == Smooth::L1 ? std::abs(a - b) : (a - b) * (a - b);
    return (std::min(d, pb.truncation) * pb.lambda) * (pb.weights ? w : 1.0);
  };
  std::vector<double> E(n);
  for (int y = 0, p = 0; y < pb.height; ++y) {
    for (int x = 0; x < pb.width; ++x, ++p) {
      for (int l = 0; l < n; ++l) {
        E[l] = pb.D[p * n + l];
        if (x > 0) E[l] += pair(answer[p - 1], l, pb.hW[p - 1]);
        if (y > 0) E[l] += pair(answer[p - pb.width], l, pb.vW[p - pb.width]);
        if (x < pb.width - 1) E[l] += messages[2 * n * p + l];
        if (y < pb.height - 1) E[l] += messages[2 * n * p + n + l];
      }
      answer[p] = static_cast<int>(std::min_element(E.begin(), E.end()) - E.begin());
    }
  }
  return answer;
}

TEST(Threads, TheLabellingIsEveryPixelsCheapestLabelGivenItsMessages) {
  for (Smooth kind : {Smooth::L1, Smooth::L2, Smooth::TABLE}) {
    for (int n : {3, 16}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " form, " + std::to_string(n) +
                     " labels, " + std::to_string(threads) + " threads");
        const Problem pb = randomProblem(7, 9, n, kind, 2 * n + 1, true);
        for (const Outcome& o : run<Exposed<TRWS>>(pb, threads)) {
          EXPECT_EQ(o.labels, labellingOf(pb, o.messages));
        }
        for (const Outcome& o : run<Exposed<BPS>>(pb, threads)) {
          EXPECT_EQ(o.labels, labellingOf(pb, o.messages));
        }
      }
    }
  }
}

// The threads on which the smoothness callback ran.
std::mutex callerMutex;
std::set<std::thread::id>& callers() {
  static std::set<std::thread::id> ids;
  return ids;
}
double recordingCallback(int p1, int p2, int l1, int l2) {
  {
    std::lock_guard<std::mutex> lock(callerMutex);
    callers().insert(std::this_thread::get_id());
  }
  return smoothCallback(p1, p2, l1, l2);
}

template <class Optimiser>
void expectCallbackOnTheCallingThread() {
  Problem pb = randomProblem(5, 8, 3, Smooth::CALLBACK, 3);
  Binding<Problem> binding(pb);
  DataCost data(pb.D.data());
  SmoothnessCost smooth(&recordingCallback);
  EnergyFunction energy(&data, &smooth);
  auto opt = makeInitialised<Optimiser>(pb.width, pb.height, pb.n, &energy);
  opt->setThreads(4);
  EXPECT_EQ(opt->getThreads(), 4);
  callers().clear();
  float t;
  opt->optimize(2, t);
  EXPECT_EQ(callers(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(Threads, ACallbackRunsOnTheCallingThreadOnly) {
  expectCallbackOnTheCallingThread<Untabulated<TRWS>>();
  expectCallbackOnTheCallingThread<Untabulated<BPS>>();
  expectCallbackOnTheCallingThread<MaxProdBP>();
}

TEST(ThreadsDeathTest, FewerThanOneThreadEndsTheProcess) {
  Problem pb = randomProblem(2, 2, 3, Smooth::L1, 1);
  GridCosts energy(pb);
  const char* message = "The number of threads must be at least 1\n";
  expectExit(message, [&] { make<TRWS>(pb, energy)->setThreads(0); });
  expectExit(message, [&] { make<BPS>(pb, energy)->setThreads(-1); });
  expectExit(message, [&] { make<MaxProdBP>(pb, energy)->setThreads(0); });
}

}  // namespace
