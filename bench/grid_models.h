#pragma once
// Grid models of the benchmarks: pixel p = x + w * y of a w x h grid, its factors or arcs added
// neighbour pair by neighbour pair in one order, so that seeded models stay the same.

#include <cstddef>

namespace bench_grid {

// Calls pair(p, q) for every neighbour pair of a w x h grid, pixel by pixel in row order: the
// right and lower neighbours and, with diagonals, the lower-right and lower-left ones.
template<class F>
void forEachNeighbourPair(std::size_t w, std::size_t h, bool diagonals, F pair) {
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = x + w * y;
            if (x + 1 < w) pair(p, p + 1);
            if (y + 1 < h) pair(p, p + w);
            if (diagonals && x + 1 < w && y + 1 < h) pair(p, p + w + 1);
            if (diagonals && x > 0 && y + 1 < h) pair(p, p + w - 1);
        }
    }
}

// Adds the factor of function id on the variables (p, q).
template<class GM, class ID>
void addPairFactor(GM& gm, const ID& id, std::size_t p, std::size_t q) {
    const std::size_t vars[] = {p, q};
    gm.addFactor(id, vars, vars + 2);
}

} // namespace bench_grid
