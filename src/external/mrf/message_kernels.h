#pragma once
// Sweeps of the sequential message passers (TRWS, BPS) for the smoothness types with vector
// messages, compiled once per instruction set: the baseline x86-64 one and AVX2. Every variant
// performs the same floating-point operations in the same order (no contraction, no reordering
// of sums or minima), so all give bit-identical messages, bounds and labellings. The variant is
// chosen once per process: AVX2 when the processor has it, unless KOVARN_MRF_BASELINE=1.
// Internal to the library; not installed.

#include <cstddef>

namespace mrfLib {
namespace kernels {

enum class Isa { BASELINE = 0, AVX2 = 1 };

// The truncated quadratic transforms take the minimum over the labels within this distance when
// every farther one is beyond the truncation; past it the lower envelope is cheaper. Their work
// vectors keep kPadding infinities on either side for that.
constexpr int kMaxWindow = 31;
constexpr int kPadding = kMaxWindow + 1;

// ---- Threads. The sweeps call these out-of-line helpers (and no standard-library code) so that
// nothing compiled for one instruction set is shared with the other. ----

// Runs task(context, t) for t in [0, threads): t = 0 on the calling thread, the others on new
// threads; returns when every one has returned. A thread that cannot be started ends the process
// with "Cannot start a thread\n" on standard error, status 1.
void runThreads(int threads, void (*task)(void* context, int thread), void* context);
// Waits (spinning, then yielding) until *counter >= value; the writes made before the matching
// publish are then visible.
void waitUntil(const long long* counter, long long value);
// Stores value into *counter, releasing the writes made before.
void publish(long long* counter, long long value);

// Elements of T from one thread's part of a work array to the next: the count rounded up to
// whole cache lines, plus one line, so that no two threads ever write into one cache line.
template <class T>
constexpr std::size_t threadStride(std::size_t count) {
  constexpr std::size_t line = 64 / sizeof(T);
  return (count + line - 1) / line * line + line;
}
// The per-thread counters of a Wavefront are this many apart, for the same reason.
constexpr int kCounterStride = 8;

// A reusable barrier of `threads` threads; zero-initialise the other fields.
struct Barrier {
  int threads;
  int waiting;
  long long generation;
};
// Returns once all threads of the barrier have arrived.
void arriveAndWait(Barrier* barrier);

// The wavefront of the sequential sweeps on several threads. The rows are split into `bands`
// bands of `rows` rows (the last may have fewer), band b swept by thread b % threads, each
// thread taking its bands in sweep order; every band is split into chunks of chunkWidth columns.
// In a forward sweep a pixel reads only its own messages and those of its left and upper
// neighbours, so band b may sweep a chunk (in raster order) once band b - 1 has swept it;
// backward sweeps run the other way round. Every pixel therefore reads exactly what it reads in
// the one-thread sweep. Bands of a few rows keep the bubbles at the turns of the sweeps short and
// one band's bound terms in cache.
struct Wavefront {
  int threads;
  int bands;
  int rows;
  int chunkWidth;
  // Per band, kCounterStride apart: chunks swept so far in this call, over all sweeps.
  long long* progress;
  // The lower bound, when kept: per thread (termStride doubles apart) the terms the backward
  // sweep adds for each pixel of its current band (its belief's minimum, then the normalisation
  // of each update) at 3 * (pixel's offset in the band); per band (kCounterStride apart) the
  // bound summed from the last pixel to the band's first, and the number of sweeps whose sum is
  // stored there.
  double* terms;
  std::size_t termStride;
  double* partial;
  long long* partialDone;
};

// The shape of the wavefront of `threads` threads on a width x height grid: the fields before
// the arrays, with threads at most the number of bands; one thread sweeps in raster order.
Wavefront wavefrontShape(int width, int height, int threads);
// Test hook: bands of `rows` rows and chunks of `chunkWidth` columns (both >= 1) for every
// wavefront of more than one thread, until clearWavefrontOverride(). Not to be called while
// another thread optimises.
void overrideWavefront(int rows, int chunkWidth);
void clearWavefrontOverride();

// Everything one call of the sweeps reads and writes. Arrays are borrowed from the optimiser.
struct SweepArgs {
  int width;
  int height;
  int n;                   // labels
  int type;                // SequentialMessagePassing::Type: L1, L2, FIXED_MATRIX or GENERAL
  double gamma;            // belief weight
  const double* D;         // data costs, p * n + l
  double* messages;        // H(p) at 2 * n * p, W(p) at 2 * n * p + n
  const double* hWeights;  // weight of the edge (p, p + 1); null: all 1
  const double* vWeights;  // weight of the edge (p, p + width); null: all 1
  double lambda;           // L1, L2
  double truncation;       // L1, L2
  const double* table;     // FIXED_MATRIX: transposed pair table, element s * n + t holds
                           // V[t * n + s]; GENERAL: the per-edge blocks, or null
  double (*smoothFn)(int, int, int, int);  // GENERAL without table (one thread only)
  double* belief;       // work: n doubles per thread, threadStride<double>(n) apart
  double* scratch;      // work: scratchDoubles(n) doubles per thread, threadStride apart too
  double* lowerBound;   // null: no bound is kept
  Wavefront wavefront;  // threads = 1: the plain raster sweeps
  // The labelling after the sweeps: each pixel's label of least cost given its left and upper
  // neighbours' labels and its final incoming messages, the first one on ties.
  int* answer;
  // L1, L2, FIXED_MATRIX: the pair table, element a * n + l; GENERAL: as `table`.
  const double* labelTable;
};

// Everything one call of the max-product sweeps reads and writes; arrays borrowed from MaxProdBP.
struct MaxProductArgs {
  int width;
  int height;
  int n;                   // labels
  int smoothExp;           // truncated kind: 1 (linear) or 2 (quadratic); otherwise a matrix
  float* messages;         // incoming message d of pixel p at (4 * p + d) * n
  const float* evidence;   // data costs as floats, p * n + l
  const double* hWeights;  // weight of the edge (p, p + 1); null: all 1
  const double* vWeights;  // weight of the edge (p, p + width); null: all 1
  double lambda;
  double truncation;
  // Pairwise matrix psi(s, t) at s * n + t of the edge from p to q with the given weight, built
  // in the work of the calling thread.
  float* (*psi)(void* context, int p, int q, double weight);
  void* const* contexts;  // per thread
  int threads;            // the row and column blocks are shared out among them
  // Work of thread t: the arrays below at t times threadStride of their size.
  float* sum;     // n floats
  float* energy;  // n + 2 * kPadding floats
  float* out;     // n floats, the new message
  int* v;         // n ints
  float* z;       // n + 1 floats
};

// Size of SweepArgs::scratch: r and the distance-transform indices (2 * n + 1), or r between two
// paddings and kPadding offset costs.
constexpr std::size_t scratchDoubles(int n) {
  return 2 * static_cast<std::size_t>(n) + 1 + 3 * kPadding;
}

// Runs nIterations forward and backward sweeps with the variant `isa`, then the labelling. With
// lowerBound set, each backward sweep writes its bound there.
void runSweeps(Isa isa, const SweepArgs& args, int nIterations);

// Runs nIterations of max-product BP's horizontal then vertical sweeps with the variant `isa`.
void runMaxProduct(Isa isa, const MaxProductArgs& args, int nIterations);

// The variant the library uses: selected on first use (thread-safe), then fixed.
Isa selectedIsa();
// Whether this processor can run `isa`.
bool supported(Isa isa);
// Test hook: selectedIsa() returns `isa` (which must be supported) until clearIsaOverride().
// Not to be called while another thread optimises.
void overrideIsa(Isa isa);
void clearIsaOverride();

namespace baseline {
void runSweeps(const SweepArgs& args, int nIterations);
void runMaxProduct(const MaxProductArgs& args, int nIterations);
}  // namespace baseline
namespace avx2 {
void runSweeps(const SweepArgs& args, int nIterations);
void runMaxProduct(const MaxProductArgs& args, int nIterations);
}  // namespace avx2

}  // namespace kernels
}  // namespace mrfLib
