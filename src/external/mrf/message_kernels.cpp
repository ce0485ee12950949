// The baseline variant of the message-passing sweeps, and the choice of variant.

#include "message_kernels.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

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
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

Isa selectedIsa() {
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

}  // namespace kernels
}  // namespace mrfLib
