#pragma once
// Optimiser set-up shared by the MRF tests: an optimiser constructed, initialised and cleared as
// the adapter uses it, its labelling as a vector, and a variant whose smoothness callback cannot
// be tabulated.

#include <memory>
#include <vector>

#include "allocation_hook.h"
#include "grid_energy_testing.h"
#include "kovarn/mrf/mrf.h"

namespace mrf_test {

// A grid optimiser on `energy`, initialised and cleared. The energy must outlive it.
template <class Optimiser>
std::unique_ptr<Optimiser> makeInitialised(int width, int height, int nLabels,
                                           mrfLib::EnergyFunction* energy) {
  auto opt = std::make_unique<Optimiser>(width, height, nLabels, energy);
  opt->initialize();
  opt->clearAnswer();
  return opt;
}

// The same on the cost records of a problem.
template <class Optimiser>
std::unique_ptr<Optimiser> make(const Problem& pb, GridCosts& energy) {
  return makeInitialised<Optimiser>(pb.width, pb.height, pb.n, energy.get());
}

inline std::vector<int> labels(mrfLib::MRF& opt, int pixels) {
  return std::vector<int>(opt.getAnswerPtr(), opt.getAnswerPtr() + pixels);
}

// An optimiser whose tabulation of a smoothness callback fails for want of memory, so that the
// optimisers that tabulate one call the callback in their sweeps instead; for the others it is
// the optimiser itself.
template <class Optimiser>
class Untabulated : public Optimiser {
 public:
  using Optimiser::Optimiser;

 protected:
  using Optimiser::setSmoothness;
  void setSmoothness(mrfLib::SmoothnessCostFunction f) override {
    mrfLib::setAllocationFailureCountdown(0);
    Optimiser::setSmoothness(f);
    mrfLib::setAllocationFailureCountdown(-1);
  }
};

}  // namespace mrf_test
