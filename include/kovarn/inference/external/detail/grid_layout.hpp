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

enum PairwiseKind { HORIZONTAL, VERTICAL };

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

// The pixel of each of n variables; a variable outside the grid gets numberOfPixels().
inline std::vector<std::size_t> pixelsOfVariables(const GridLayout& grid, const std::size_t n) {
    std::vector<std::size_t> pixel(n, grid.numberOfPixels());
    for (std::size_t p = 0; p < grid.numberOfPixels(); ++p) {
        KOVARN_ASSERT(grid.variableOfPixel[p] < n);
        pixel[grid.variableOfPixel[p]] = p;
    }
    return pixel;
}

// The walks read the factors front to back, which keeps the model's memory in order; a
// variable's factors have increasing indices, so each pixel meets its own factors in the model's
// order as well.

// Calls visit(p, f) for every unary factor f of every pixel p.
template<class GM, class VISIT>
void forEachUnaryFactor(const GM& gm, const GridLayout& grid, const VISIT visit) {
    const std::vector<std::size_t> pixel = pixelsOfVariables(grid, gm.numberOfVariables());
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        if (gm.numberOfVariables(f) == 1) {
            const std::size_t p = pixel[gm.variableOfFactor(f, 0)];
            if (p < grid.numberOfPixels()) {
                visit(p, f);
            }
        }
    }
}

// Calls visit(kind, p, v, f) for every pairwise factor f that joins pixel p (variable v) to its
// right (HORIZONTAL) or lower (VERTICAL) neighbour; stops and answers false once visit does.
// Factors over variables outside the grid are passed over. Fails the assertion "false" for a
// pairwise factor of a pixel that joins it to no neighbour.
template<class GM, class VISIT>
bool forEachNeighbourFactor(const GM& gm, const GridLayout& grid, const VISIT visit) {
    const std::size_t none = grid.numberOfPixels();
    const std::vector<std::size_t> pixel = pixelsOfVariables(grid, gm.numberOfVariables());
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        if (gm.numberOfVariables(f) != 2) {
            continue;
        }
        const std::size_t a = pixel[gm.variableOfFactor(f, 0)];
        const std::size_t b = pixel[gm.variableOfFactor(f, 1)];
        if (a == none && b == none) {
            continue;
        }
        const std::size_t s = a < b ? a : b;
        const std::size_t t = a < b ? b : a;
        PairwiseKind kind = HORIZONTAL;
        if (t == s + 1 && t % grid.sizeX != 0) {
            kind = HORIZONTAL;
        } else if (t == s + grid.sizeX && t < none) {
            kind = VERTICAL;
        } else {
            KOVARN_ASSERT(false);
        }
        if (!visit(kind, s, grid.variableOfPixel[s], f)) {
            return false;
        }
    }
    return true;
}

} // namespace detail_gridmodel
} // namespace kovarn
