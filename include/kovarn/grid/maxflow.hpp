#pragma once
// Binary segmentation of a pixel grid or volume by one minimum s-t cut: every pixel is a node
// with terminal capacities to the source and the sink, and every pair of neighbours is joined by
// one edge whose capacity holds in both directions. The solver works on the lattice itself: the
// neighbours of a pixel are implicit, its capacities are kept by direction.

#include <cstddef>
#include <optional>
#include <vector>

namespace kovarn {
namespace grid {

struct Cut {
    // Per pixel: true when the pixel is on the source side, that is reachable from the source in
    // the final residual network. Of all minimum cuts this is the one with the smallest source
    // side, so it does not depend on the solver.
    std::vector<bool> sourceSide;
    double flow = 0.0; // value of the maximum flow, equal to the cut's capacity
};

// The step from a pixel to one of its neighbours.
struct Offset {
    int dx, dy, dz;
};

// The forward neighbours of a pixel in a lattice with `neighbours` neighbours per pixel, in the
// order the edge capacities are given; the other half are their opposites. 4: (1, 0, 0),
// (0, 1, 0). 8: those and the diagonals (1, 1, 0), (-1, 1, 0). 6: (1, 0, 0), (0, 1, 0),
// (0, 0, 1). 26: the four of 8, then (0, 0, 1), (1, 0, 1), (-1, 0, 1), (0, 1, 1), (0, -1, 1),
// (1, 1, 1), (-1, 1, 1), (1, -1, 1), (-1, -1, 1). Empty for any other count.
const std::vector<Offset>& latticeOffsets(int neighbours);

// For capacities that are not all integers the flow is exact up to rounding: it differs from the
// flow of another max-flow solver on the same network by at most this fraction of the sum of
// the magnitudes of all capacities, and pixels whose side depends on a residual of that size may
// be placed differently. With integer capacities whose sum stays below 2^53 the flow and the
// sides are exact.
constexpr double kMaxflowRelativeTolerance = 1e-9;

// A width x height grid, 4-connected. Pixel (x, y) is p = x + width * y.
// source[p] and sink[p]: terminal capacities (any finite value; a negative one moves its part
// to the other terminal). right[x + (width - 1) * y] joins (x, y) and (x + 1, y);
// down[x + width * y] joins (x, y) and (x, y + 1); both finite and >= 0. Throws InvalidArgument
// (see solve.hpp) naming "source", "sink", "right" or "down" for a wrong size or a bad value,
// or when the capacities sum to infinity; MemoryError when the solver would need more than
// memoryLimit bytes (absent: the memory available to the process). Nothing is allocated before
// these checks.
Cut maxflowGrid(std::size_t width, std::size_t height, const std::vector<double>& source,
                const std::vector<double>& sink, const std::vector<double>& right,
                const std::vector<double>& down,
                std::optional<std::size_t> memoryLimit = std::nullopt);

// A width x height x depth volume with 4, 8, 6 or 26 neighbours per pixel (latticeOffsets; 4 and
// 8 join the pixels of each plane only). Pixel (x, y, z) is p = x + width * (y + height * z).
// source and sink as for maxflowGrid; edges[p * (neighbours / 2) + k] joins p and its forward
// neighbour k, finite and >= 0 (entries whose neighbour lies outside the volume are checked but
// not used). Throws InvalidArgument naming "neighbours", "source", "sink" or "edges" as
// maxflowGrid does, and MemoryError likewise.
Cut maxflowGrid3d(std::size_t width, std::size_t height, std::size_t depth, int neighbours,
                  const std::vector<double>& source, const std::vector<double>& sink,
                  const std::vector<double>& edges,
                  std::optional<std::size_t> memoryLimit = std::nullopt);

// Bytes maxflowGrid3d allocates for a volume, or 0 when the volume is too large to be solved.
// Throws InvalidArgument naming "neighbours" for an unsupported count.
std::size_t maxflowGridMemory(std::size_t width, std::size_t height, std::size_t depth,
                              int neighbours);

} // namespace grid
} // namespace kovarn
