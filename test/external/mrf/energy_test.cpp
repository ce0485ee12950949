// Compiled with NDEBUG, as a user's release build would be: the inline checks of the energy
// stay on all the same.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "kovarn/mrf/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "allocation_hook.h"
#include "kovarn/mrf/mrf.h"

namespace {

using mrfLib::Energy;

struct Term {
  double A, B, C, D;  // E(0,0), E(0,1), E(1,0), E(1,1)
  double at(int x, int y) const { return x == 0 ? (y == 0 ? A : B) : (y == 0 ? C : D); }
};

// The term as add_term2 represents it: non-submodular terms get their excess spread over the
// (0,0), (1,0) and (0,1) entries.
Term adjusted(Term t) {
  if (t.A + t.D > t.C + t.B) {
    const double delta = t.A + t.D - t.C - t.B;
    const double third = delta / 3.0;
    t.A -= third;
    t.C += third;
    t.B += -2.0 * third + delta;
  }
  return t;
}

TEST(Energy, SingleVariableTakesItsCheaperValue) {
  struct Case {
    double E0, E1, minimum;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {3, 5, 3, 0, "zero cheaper"},
      {5, 3, 3, 1, "one cheaper"},
      // Zero terminal capacity: the node stays free and reports the sink side.
      {4, 4, 4, 1, "tie"},
      {-2, 7, -2, 0, "negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Energy e(nullptr);
    Energy::Var x = e.add_variable();
    e.add_term1(x, c.E0, c.E1);
    EXPECT_EQ(e.minimize(), c.minimum);
    EXPECT_EQ(e.get_var(x), c.value);
  }
}

TEST(Energy, SubmodularPairWithoutUnariesLeavesBothFree) {
  Energy e(nullptr);
  Energy::Var x = e.add_variable();
  Energy::Var y = e.add_variable();
  e.add_term2(x, y, 0, 1, 1, 0);
  EXPECT_EQ(e.minimize(), 0.0);
  EXPECT_EQ(e.get_var(x), 1);
  EXPECT_EQ(e.get_var(y), 1);
}

// Minimum of term + unaries with each variable pinned to one value by a large unary: reads one
// entry of the represented term.
double pinned(const Term& t, int x, int y) {
  const double big = 1000;
  Energy e(nullptr);
  Energy::Var vx = e.add_variable();
  Energy::Var vy = e.add_variable();
  e.add_term1(vx, x == 0 ? 0 : big, x == 0 ? big : 0);
  e.add_term1(vy, y == 0 ? 0 : big, y == 0 ? big : 0);
  e.add_term2(vx, vy, t.A, t.B, t.C, t.D);
  const double m = e.minimize();
  EXPECT_EQ(e.get_var(vx), x);
  EXPECT_EQ(e.get_var(vy), y);
  return m;
}

TEST(Energy, NonSubmodularTermIsSpreadOverThreeEntries) {
  // delta = 4: the term becomes (2 - 4/3, 4/3, 4/3, 2).
  const Term t{2, 0, 0, 2};
  EXPECT_NEAR(pinned(t, 0, 0), 2 - 4.0 / 3, 1e-12);
  EXPECT_NEAR(pinned(t, 0, 1), 4.0 / 3, 1e-12);
  EXPECT_NEAR(pinned(t, 1, 0), 4.0 / 3, 1e-12);
  EXPECT_NEAR(pinned(t, 1, 1), 2, 1e-12);
}

// Every 2 x 2 table with entries in [-2, 2], alone and with unaries: a submodular term is
// minimised exactly (value and arguments); a non-submodular one as its adjusted form.
TEST(Energy, EveryPairTermMatchesEnumeration) {
  const double unaries[][4] = {{0, 0, 0, 0}, {1, 0, 0, 2}, {0, 3, -1, 0}, {-2, 1, 2, -1}};
  int submodular = 0, other = 0;
  for (int code = 0; code < 625; ++code) {
    int c = code;
    double v[4];
    for (double& entry : v) {
      entry = c % 5 - 2;
      c /= 5;
    }
    const Term t{v[0], v[1], v[2], v[3]};
    const bool isSubmodular = t.A + t.D <= t.B + t.C;
    (isSubmodular ? submodular : other)++;
    const Term represented = isSubmodular ? t : adjusted(t);
    for (const auto& u : unaries) {
      SCOPED_TRACE("term " + std::to_string(code) + ", unaries " + std::to_string(u[0]) + " " +
                   std::to_string(u[1]) + " " + std::to_string(u[2]) + " " + std::to_string(u[3]));
      Energy e(nullptr);
      Energy::Var x = e.add_variable();
      Energy::Var y = e.add_variable();
      e.add_term1(x, u[0], u[1]);
      e.add_term1(y, u[2], u[3]);
      e.add_term2(x, y, t.A, t.B, t.C, t.D);
      const double m = e.minimize();

      auto total = [&](const Term& term, int a, int b) {
        return (a ? u[1] : u[0]) + (b ? u[3] : u[2]) + term.at(a, b);
      };
      double best = std::numeric_limits<double>::infinity();
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) best = std::min(best, total(represented, a, b));
      const int gx = e.get_var(x), gy = e.get_var(y);
      ASSERT_TRUE((gx == 0 || gx == 1) && (gy == 0 || gy == 1));
      if (isSubmodular) {
        ASSERT_EQ(m, best);
        ASSERT_EQ(total(t, gx, gy), best);
      } else {
        ASSERT_NEAR(m, best, 1e-12);
        ASSERT_NEAR(total(represented, gx, gy), best, 1e-12);
      }
    }
  }
  EXPECT_GT(submodular, 0);
  EXPECT_GT(other, 0);
}

// A non-submodular term whose adjusted B + C is negative by rounding alone.
bool findRoundingDeficit(Term& found) {
  std::mt19937 rng(20240611u);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  for (int k = 0; k < 200000; ++k) {
    const Term t{value(rng), value(rng), value(rng), value(rng)};
    if (!(t.A + t.D > t.C + t.B)) continue;
    const Term a = adjusted(t);
    if ((a.B - a.A) + (a.C - a.D) < 0) {
      found = t;
      return true;
    }
  }
  return false;
}

TEST(Energy, AcceptsRoundingDeficitAfterAdjustment) {
  Term t{};
  ASSERT_TRUE(findRoundingDeficit(t)) << "seed 20240611 gives no such term";
  const Term represented = adjusted(t);
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 2; ++y) {
      SCOPED_TRACE("pinned at " + std::to_string(x) + std::to_string(y));
      EXPECT_NEAR(pinned(t, x, y), represented.at(x, y), 1e-9);
    }
  }
}

