#pragma once
// BPS: sequential min-sum belief propagation on a 4-connected grid. The same sweeps, message store
// and kernels as TRWS (SequentialMessagePassing), but the sender's full belief is used (weight 1)
// and no lower bound is computed, so lowerBound() stays 0.

#include "kovarn/mrf/SequentialMessagePassing.h"

namespace mrfLib {

class BPS : public SequentialMessagePassing {
 public:
  BPS(int width, int height, int nLabels, EnergyFunction* e);
  // Non-grid problems can be described but not optimised.
  BPS(int nPixels, int nLabels, EnergyFunction* e);

  void optimizeAlg(int nIterations) override;

 protected:
  // As in TRWS, but warns on standard error when the callback cannot be tabulated.
  void setSmoothness(SmoothnessCostFunction smoothFn) override;
  using SequentialMessagePassing::setSmoothness;
};

}  // namespace mrfLib
