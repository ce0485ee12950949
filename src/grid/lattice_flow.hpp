#pragma once
// Max-flow on a pixel lattice whose neighbours are implicit: no node or arc records are built,
// each pixel's record holds its residual capacities by direction and its neighbours are found by
// fixed index offsets. The grid is padded with one layer of empty nodes on every side, so that
// every neighbour exists and no step tests a border. Not installed.

#include <cstddef>
#include <vector>

namespace kovarn {
namespace grid {
namespace detail_flow {

// The capacity of the edge of pixel (x, y, z) in one forward direction is
// base[x * sx + y * sy + z * sz].
struct EdgeArray {
    const double* base;
    std::ptrdiff_t sx, sy, sz;
};

struct Lattice {
    std::size_t width, height, depth;
    int neighbours; // 4, 8, 6 or 26
};

// Bytes the solver allocates for `lattice`, or 0 when that overflows a size or the padded grid
// has more nodes than 32-bit indices reach.
std::size_t latticeFlowBytes(const Lattice& lattice);

// Maximum flow from the source to the sink of `lattice`: pixel p = x + width * (y + height * z)
// has the terminal capacities source[p] and sink[p] (any finite values, as in Graph's
// add_tweights), and the edge to its forward neighbour k (latticeOffsets) has the capacity
// forward[k] in both directions; edges leaving the grid are not read. Fills sourceSide with the
// pixels reachable from the source in the final residual network and returns the flow. The
// values must have been checked, and latticeFlowBytes must be nonzero.
double latticeMaxflow(const Lattice& lattice, const double* source, const double* sink,
                      const EdgeArray* forward, std::vector<bool>& sourceSide);

} // namespace detail_flow
} // namespace grid
} // namespace kovarn
