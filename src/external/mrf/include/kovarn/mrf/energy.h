#pragma once
// Energy: a function of binary variables made of unary and pairwise terms, minimised exactly
// by a minimum cut of the graph it is written into. A variable whose node ends on the source
// side takes the value 0, otherwise 1. Pairwise terms that are not submodular are first made
// submodular by moving their excess onto the (0,0), (1,0) and (0,1) entries.

#include <cmath>
#include <limits>

#include "kovarn/mrf/graph.h"

namespace mrfLib {

class Energy : public Graph {
 public:
  typedef node_id Var;

  explicit Energy(ErrorFunction errorFunction = nullptr)
      : Graph(errorFunction), constantTerm(0.0), m_errorFunction(errorFunction) {}

  // Empties the energy for the next problem; the graph's memory is kept.
  void reset() {
    Graph::reset();
    constantTerm = 0.0;
  }

  Var add_variable() { return add_node(); }

  // E(x) with E(0) = A and E(1) = B.
  void add_term1(Var x, double A, double B) { add_tweights(x, B, A); }

  // E(x, y) with E(0,0) = A, E(0,1) = B, E(1,0) = C, E(1,1) = D; x and y must differ.
  void add_term2(Var x, Var y, double A, double B, double C, double D) {
    if (A + D > C + B) {
      // Not submodular: spread the excess so that A + D equals B + C.
      const double delta = A + D - C - B;
      const double t = delta / 3.0;
      A = A - t;
      C = C + t;
      B = B + (-2.0 * t + delta);
    }
    const double scale = std::fabs(A) + std::fabs(B) + std::fabs(C) + std::fabs(D);
    add_tweights(x, D, A);
    B -= A;
    C -= D;
    // After the adjustment above B + C is zero up to rounding, which may leave it a few
    // ulps below zero: such a sum counts as zero. Only a larger deficit is a violation.
    if (B + C < 0 && B + C >= -kRoundingTolerance * scale) {
      if (B < 0)
        C = -B;
      else
        B = -C;
    }
    if (!(B + C >= 0)) {
      failedCheck("B + C >= 0", __FILE__, __LINE__, __func__);
    }
    if (B < 0) {
      add_tweights(x, 0, B);
      add_tweights(y, 0, -B);
      add_edge(x, y, 0, B + C);
    } else if (C < 0) {
      add_tweights(x, 0, -C);
      add_tweights(y, 0, C);
      add_edge(x, y, B + C, 0);
    } else {
      add_edge(x, y, B, C);
    }
  }

  // The minimum of the represented energy; each variable's value is then get_var.
  double minimize() { return constantTerm + maxflow(); }

  int get_var(Var x) const { return what_segment(x); }

 private:
  // Relative to the magnitude of the term's entries.
  static constexpr double kRoundingTolerance = 64 * std::numeric_limits<double>::epsilon();

  double constantTerm;
  ErrorFunction m_errorFunction;
};

}  // namespace mrfLib
