#pragma once
// Grid layout of a model whose factor graph is a 4-connected grid: pixel p = x + sizeX * y holds
// variable variableOfPixel[p]. The walks below visit the unary factors of every pixel and the
// pairwise factors that join a pixel to its right or lower neighbour, each exactly once.
// GridLayout borrows its pixel array; the model and the array must outlive every walk.

#include <cstddef>
#include <vector>

#include "kovarn/utilities/assert.hpp"

namespace kovarn {
namespace detail_gridmodel {

enum PairwiseKind { HORIZONTAL, VERTICAL, HANDLED_ELSEWHERE };

struct GridLayout {
    const std::size_t* variableOfPixel; // borrowed, sizeX * sizeY entries
    std::size_t sizeX;
    std::size_t sizeY;

    std::size_t numberOfPixels() const { return sizeX * sizeY; }
    std::size_t variable(std::size_t x, std::size_t y) const {
        return variableOfPixel[x + sizeX * y];
    }
};

// True when the pixels hold each of the model's n variables exactly once.
inline bool coversVariables(const std::size_t* variableOfPixel, const std::size_t pixels,
                            const std::size_t n) {
    if (pixels != n) {
        return false;
    }
    std::vector<bool> seen(n, false);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t v = variableOfPixel[p];
        if (v >= n || seen[v]) {
            return false;
        }
        seen[v] = true;
    }
    return true;
}

// Where a pairwise factor of the variable at (x, y) belongs: to the pixel's right or lower edge,
// or to the left or upper neighbour's. Fails the assertion "false" when it joins no neighbour.
// A factor over two distinct variables joins a neighbour exactly when the neighbour is one of
// them, which two comparisons tell; any other factor takes the model's connection test.
template<class GM>
PairwiseKind classify(const GM& gm, const GridLayout& grid, const std::size_t factor,
                      const std::size_t x, const std::size_t y) {
    const std::size_t a = gm[factor].variableIndex(0);
    const std::size_t b = gm[factor].variableIndex(1);
    const auto joins = [&](const std::size_t variable) {
        return a < b ? variable == a || variable == b
                     : gm.variableFactorConnection(variable, factor);
    };
    if (x + 1 < grid.sizeX && joins(grid.variable(x + 1, y))) {
        return HORIZONTAL;
    }
    if (y + 1 < grid.sizeY && joins(grid.variable(x, y + 1))) {
        return VERTICAL;
    }
    if ((x > 0 && joins(grid.variable(x - 1, y))) || (y > 0 && joins(grid.variable(x, y - 1)))) {
        return HANDLED_ELSEWHERE;
    }
    KOVARN_ASSERT(false);
    return HANDLED_ELSEWHERE;
}

// Calls visit(p, f) for every unary factor f of every pixel p, pixels in increasing order.
template<class GM, class VISIT>
void forEachUnaryFactor(const GM& gm, const GridLayout& grid, const VISIT visit) {
    for (std::size_t p = 0; p < grid.numberOfPixels(); ++p) {
        const std::size_t v = grid.variableOfPixel[p];
        for (std::size_t k = 0; k < gm.numberOfFactors(v); ++k) {
            const std::size_t f = gm.factorOfVariable(v, k);
            if (gm.numberOfVariables(f) == 1) {
                visit(p, f);
            }
        }
    }
}

// Calls visit(kind, p, v, f) for every pairwise factor f that joins pixel p (variable v) to its
// right (HORIZONTAL) or lower (VERTICAL) neighbour; stops and answers false once visit does.
// x in the outer and y in the inner loop, the factors of a variable in the model's order.
template<class GM, class VISIT>
bool forEachNeighbourFactor(const GM& gm, const GridLayout& grid, const VISIT visit) {
    for (std::size_t x = 0; x < grid.sizeX; ++x) {
        for (std::size_t y = 0; y < grid.sizeY; ++y) {
            const std::size_t p = x + grid.sizeX * y;
            const std::size_t v = grid.variableOfPixel[p];
            for (std::size_t k = 0; k < gm.numberOfFactors(v); ++k) {
                const std::size_t f = gm.factorOfVariable(v, k);
                if (gm.numberOfVariables(f) != 2) {
                    continue;
                }
                const PairwiseKind kind = classify(gm, grid, f, x, y);
                if (kind != HANDLED_ELSEWHERE && !visit(kind, p, v, f)) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace detail_gridmodel
} // namespace kovarn
