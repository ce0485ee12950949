#pragma once
// Binary segmentation of a pixel grid by one minimum s-t cut: every pixel is a node with terminal
// capacities to the source and the sink, and every pair of 4-neighbours is joined by one edge
// whose capacity holds in both directions. Pixel (x, y) is p = x + width * y.

#include <cstddef>
#include <optional>
#include <vector>

namespace kovarn {
namespace grid {

struct Cut {
    std::vector<bool> sourceSide; // per pixel: true when the pixel stays on the source side
    double flow = 0.0;            // value of the maximum flow, equal to the cut's capacity
};

// source[p] and sink[p]: terminal capacities (any finite value; a negative one moves its part
// to the other terminal). right[x + (width - 1) * y] joins (x, y) and (x + 1, y);
// down[x + width * y] joins (x, y) and (x, y + 1); both finite and >= 0. Throws InvalidArgument
// (see solve.hpp) naming "source", "sink", "right" or "down" for a wrong size or a bad value,
// or when the capacities sum to infinity; MemoryError when the graph would need more than
// memoryLimit bytes (absent: the memory available to the process). Nothing is built before
// these checks.
Cut maxflowGrid(std::size_t width, std::size_t height, const std::vector<double>& source,
                const std::vector<double>& sink, const std::vector<double>& right,
                const std::vector<double>& down,
                std::optional<std::size_t> memoryLimit = std::nullopt);

} // namespace grid
} // namespace kovarn
