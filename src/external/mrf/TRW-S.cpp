// TRWS and the message kernels shared with BPS.

#include "kovarn/mrf/TRW-S.h"

#include <cassert>

#include "kovarn/mrf/typeTruncatedQuadratic2D.h"

double SubtractMin(double* v, int K) {
  double m = v[0];
  for (int i = 1; i < K; ++i) {
    if (v[i] < m) {
      m = v[i];
    }
  }
  for (int i = 0; i < K; ++i) {
    v[i] -= m;
  }
  return m;
}

double UpdateMessageL1(double* M, const double* B, int K, double gamma, double lambda,
                       double truncation) {
  // Forward and backward passes of the L1 distance transform, computed in M itself.
  double delta = gamma * B[0] - M[0];
  M[0] = delta;
  for (int i = 1; i < K; ++i) {
    const double r = gamma * B[i] - M[i];
    M[i] = r;
    if (r < delta) {
      delta = r;
    }
    if (M[i] > M[i - 1] + lambda) {
      M[i] = M[i - 1] + lambda;
    }
  }
  const double cap = lambda * truncation;
  M[K - 1] -= delta;
  if (M[K - 1] > cap) {
    M[K - 1] = cap;
  }
  for (int i = K - 2; i >= 0; --i) {
    M[i] -= delta;
    if (M[i] > M[i + 1] + lambda) {
      M[i] = M[i + 1] + lambda;
    }
    if (M[i] > cap) {
      M[i] = cap;
    }
  }
  return delta;
}

double UpdateMessageL2(double* M, const double* B, int K, double gamma, double lambda,
                       double truncation, void* scratch) {
  assert(lambda >= 0);
  double* r = static_cast<double*>(scratch);
  int* v = reinterpret_cast<int*>(r + K);
  int* z = v + K;

  double delta = gamma * B[0] - M[0];
  r[0] = delta;
  for (int i = 1; i < K; ++i) {
    r[i] = gamma * B[i] - M[i];
    if (r[i] < delta) {
      delta = r[i];
    }
  }
  if (lambda == 0) {
    for (int t = 0; t < K; ++t) {
      M[t] = 0;
    }
    return delta;
  }
  TypeTruncatedQuadratic2D::Edge::DistanceTransformL2(K, 1, lambda, r, M, v, z);
  const double cap = lambda * truncation;
  for (int t = 0; t < K; ++t) {
    M[t] -= delta;
    if (M[t] > cap) {
      M[t] = cap;
    }
  }
  return delta;
}

namespace {
// M[t] = min over s of (V[t * stepT + s * stepS] + c[s]) for t < K. The loop over t is innermost
// so that it vectorises; each M[t] still sees the candidates in the order of s, the first one
// kept on ties.
void minPlus(double* M, const double* c, int K, const double* V, std::size_t stepT,
             std::size_t stepS) {
  for (int t = 0; t < K; ++t) {
    M[t] = V[t * stepT] + c[0];
  }
  for (int s = 1; s < K; ++s) {
    const double* column = V + s * stepS;
    const double cs = c[s];
    for (int t = 0; t < K; ++t) {
      const double candidate = column[t * stepT] + cs;
      const double best = M[t];
      M[t] = candidate < best ? candidate : best;
    }
  }
}

// The same maximum (for a negative edge weight).
void maxPlus(double* M, const double* c, int K, const double* V) {
  for (int t = 0; t < K; ++t) {
    M[t] = V[static_cast<std::size_t>(t) * K] + c[0];
  }
  for (int s = 1; s < K; ++s) {
    const double cs = c[s];
    for (int t = 0; t < K; ++t) {
      const double candidate = V[static_cast<std::size_t>(t) * K + s] + cs;
      const double best = M[t];
      M[t] = candidate > best ? candidate : best;
    }
  }
}
}  // namespace

double UpdateMessageFIXED_MATRIX(double* M, const double* B, int K, double gamma, double weight,
                                 const double* V, double* scratch) {
  if (weight == 0) {
    double delta = gamma * B[0] - M[0];
    for (int s = 1; s < K; ++s) {
      const double r = gamma * B[s] - M[s];
      if (r < delta) {
        delta = r;
      }
    }
    for (int t = 0; t < K; ++t) {
      M[t] = 0;
    }
    return delta;
  }

  // u = r / weight, so that weight * (V + u) = weight * V + r.
  double* u = scratch;
  const double inverse = 1 / weight;
  for (int s = 0; s < K; ++s) {
    u[s] = inverse * (gamma * B[s] - M[s]);
  }
  if (weight > 0) {
    minPlus(M, u, K, V, static_cast<std::size_t>(K), 1);
  } else {
    maxPlus(M, u, K, V);
  }
  for (int t = 0; t < K; ++t) {
    M[t] *= weight;
  }
  return SubtractMin(M, K);
}

double UpdateMessageGENERAL(double* M, const double* B, int K, double gamma, int direction,
                            const double* V, double* scratch) {
  double* r = scratch;
  for (int s = 0; s < K; ++s) {
    r[s] = gamma * B[s] - M[s];
  }
  // Element (t, s) of the pair table: V[t * K + s] for direction 0, V[s * K + t] for direction 1.
  const std::size_t k = static_cast<std::size_t>(K);
  if (direction == 0) {
    minPlus(M, r, K, V, k, 1);
  } else {
    minPlus(M, r, K, V, 1, k);
  }
  return SubtractMin(M, K);
}

double UpdateMessageGENERAL(double* M, const double* B, int K, double gamma,
                            mrfLib::SmoothnessCostFunction f, int a, int b, double* scratch) {
  double* r = scratch;
  for (int s = 0; s < K; ++s) {
    r[s] = gamma * B[s] - M[s];
  }
  for (int t = 0; t < K; ++t) {
    double best = f(a, b, 0, t) + r[0];
    for (int s = 1; s < K; ++s) {
      const double c = f(a, b, s, t) + r[s];
      if (c < best) {
        best = c;
      }
    }
    M[t] = best;
  }
  return SubtractMin(M, K);
}

namespace mrfLib {

TRWS::TRWS(int width, int height, int nLabels, EnergyFunction* e)
    : SequentialMessagePassing(width, height, nLabels, e), m_lowerBound(0) {}

TRWS::TRWS(int nPixels, int nLabels, EnergyFunction* e)
    : SequentialMessagePassing(nPixels, nLabels, e), m_lowerBound(0) {}

void TRWS::optimizeAlg(int nIterations) { runSweeps(nIterations, 0.5, &m_lowerBound); }

double TRWS::lowerBound() { return m_lowerBound; }

}  // namespace mrfLib
