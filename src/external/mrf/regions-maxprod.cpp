// Distance transforms of max-product BP, and the shared label count of its message clusters.

#include "kovarn/mrf/regions-maxprod.h"

#include <cstdio>
#include <limits>

#include "kovarn/mrf/mrf.h"

int mrfLib::OneNodeCluster::numStates = 0;

namespace {
// i * i as a float, computed without int overflow for any label index.
float square(int i) { return static_cast<float>(static_cast<long long>(i) * i); }

float minPlus(const float* h, int K, float cap) {
  float m = h[0] + cap;
  for (int i = 1; i < K; ++i) {
    if (h[i] + cap < m) {
      m = h[i] + cap;
    }
  }
  return m;
}
}  // namespace

void l1_dist_trans_comp(float cap, float slope, float* out, const float* h, int K) {
  out[0] = h[0];
  for (int i = 1; i < K; ++i) {
    out[i] = h[i];
    if (out[i - 1] + slope < out[i]) {
      out[i] = out[i - 1] + slope;
    }
  }
  for (int i = K - 2; i >= 0; --i) {
    if (out[i + 1] + slope < out[i]) {
      out[i] = out[i + 1] + slope;
    }
  }
  const float m = minPlus(h, K, cap);
  for (int i = 0; i < K; ++i) {
    out[i] = -(out[i] < m ? out[i] : m);
  }
}

void l2_dist_trans_comp(float cap, float coef, float* out, const float* h, int K, int* v,
                        float* z) {
  if (coef == 0) {
    const float m = minPlus(h, K, 0.0f);
    for (int i = 0; i < K; ++i) {
      out[i] = -m;
    }
    return;
  }

  // Lower envelope of the parabolas coef * (i - j)^2 + h[j]: parabola v[k] is lowest on
  // (z[k], z[k + 1]].
  const float inf = std::numeric_limits<float>::infinity();
  int k = 0;
  v[0] = 0;
  z[0] = -inf;
  z[1] = inf;
  for (int j = 1; j < K; ++j) {
    float s;
    for (;;) {
      const int a = v[k];
      s = ((square(j) * coef + h[j]) - (square(a) * coef + h[a])) / (2 * coef * j - 2 * coef * a);
      // Vertex 0 is never dropped, even when s is minus infinity (overflowing costs).
      if (k == 0 || !(z[k] >= s)) {
        break;
      }
      --k;
    }
    if (k == 0 && z[0] >= s) {
      // Parabola j lies below parabola v[0] everywhere.
      v[0] = j;
      z[1] = inf;
      continue;
    }
    ++k;
    v[k] = j;
    z[k] = s;
    z[k + 1] = inf;
  }

  const float m = minPlus(h, K, cap);
  k = 0;
  for (int i = 0; i < K; ++i) {
    while (z[k + 1] < i) {
      ++k;
    }
    const float value = square(i - v[k]) * coef + h[v[k]];
    out[i] = -(value < m ? value : m);
  }
}

void l2_dist_trans_comp(float cap, float coef, float* out, const float* h, int K) {
  int* v = mrfLib::allocArray<int>(mrfLib::elementCount(K));
  float* z = mrfLib::allocArray<float>(mrfLib::elementCount(K + 1LL));
  if (v == nullptr || z == nullptr) {
    mrfLib::fatalExit(stderr, "Not enough memory!\n", 1);
  }
  l2_dist_trans_comp(cap, coef, out, h, K, v, z);
  delete[] v;
  delete[] z;
}
