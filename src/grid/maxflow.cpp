// Grid max-flow: checks the capacities, builds one max-flow graph with a node per pixel and reads
// the side of every pixel back.

#include "kovarn/grid/maxflow.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "kovarn/grid/solve.hpp"
#include "kovarn/mrf/graph.h"

#include "checks.hpp"

namespace kovarn {
namespace grid {

namespace {

// Throws unless values has `count` finite entries (non-negative ones when `nonNegative`); returns
// the sum of their magnitudes.
double checkCapacities(const std::vector<double>& values, std::size_t count, std::size_t columns,
                       const char* name, bool nonNegative) {
    if (values.size() != count) {
        throw InvalidArgument(std::string(name) + ": expected " + std::to_string(count) +
                              " capacities, got " + std::to_string(values.size()));
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string where = std::string(name) +
            ": capacity at (y=" + std::to_string(i / columns) +
            ", x=" + std::to_string(i % columns) + ")";
        detail_solve::checkFinite(values[i], where);
        if (nonNegative && values[i] < 0.0) {
            throw InvalidArgument(where + " is " + detail_solve::number(values[i]) +
                                  "; edge capacities must be >= 0");
        }
        sum += std::fabs(values[i]);
    }
    return sum;
}

} // namespace

Cut maxflowGrid(std::size_t width, std::size_t height, const std::vector<double>& source,
                const std::vector<double>& sink, const std::vector<double>& right,
                const std::vector<double>& down, std::optional<std::size_t> memoryLimit) {
    if (width == 0 || height == 0) {
        throw InvalidArgument("source: the grid has no pixels");
    }
    const std::size_t n = detail_solve::checkedProduct(width, height, "source");
    // Node handles are counted in int by the graph's timestamps and distances.
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw InvalidArgument("source: at most " + std::to_string(std::numeric_limits<int>::max()) +
                              " pixels are supported");
    }
    double total = checkCapacities(source, n, width, "source", false);
    total += checkCapacities(sink, n, width, "sink", false);
    total += checkCapacities(right, (width - 1) * height, width > 1 ? width - 1 : 1, "right", true);
    total += checkCapacities(down, width * (height - 1), width, "down", true);
    if (!std::isfinite(total)) {
        throw InvalidArgument("source: the capacities sum to " + detail_solve::number(total) +
                              "; the sum must be finite");
    }
    const std::size_t need =
        detail_solve::checkedProduct(n, detail_solve::kGraphBytesPerPixel, "source");
    const std::size_t limit = memoryLimit ? *memoryLimit : availableMemory();
    if (need > limit) {
        throw MemoryError("kovarn::grid::maxflowGrid: " + std::to_string(width) + " x " +
                          std::to_string(height) + " needs about " + std::to_string(need) +
                          " bytes, more than the " + std::to_string(limit) + " bytes allowed");
    }

    mrfLib::Graph graph;
    std::vector<mrfLib::Graph::node_id> nodes(n);
    for (std::size_t p = 0; p < n; ++p) {
        nodes[p] = graph.add_node();
        graph.add_tweights(nodes[p], source[p], sink[p]);
    }
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t p = x + width * y;
            if (x + 1 < width) {
                const double c = right[x + (width - 1) * y];
                graph.add_edge(nodes[p], nodes[p + 1], c, c);
            }
            if (y + 1 < height) graph.add_edge(nodes[p], nodes[p + width], down[p], down[p]);
        }
    }
    Cut cut;
    cut.flow = graph.maxflow();
    cut.sourceSide.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        cut.sourceSide[p] = graph.what_segment(nodes[p]) == mrfLib::Graph::SOURCE;
    }
    return cut;
}

} // namespace grid
} // namespace kovarn
