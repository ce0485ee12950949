// Lower envelope of the parabolas alpha * (j - i)^2 + f[i] on the label grid 0 .. K - 1.

#include "kovarn/mrf/typeTruncatedQuadratic2D.h"

#include <cassert>

void TypeTruncatedQuadratic2D::Edge::DistanceTransformL2(int K, int step, double alpha,
                                                         const double* f, double* d, int* v,
                                                         int* z) {
  assert(alpha >= 0);
  if (alpha == 0) {
    double m = f[0];
    for (int i = 1; i < K; ++i) {
      if (f[i * step] < m) {
        m = f[i * step];
      }
    }
    for (int j = 0; j < K; ++j) {
      d[j * step] = m;
    }
    return;
  }

  // v[0..k]: the parabolas of the envelope; parabola v[t] is lowest on [z[t], z[t + 1]).
  int k = 0;
  v[0] = 0;
  z[0] = 0;
  for (int q = 1; q < K; ++q) {
    for (;;) {
      const int a = v[k];
      // First grid position past the intersection of parabolas a and q (truncated towards
      // zero, as the positions below 0 are clamped anyway). Checked as a double first so that
      // no out-of-range or NaN value is ever converted to int; such a parabola is dropped.
      const double sd = ((f[a * step] - f[q * step]) / ((a - q) * alpha) + (q + a)) / 2 + 1;
      if (!(sd < K)) {
        break;
      }
      const int s = sd < 0 ? 0 : static_cast<int>(sd);
      if (z[k] < s) {
        ++k;
        v[k] = q;
        z[k] = s;
        break;
      }
      if (k == 0) {
        v[0] = q;
        break;
      }
      --k;
    }
  }
  z[k + 1] = K;

  int j = 0;
  for (int t = 0; t <= k; ++t) {
    for (; j < z[t + 1]; ++j) {
      const double dist = j - v[t];
      d[j * step] = f[v[t] * step] + dist * (dist * alpha);
    }
  }
}
