#pragma once
// Linear-time distance transform for truncated quadratic message updates (used by TRWS and BPS).
// It is a static function of the edge type and keeps no state: everything it reads and writes is
// passed in, including its work memory.

struct TypeTruncatedQuadratic2D {
  struct Edge {
    // d[j * step] = min over i of (f[i * step] + alpha * (j - i)^2) for j in [0, K), K >= 1.
    // v needs K ints and z needs K + 1 ints of work memory. Asserts alpha >= 0; with alpha 0
    // every d[j] is the minimum of f.
    static void DistanceTransformL2(int K, int step, double alpha, const double* f, double* d,
                                    int* v, int* z);
  };
};
