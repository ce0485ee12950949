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
// Rows that the truncated linear sweeps advance together (their updates are serial chains).
constexpr int kWavefrontRows = 4;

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
  double (*smoothFn)(int, int, int, int);  // GENERAL without table
  double* belief;                          // work: kWavefrontRows * n doubles
  double* scratch;                         // work: scratchDoubles(n) doubles
  double* boundTerms;                      // work: 3 * (kWavefrontRows - 1) * width doubles
  double* lowerBound;                      // null: no bound is kept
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
  // Pairwise matrix psi(s, t) at s * n + t of the edge from p to q with the given weight.
  float* (*psi)(void* context, int p, int q, double weight);
  void* context;
  float* sum;     // work: n floats
  float* energy;  // work: n + 2 * kPadding floats
  float* out;     // work: n floats, the new message
  int* v;         // work: n ints
  float* z;       // work: n + 1 floats
};

// Size of SweepArgs::scratch: r and the distance-transform indices (2 * n + 1), or r between two
// paddings and kPadding offset costs.
constexpr std::size_t scratchDoubles(int n) {
  return 2 * static_cast<std::size_t>(n) + 1 + 3 * kPadding;
}

// Runs nIterations forward and backward sweeps with the variant `isa`. With lowerBound set, each
// backward sweep writes its bound there.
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
