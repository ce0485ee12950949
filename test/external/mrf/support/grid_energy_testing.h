#pragma once
// Small random grid energies in every smoothness form, evaluated by the test itself: the energy
// of a labelling, its exact minimum by enumerating all labellings, and the cost records that
// hand the energy to an optimiser as arrays or as callbacks.

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "binding_testing.h"
#include "kovarn/mrf/mrf.h"

namespace mrf_test {

// L1, L2: truncated distance (with or without edge weights); TABLE: label-pair table with edge
// weights; CALLBACK: a per-edge table that need not be symmetric, given as a callback.
enum class Smooth { L1, L2, TABLE, CALLBACK };

inline const char* name(Smooth s) {
  switch (s) {
    case Smooth::L1:
      return "L1";
    case Smooth::L2:
      return "L2";
    case Smooth::TABLE:
      return "TABLE";
    case Smooth::CALLBACK:
      return "CALLBACK";
  }
  return "?";
}

struct Problem {
  int width = 0;
  int height = 0;
  int n = 0;
  Smooth kind = Smooth::L1;
  std::vector<double> D;  // p * n + l
  double truncation = 0;
  double lambda = 0;
  bool weights = false;            // L1, L2: apply hW, vW (TABLE always does)
  std::vector<double> V;           // TABLE: n * n, symmetric
  std::vector<double> hW, vW;      // element p weighs (p, p + 1) and (p, p + width)
  std::vector<double> edgeTables;  // CALLBACK: 2 * n * n per pixel (right, down), a * n + b
                                   // with a the label of the left or upper pixel

  int pixels() const { return width * height; }

  // Cost of the edge (p, q), p the left or upper pixel, with labels a (of p) and b (of q).
  double edge(int p, int q, int a, int b) const {
    const bool horizontal = q == p + 1 && (p % width) != width - 1;
    const double w = horizontal ? hW[p] : vW[p];
    switch (kind) {
      case Smooth::L1:
      case Smooth::L2: {
        const double d = kind == Smooth::L1 ? std::abs(a - b) : (a - b) * (a - b);
        return (weights ? w : 1.0) * lambda * std::min(d, truncation);
      }
      case Smooth::TABLE:
        return w * V[a * n + b];
      case Smooth::CALLBACK:
        return edgeTables[(2 * p + (horizontal ? 0 : 1)) * n * n + a * n + b];
    }
    return 0;
  }

  double dataEnergy(const int* labels) const {
    double e = 0;
    for (int p = 0; p < pixels(); ++p) e += D[p * n + labels[p]];
    return e;
  }

  double smoothnessEnergy(const int* labels) const {
    double e = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int p = x + y * width;
        if (x + 1 < width) e += edge(p, p + 1, labels[p], labels[p + 1]);
        if (y + 1 < height) e += edge(p, p + width, labels[p], labels[p + width]);
      }
    }
    return e;
  }

  double energy(const int* labels) const { return dataEnergy(labels) + smoothnessEnergy(labels); }

  // Exact minimum over all n^pixels labellings. The costs are tabulated first (per pixel, and
  // per edge as the n * n table of edge()), so that each labelling costs one look-up per term.
  double minimum() const {
    struct Edge {
      int p, q;
      std::vector<double> cost;  // a * n + b for labels a of p and b of q
    };
    std::vector<Edge> edges;
    for (int p = 0; p < pixels(); ++p) {
      const int x = p % width, y = p / width;
      for (int q : {x + 1 < width ? p + 1 : -1, y + 1 < height ? p + width : -1}) {
        if (q < 0) continue;
        Edge e{p, q, std::vector<double>(n * n)};
        for (int a = 0; a < n; ++a) {
          for (int b = 0; b < n; ++b) e.cost[a * n + b] = edge(p, q, a, b);
        }
        edges.push_back(std::move(e));
      }
    }
    auto energyOf = [&](const std::vector<int>& l) {
      double e = 0;
      for (int p = 0; p < pixels(); ++p) e += D[p * n + l[p]];
      for (const Edge& edge : edges) e += edge.cost[l[edge.p] * n + l[edge.q]];
      return e;
    };
    std::vector<int> l(pixels(), 0);
    double best = energyOf(l);
    for (;;) {
      int i = 0;
      while (i < pixels() && ++l[i] == n) {
        l[i++] = 0;
      }
      if (i == pixels()) {
        return best;
      }
      best = std::min(best, energyOf(l));
    }
  }
};

