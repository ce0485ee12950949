#pragma once
// Energy tables of a grid model (see grid_layout.hpp), as plain arrays of doubles: data costs
// values[L * p + l], pairwise blocks per pixel, per-edge weights h[p] (edge p, p + 1) and v[p]
// (edge p, p + sizeX), a shared label-pair table V[L * a + b], and the tests that decide whether
// the pairwise tables have a truncated or scaled-table form. Factor values are widened to double
// before they are added. Every array is the caller's, sized as each function states.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kovarn/inference/external/detail/grid_layout.hpp"

namespace kovarn {
namespace detail_gridmodel {

template<class GM>
double unaryValue(const GM& gm, const std::size_t factor, const std::size_t l) {
    const typename GM::LabelType labels[1] = {static_cast<typename GM::LabelType>(l)};
    return static_cast<double>(gm[factor](labels));
}

template<class GM>
double pairValue(const GM& gm, const std::size_t factor, const std::size_t a, const std::size_t b) {
    const typename GM::LabelType labels[2] = {static_cast<typename GM::LabelType>(a),
                                              static_cast<typename GM::LabelType>(b)};
    return static_cast<double>(gm[factor](labels));
}

// Adds the unary values of every pixel to values[L * p + l] (L * pixels entries).
template<class GM>
void addUnaryValues(const GM& gm, const GridLayout& grid, const std::size_t L,
                    double* const values) {
    forEachUnaryFactor(gm, grid, [&](const std::size_t p, const std::size_t f) {
        for (std::size_t l = 0; l < L; ++l) {
            values[L * p + l] += unaryValue(gm, f, l);
        }
    });
}

// Adds every pairwise table to blocks (2 * L * L entries per pixel): block 2p holds the vertical
// pair (p, p + sizeX), block 2p + 1 the horizontal pair (p, p + 1). Entry L * a + b of a block is
// the cost of pixel p at label a and its neighbour at label b, whichever variable of the factor
// is at p, so that a cost request is one read.
template<class GM>
void addPairwiseBlocks(const GM& gm, const GridLayout& grid, const std::size_t L,
                       double* const blocks) {
    forEachNeighbourFactor(gm, grid,
                           [&](const PairwiseKind kind, const std::size_t p, const std::size_t v,
                               const std::size_t f) {
                               const std::size_t block = kind == HORIZONTAL ? 2 * p + 1 : 2 * p;
                               double* const values = blocks + block * L * L;
                               const bool pFirst = gm[f].variableIndex(0) == v;
                               for (std::size_t a = 0; a < L; ++a) {
                                   for (std::size_t b = 0; b < L; ++b) {
                                       values[pFirst ? L * a + b : L * b + a] +=
                                           pairValue(gm, f, a, b);
                                   }
                               }
                               return true;
                           });
}

// An edge's weight is f(0, 1) of its last factor. h and v hold one entry per pixel; entries of
// no edge are left as they are.
template<class GM>
void setEdgeWeights(const GM& gm, const GridLayout& grid, double* const h, double* const v) {
    forEachNeighbourFactor(
        gm, grid,
        [&](const PairwiseKind kind, const std::size_t p, std::size_t, const std::size_t f) {
            (kind == HORIZONTAL ? h : v)[p] = pairValue(gm, f, 0, 1);
            return true;
        });
}

// True when every edge weight is within 1e-6 of the first edge's.
inline bool equalWeights(const GridLayout& grid, const double* const h, const double* const v) {
    const double r = grid.sizeX < 2 ? v[0] : h[0];
    for (std::size_t x = 0; x < grid.sizeX; ++x) {
        for (std::size_t y = 0; y < grid.sizeY; ++y) {
            const std::size_t p = x + grid.sizeX * y;
            if (x + 1 < grid.sizeX && std::fabs(h[p] - r) > 1e-6) {
                return false;
            }
            if (y + 1 < grid.sizeY && std::fabs(v[p] - r) > 1e-6) {
                return false;
            }
        }
    }
    return true;
}

// The table of the last pairwise factor of pixel 0 goes to V (L * L entries); V is left as it
// is without one.
template<class GM>
void setSharedTable(const GM& gm, const GridLayout& grid, const std::size_t L, double* const V) {
    const std::size_t v = grid.variableOfPixel[0];
    for (std::size_t k = 0; k < gm.numberOfFactors(v); ++k) {
        const std::size_t f = gm.factorOfVariable(v, k);
        if (gm.numberOfVariables(f) == 2) {
            for (std::size_t a = 0; a < L; ++a) {
                for (std::size_t b = 0; b < L; ++b) {
                    V[L * a + b] = pairValue(gm, f, a, b);
                }
            }
        }
    }
}

// Each edge's weight relative to V: own / shared at the first label pair (a outer, b inner)
// where both are non-zero (a NaN counts as non-zero), 0 without such a pair.
template<class GM>
void setTableWeights(const GM& gm, const GridLayout& grid, const std::size_t L,
                     const double* const V, double* const h, double* const v) {
    forEachNeighbourFactor(
        gm, grid,
        [&](const PairwiseKind kind, const std::size_t p, std::size_t, const std::size_t f) {
            double& w = kind == HORIZONTAL ? h[p] : v[p];
            w = 0.0;
            bool found = false;
            for (std::size_t a = 0; a < L && !found; ++a) {
                for (std::size_t b = 0; b < L && !found; ++b) {
                    const double shared = V[L * a + b];
                    const double own = pairValue(gm, f, a, b);
                    if (shared != 0.0 && own != 0.0) {
                        w = own / shared;
                        found = true;
                    }
                }
            }
            return true;
        });
}

// Sets the weight of every edge of the grid to 1; entries of no edge are left as they are.
inline void setUnitWeights(const GridLayout& grid, double* const h, double* const v) {
    for (std::size_t x = 0; x < grid.sizeX; ++x) {
        for (std::size_t y = 0; y < grid.sizeY; ++y) {
            const std::size_t p = x + grid.sizeX * y;
            if (x + 1 < grid.sizeX) {
                h[p] = 1.0;
            }
            if (y + 1 < grid.sizeY) {
                v[p] = 1.0;
            }
        }
    }
}

// Exact symmetry; a NaN makes a table asymmetric.
inline bool symmetricTable(const double* const V, const std::size_t L) {
    for (std::size_t a = 0; a < L; ++a) {
        for (std::size_t b = a; b < L; ++b) {
            if (!(V[L * a + b] == V[L * b + a])) {
                return false;
            }
        }
    }
    return true;
}

// True when every pairwise table is within 1e-6 of its edge's weight times V.
template<class GM>
bool scaledTables(const GM& gm, const GridLayout& grid, const std::size_t L, const double* const V,
                  const double* const h, const double* const v) {
    return forEachNeighbourFactor(
        gm, grid,
        [&](const PairwiseKind kind, const std::size_t p, std::size_t, const std::size_t f) {
            const double w = kind == HORIZONTAL ? h[p] : v[p];
            for (std::size_t a = 0; a < L; ++a) {
                for (std::size_t b = 0; b < L; ++b) {
                    if (std::fabs(pairValue(gm, f, a, b) - w * V[L * a + b]) > 1e-6) {
                        return false;
                    }
                }
            }
            return true;
        });
}

// ---------------------------------------------------------------------------------------------
// Truncated forms: f(a, b) = w * min(|a - b|^k, t), k = 1 (linear) or 2 (quadratic).
// ---------------------------------------------------------------------------------------------

// True when test(factor, f) holds for the function of every factor f with two variables, in
// factor order. Factors of one function have one table, and neighbouring factors usually share
// a function: a factor of the function that has just passed is not tested again.
template<class GM, class TEST>
bool everyPairwiseFunction(const GM& gm, const TEST test) {
    bool havePassed = false;
    std::size_t passedIndex = 0;
    std::uint8_t passedType = 0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        if (gm.numberOfVariables(f) != 2) {
            continue;
        }
        const typename GM::FactorType& factor = gm[f];
        if (havePassed && factor.functionIndex() == passedIndex &&
            factor.functionType() == passedType) {
            continue;
        }
        if (!test(factor, f)) {
            return false;
        }
        havePassed = true;
        passedIndex = factor.functionIndex();
        passedType = factor.functionType();
    }
    return true;
}

// True when every pairwise factor has one and the same function; false without pairwise factors.
// everyPairwiseFunction skips a factor of the function that passed last, so the test sees a
// second function only when there is one.
template<class GM>
bool sharedPairwiseFunction(const GM& gm) {
    bool found = false;
    const bool same =
        everyPairwiseFunction(gm, [&found](const typename GM::FactorType&, std::size_t) {
            const bool first = !found;
            found = true;
            return first;
        });
    return same && found;
}

template<class GM>
bool truncatedDifferenceFactors(const GM& gm, const int exponent) {
    return everyPairwiseFunction(gm, [exponent](const typename GM::FactorType& f, std::size_t) {
        return exponent == 1 ? f.isTruncatedAbsoluteDifference() : f.isTruncatedSquaredDifference();
    });
}

// The truncation of a pairwise factor in units of the label distance: f(0, L - 1) / f(0, 1),
// which is t for w * min(d, t), computed in the value type.
template<class GM>
typename GM::ValueType truncationOf(const GM& gm, const std::size_t factor, const std::size_t L) {
    const typename GM::LabelType last[2] = {0, static_cast<typename GM::LabelType>(L - 1)};
    const typename GM::LabelType first[2] = {0, 1};
    return gm[factor](last) / gm[factor](first);
}

// The truncation of the last pairwise factor; 0 without any.
template<class GM>
typename GM::ValueType lastTruncation(const GM& gm, const std::size_t L) {
    for (std::size_t f = gm.numberOfFactors(); f > 0; --f) {
        if (gm.numberOfVariables(f - 1) == 2) {
            return truncationOf(gm, f - 1, L);
        }
    }
    return 0;
}

// True when every pairwise factor's truncation is within 1e-6 of t.
template<class GM>
bool sameTruncation(const GM& gm, const typename GM::ValueType t, const std::size_t L) {
    return everyPairwiseFunction(gm, [&](const typename GM::FactorType&, const std::size_t f) {
        const typename GM::ValueType difference = std::fabs(truncationOf(gm, f, L) - t);
        return static_cast<double>(difference) < 1e-6;
    });
}

// The first table entry that w * min(|a - b|^k, t), with w = f(0, 1) of its factor, does not
// reproduce. The tolerance is 1e-6, relative for entries above 1 in magnitude: the form is
// evaluated in double from the float weight and truncation, whose rounding grows with the values.
struct TruncatedMismatch {
    bool found;
    std::size_t factor;
    std::size_t a;
    std::size_t b;
    double value; // the table's
    double form;  // the truncated form's
};

template<class GM>
TruncatedMismatch findTruncatedMismatch(const GM& gm, const int exponent, const double t) {
    TruncatedMismatch mismatch = {false, 0, 0, 0, 0.0, 0.0};
    everyPairwiseFunction(gm, [&](const typename GM::FactorType& factor, const std::size_t f) {
        const std::size_t La = gm.numberOfLabels(factor.variableIndex(0));
        const std::size_t Lb = gm.numberOfLabels(factor.variableIndex(1));
        const double w = Lb > 1 ? pairValue(gm, f, 0, 1) : 0.0;
        for (std::size_t a = 0; a < La; ++a) {
            for (std::size_t b = 0; b < Lb; ++b) {
                const double d = a > b ? static_cast<double>(a - b) : static_cast<double>(b - a);
                const double form = w * std::fmin(exponent == 1 ? d : d * d, t);
                const double value = pairValue(gm, f, a, b);
                const double tolerance = 1e-6 * std::fmax(1.0, std::fabs(value));
                if (!(std::fabs(value - form) <= tolerance)) {
                    mismatch = {true, f, a, b, value, form};
                    return false;
                }
            }
        }
        return true;
    });
    return mismatch;
}

// True when the truncated energy of this exponent (1: TL1, 2: TL2) hands an optimiser exactly
// the model's pairwise costs: every pairwise function passes the truncated-difference test, all
// share the truncation of the last pairwise factor, and w * min(|a - b|^k, t) reproduces every
// entry of every pairwise table. A model without pairwise factors passes.
template<class GM>
bool reproducesTruncated(const GM& gm, const int exponent) {
    if ((exponent != 1 && exponent != 2) || gm.numberOfVariables() == 0) {
        return false;
    }
    const std::size_t L = gm.numberOfLabels(0);
    if (!truncatedDifferenceFactors(gm, exponent)) {
        return false;
    }
    const typename GM::ValueType t = lastTruncation(gm, L);
    return sameTruncation(gm, t, L) &&
        !findTruncatedMismatch(gm, exponent, static_cast<double>(t)).found;
}

} // namespace detail_gridmodel
} // namespace kovarn
