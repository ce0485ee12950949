// The AVX2 variant of the message-passing sweeps: the same source as the baseline one, compiled
// for AVX2. Only this file's own functions get the wider instructions (the included kernel code
// has internal linkage and the standard headers above the pragma define no functions used here),
// so nothing AVX2 leaks into code that runs on other processors.

#include <cassert>
#include <cstddef>
#include <type_traits>

#include "kovarn/mrf/regions-maxprod.h"
#include "message_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#pragma GCC target("avx2")

#define KOVARN_MRF_KERNEL_NAMESPACE avx2
#include "message_kernels.inc"
#undef KOVARN_MRF_KERNEL_NAMESPACE

#else

// Other processors never select this variant (supported() is false there).
namespace mrfLib {
namespace kernels {
namespace avx2 {
void runSweeps(const SweepArgs& args, int nIterations) { baseline::runSweeps(args, nIterations); }
void runMaxProduct(const MaxProductArgs& args, int nIterations) {
  baseline::runMaxProduct(args, nIterations);
}
}  // namespace avx2
}  // namespace kernels
}  // namespace mrfLib

#endif