// Rounding allowance of comparisons with the exact minimum.
inline double tolerance(double minimum) { return 1e-9 * std::max(1.0, std::abs(minimum)); }

// A random problem: data in [0, 4), weights in [0.5, 2), tables in [0, 3). With `integer` every
// cost is a small integer and every weight 1, so that all smoothness forms can express it exactly.
inline Problem randomProblem(int width, int height, int n, Smooth kind, unsigned seed,
                             bool weights = true, bool integer = false) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) {
    const double u = std::uniform_real_distribution<double>(lo, hi)(rng);
    return integer ? std::floor(u) : u;
  };
  Problem pb;
  pb.width = width;
  pb.height = height;
  pb.n = n;
  pb.kind = kind;
  const int P = width * height;
  for (int i = 0; i < P * n; ++i) pb.D.push_back(uniform(0, 4));
  for (int p = 0; p < P; ++p) {
    pb.hW.push_back(integer ? 1.0 : uniform(0.5, 2));
    pb.vW.push_back(integer ? 1.0 : uniform(0.5, 2));
  }
  pb.truncation = kind == Smooth::L1 ? 2 : 3;
  pb.lambda = integer ? 1 : uniform(0.5, 1.5);
  pb.weights = weights && !integer;
  pb.V.assign(n * n, 0);
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      pb.V[a * n + b] = pb.V[b * n + a] = uniform(0, 3);
    }
  }
  for (int i = 0; i < 2 * P * n * n; ++i) pb.edgeTables.push_back(uniform(0, 3));
  return pb;
}

// Makes the tables of pb metric: symmetric, 0 for equal labels and a value in [1, 2) for
// different ones, so that the triangle inequality holds (every expansion and swap move is then
// exact). The truncated linear form is metric already; the truncated quadratic one is not.
inline void makeMetric(Problem& pb, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> offDiagonal(1, 2);
  const int n = pb.n;
  auto fill = [&](double* table) {
    for (int a = 0; a < n; ++a) {
      table[a * n + a] = 0;
      for (int b = a + 1; b < n; ++b) table[a * n + b] = table[b * n + a] = offDiagonal(rng);
    }
  };
  fill(pb.V.data());
  for (std::size_t t = 0; t < pb.edgeTables.size(); t += n * n) fill(&pb.edgeTables[t]);
}

// The cost callbacks read the innermost bound problem (Binding).
inline double dataCallback(int p, int l) { return bound<Problem>().D[p * bound<Problem>().n + l]; }

// The edge cost with the pixels in either order; labels follow their pixels.
inline double smoothCallback(int p1, int p2, int l1, int l2) {
  const Problem& pb = bound<Problem>();
  return p1 < p2 ? pb.edge(p1, p2, l1, l2) : pb.edge(p2, p1, l2, l1);
}

// The cost records of a problem, in the form its kind names; binds the problem for the
// callbacks while it lives. The problem must outlive it, and it must outlive its optimisers.
class GridCosts {
 public:
  explicit GridCosts(const Problem& pb, bool dataAsCallback = false)
      : binding_(pb),
        data_(dataAsCallback ? mrfLib::DataCost(&dataCallback)
                             : mrfLib::DataCost(const_cast<double*>(pb.D.data()))),
        smooth_(makeSmooth(pb)),
        function_(&data_, &smooth_) {}
  GridCosts(const GridCosts&) = delete;
  GridCosts& operator=(const GridCosts&) = delete;

  mrfLib::EnergyFunction* get() { return &function_; }

 private:
  // The cost records take non-const pointers but are only read.
  static mrfLib::SmoothnessCost makeSmooth(const Problem& pb) {
    double* h = const_cast<double*>(pb.hW.data());
    double* v = const_cast<double*>(pb.vW.data());
    switch (pb.kind) {
      case Smooth::L1:
      case Smooth::L2: {
        const int e = pb.kind == Smooth::L1 ? 1 : 2;
        return pb.weights ? mrfLib::SmoothnessCost(e, pb.truncation, pb.lambda, h, v)
                          : mrfLib::SmoothnessCost(e, pb.truncation, pb.lambda);
      }
      case Smooth::TABLE:
        return mrfLib::SmoothnessCost(const_cast<double*>(pb.V.data()), h, v);
      case Smooth::CALLBACK:
        break;
    }
    return mrfLib::SmoothnessCost(&smoothCallback);
  }

  Binding<Problem> binding_;
  mrfLib::DataCost data_;
  mrfLib::SmoothnessCost smooth_;
  mrfLib::EnergyFunction function_;
};

}  // namespace mrf_test
