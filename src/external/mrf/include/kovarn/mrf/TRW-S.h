#pragma once
// TRWS: sequential tree-reweighted message passing on a 4-connected grid. Forward and backward
// raster sweeps send min-sum messages with the beliefs weighted by one half; every backward sweep
// yields a lower bound of the energy. The sweeps live in SequentialMessagePassing (shared with BPS).
//
// The message kernels below are free functions, shared by TRWS and BPS. M is an edge's message
// (indexed by the sender's labels on entry and by the receiver's on return), B the sender's
// belief, K >= 1 the label count and gamma the belief weight; each forms r = gamma * B - M and
// returns the constant subtracted from the new message so that its minimum is 0. In every minimum
// the first candidate wins ties.

#include "kovarn/mrf/SequentialMessagePassing.h"

// dst[i] = src[i] for i < K. Inline: the sweeps call it for every belief.
inline void CopyVector(double* dst, const double* src, int K) {
  for (int i = 0; i < K; ++i) {
    dst[i] = src[i];
  }
}
// dst[i] += src[i] for i < K. Inline: the sweeps call it four times for every belief.
inline void AddVector(double* dst, const double* src, int K) {
  for (int i = 0; i < K; ++i) {
    dst[i] += src[i];
  }
}
// Subtracts the minimum of v from every element and returns it.
double SubtractMin(double* v, int K);

// M[t] = min(min over s of (r[s] + lambda * |s - t|) - delta, lambda * truncation) with
// delta = min r. O(K).
double UpdateMessageL1(double* M, const double* B, int K, double gamma, double lambda,
                       double truncation);
// M[t] = min(min over s of (r[s] + lambda * (s - t)^2) - delta, lambda * truncation) with
// delta = min r; all zeros when lambda is 0. O(K). scratch: at least K doubles followed by 2 * K + 1 ints (16 * K + 4
// bytes), suitably aligned for double. Asserts lambda >= 0.
double UpdateMessageL2(double* M, const double* B, int K, double gamma, double lambda,
                       double truncation, void* scratch);
// M[t] = min over s of (weight * V[t * K + s] + r[s]), normalised. O(K^2). A negative weight
// takes the maximum form of the same minimum. scratch: K doubles.
double UpdateMessageFIXED_MATRIX(double* M, const double* B, int K, double gamma, double weight,
                                 const double* V, double* scratch);
// M[t] = min over s of (V[t * K + s] + r[s]) for direction 0 (sender is the left or upper pixel)
// and of (V[s * K + t] + r[s]) for direction 1, normalised. O(K^2). scratch: K doubles.
double UpdateMessageGENERAL(double* M, const double* B, int K, double gamma, int direction,
                            const double* V, double* scratch);
// M[t] = min over s of (f(a, b, s, t) + r[s]), normalised; a sends, b receives. K^2 calls of f.
// scratch: K doubles.
double UpdateMessageGENERAL(double* M, const double* B, int K, double gamma,
                            mrfLib::SmoothnessCostFunction f, int a, int b, double* scratch);

namespace mrfLib {

class TRWS : public SequentialMessagePassing {
 public:
  // Grid problem; the labelling is allocated here, the messages by initialize().
  TRWS(int width, int height, int nLabels, EnergyFunction* e);
  // Non-grid problems can be described but not optimised.
  TRWS(int nPixels, int nLabels, EnergyFunction* e);

  void optimizeAlg(int nIterations) override;
  // Lower bound of the last backward sweep; 0 before the first one and for two-label truncated
  // linear problems (scalar messages give no bound).
  double lowerBound() override;

 private:
  double m_lowerBound;
};

}  // namespace mrfLib
