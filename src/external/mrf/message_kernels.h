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
  double* belief;                          // work: n doubles
  double* scratch;                         // work: scratchDoubles(n) doubles
  double* lowerBound;                      // null: no bound is kept
};

// Size of SweepArgs::scratch: r and the distance-transform indices (2 * n + 1), or r between two
// paddings of 32 and 32 offset costs.
constexpr std::size_t scratchDoubles(int n) { return 2 * static_cast<std::size_t>(n) + 97; }

// Runs nIterations forward and backward sweeps with the variant `isa`. With lowerBound set, each
// backward sweep writes its bound there.
void runSweeps(Isa isa, const SweepArgs& args, int nIterations);

// The variant the library uses: selected on first use (thread-safe), then fixed.
Isa selectedIsa();
// Whether this processor can run `isa`.
bool supported(Isa isa);

namespace baseline {
void runSweeps(const SweepArgs& args, int nIterations);
}
namespace avx2 {
void runSweeps(const SweepArgs& args, int nIterations);
}

}  // namespace kernels
}  // namespace mrfLib
