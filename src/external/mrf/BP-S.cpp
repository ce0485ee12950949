// BPS: the shared sequential sweeps with belief weight 1 and no bound.

#include "kovarn/mrf/BP-S.h"

#include <cstdio>

namespace mrfLib {

BPS::BPS(int width, int height, int nLabels, EnergyFunction* e)
    : SequentialMessagePassing(width, height, nLabels, e) {}

BPS::BPS(int nPixels, int nLabels, EnergyFunction* e)
    : SequentialMessagePassing(nPixels, nLabels, e) {}

void BPS::optimizeAlg(int nIterations) { runSweeps(nIterations, 1.0, nullptr); }

// The base call comes first because the test below reads m_V as that call leaves it. On a grid
// with caching on and m_V still null, a notice goes to stderr and the method returns normally.
void BPS::setSmoothness(SmoothnessCostFunction smoothFn) {
  SequentialMessagePassing::setSmoothness(smoothFn);
  if (m_cacheSmoothFn && m_grid_graph && m_V == nullptr) {
    std::fputs("not caching smoothness cost values (not enough memory)\n", stderr);
  }
}

}  // namespace mrfLib