TEST(EnergyDeathTest, RealViolationOfSubmodularityFailsTheAssertion) {
  // A NaN entry cannot be made submodular: the assertion stays for it, in every build.
  EXPECT_DEATH(
      {
        Energy e(nullptr);
        Energy::Var x = e.add_variable();
        Energy::Var y = e.add_variable();
        e.add_term2(x, y, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0);
      },
      "B \\+ C >= 0");
}

void reportToStderr(const char* message) { std::fprintf(stderr, "%s\n", message); }

TEST(EnergyDeathTest, FailedAllocationReportsNotEnoughMemory) {
  // The nodes, the added arcs, the laid-out arcs, the active queue and the orphan block in
  // turn (the source link of x saturates, so x becomes an orphan).
  for (long countdown = 0; countdown < 5; ++countdown) {
    SCOPED_TRACE("allocation " + std::to_string(countdown));
    EXPECT_EXIT(
        {
          Energy e(reportToStderr);
          mrfLib::setAllocationFailureCountdown(countdown);
          Energy::Var x = e.add_variable();
          Energy::Var y = e.add_variable();
          e.add_term1(x, 0, 1);
          e.add_term1(y, 5, 0);
          e.add_term2(x, y, 0, 5, 5, 0);
          e.minimize();
          std::exit(3);
        },
        ::testing::ExitedWithCode(1), "Not enough memory!");
  }
}

}  // namespace
