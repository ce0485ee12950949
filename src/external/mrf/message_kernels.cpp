// The baseline variant of the message-passing sweeps, and the choice of variant.

#include "message_kernels.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>

#include "kovarn/mrf/mrf.h"

#include "kovarn/mrf/regions-maxprod.h"
#include "kovarn/mrf/typeTruncatedQuadratic2D.h"

#define KOVARN_MRF_VECTOR_BYTES 16
#define KOVARN_MRF_KERNEL_NAMESPACE baseline
#include "message_kernels.inc"
#undef KOVARN_MRF_KERNEL_NAMESPACE
#undef KOVARN_MRF_VECTOR_BYTES

namespace mrfLib {
namespace kernels {

bool supported(Isa isa) {
  switch (isa) {
    case Isa::BASELINE:
      return true;
    case Isa::AVX2:
#if defined(__x86_64__) || defined(__i386__)
      // Also safe before static constructors have run; checks the operating system's support.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

namespace {
// -1, or the Isa that overrideIsa set.
std::atomic<int> overridden{-1};
}  // namespace

void overrideIsa(Isa isa) {
  assert(supported(isa));
  overridden.store(static_cast<int>(isa));
}

void clearIsaOverride() { overridden.store(-1); }

Isa selectedIsa() {
  const int override = overridden.load();
  if (override >= 0) {
    return static_cast<Isa>(override);
  }
  // A function-local static: chosen once, and safely when threads race to the first call.
  static const Isa isa = [] {
    const char* forced = std::getenv("KOVARN_MRF_BASELINE");
    if (forced != nullptr && std::strcmp(forced, "1") == 0) {
      return Isa::BASELINE;
    }
    return supported(Isa::AVX2) ? Isa::AVX2 : Isa::BASELINE;
  }();
  return isa;
}

namespace {
// Rows and columns of the bands and chunks set by overrideWavefront; 0: none.
std::atomic<int> overrideRows{0};
std::atomic<int> overrideChunkWidth{0};

// Rows of a band at the most, and pixels of a chunk about. A band boundary costs a transfer of
// the messages along it between cores in every sweep, and the bound's terms of a band are kept
// until the band is summed: bands of some tens of rows keep both small. The chunks are long
// enough that the waits between bands cost little beside them, short enough that the threads
// idle for a small part of a sweep at its turns.
constexpr int kBandRows = 48;
constexpr int kChunkPixels = 1024;
}  // namespace

void overrideWavefront(int rows, int chunkWidth) {
  assert(rows >= 1 && chunkWidth >= 1);
  overrideRows.store(rows);
  overrideChunkWidth.store(chunkWidth);
}

void clearWavefrontOverride() {
  overrideRows.store(0);
  overrideChunkWidth.store(0);
}

Wavefront wavefrontShape(int width, int height, int threads) {
  Wavefront w;
  w.progress = nullptr;
  w.terms = nullptr;
  w.termStride = 0;
  w.partial = nullptr;
  w.partialDone = nullptr;
  w.threads = threads < height ? threads : height;
  if (w.threads <= 1) {
    w.threads = 1;
    w.bands = 1;
    w.rows = height;
    w.chunkWidth = width;
    return w;
  }
  // As many bands for every thread, each thread taking the same number of bands.
  const int rows = overrideRows.load();
  const long long perThread = (height + static_cast<long long>(w.threads) * kBandRows - 1) /
      (static_cast<long long>(w.threads) * kBandRows);
  const long long bands = perThread * w.threads;
  w.rows = rows > 0 ? rows : static_cast<int>((height + bands - 1) / bands);
  w.bands = static_cast<int>((static_cast<long long>(height) + w.rows - 1) / w.rows);
  if (w.threads > w.bands) {
    w.threads = w.bands;
  }
  if (w.threads <= 1) {
    return wavefrontShape(width, height, 1);
  }
  const int columns = overrideChunkWidth.load();
  const int wide = (kChunkPixels + w.rows - 1) / w.rows;
  w.chunkWidth = columns > 0 ? columns : wide;
  if (w.chunkWidth > width) {
    w.chunkWidth = width;
  }
  return w;
}

void runThreads(int threads, void (*task)(void* context, int thread), void* context) {
  if (threads <= 1) {
    task(context, 0);
    return;
  }
  std::thread* workers = allocArray<std::thread>(elementCount(threads - 1));
  if (workers == nullptr) {
    fatalExit(stderr, "Not enough memory!\n", 1);
  }
  for (int t = 1; t < threads; ++t) {
    try {
      workers[t - 1] = std::thread(task, context, t);
    } catch (const std::system_error&) {
      // The started threads wait for this one's band: there is no way back.
      fatalExit(stderr, "Cannot start a thread\n", 1);
    }
  }
  task(context, 0);
  for (int t = 1; t < threads; ++t) {
    workers[t - 1].join();
  }
  delete[] workers;
}

namespace {
// Spins for up to kSpinTime before yielding: a wait for the neighbouring band lasts about a
// chunk, far less than a time slice, and a thread that yields its core on a busy machine may get
// it back only a time slice later, holding up every band after its own. Past that the yield
// keeps an oversubscribed machine going.
constexpr std::chrono::microseconds kSpinTime(300);

template <class Done>
void spinThenYield(Done done) {
  if (done()) {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  bool spinning = true;
  for (int spins = 1; !done(); ++spins) {
    if (spinning) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (spins % 64 == 0 && std::chrono::steady_clock::now() - start > kSpinTime) {
        spinning = false;
      }
    } else {
      std::this_thread::yield();
    }
  }
}
}  // namespace

void waitUntil(const long long* counter, long long value) {
  spinThenYield([&] { return __atomic_load_n(counter, __ATOMIC_ACQUIRE) >= value; });
}

void publish(long long* counter, long long value) {
  __atomic_store_n(counter, value, __ATOMIC_RELEASE);
}

void arriveAndWait(Barrier* barrier) {
  const long long generation = __atomic_load_n(&barrier->generation, __ATOMIC_ACQUIRE);
  if (__atomic_add_fetch(&barrier->waiting, 1, __ATOMIC_ACQ_REL) == barrier->threads) {
    __atomic_store_n(&barrier->waiting, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&barrier->generation, generation + 1, __ATOMIC_RELEASE);
    return;
  }
  spinThenYield(
      [&] { return __atomic_load_n(&barrier->generation, __ATOMIC_ACQUIRE) != generation; });
}

void runSweeps(Isa isa, const SweepArgs& args, int nIterations) {
  assert(supported(isa));
  if (isa == Isa::AVX2) {
    avx2::runSweeps(args, nIterations);
  } else {
    baseline::runSweeps(args, nIterations);
  }
}

void runMaxProduct(Isa isa, const MaxProductArgs& args, int nIterations) {
  assert(supported(isa));
  if (isa == Isa::AVX2) {
    avx2::runMaxProduct(args, nIterations);
  } else {
    baseline::runMaxProduct(args, nIterations);
  }
}

}  // namespace kernels
}  // namespace mrfLib
