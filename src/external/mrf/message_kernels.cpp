// The baseline variant of the message-passing sweeps, and the choice of variant.

#include "message_kernels.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kovarn/mrf/regions-maxprod.h"

#define KOVARN_MRF_KERNEL_NAMESPACE baseline
#include "message_kernels.inc"
#undef KOVARN_MRF_KERNEL_NAMESPACE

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
