// Grid max-flow: checks the capacities, then solves on the lattice (lattice_flow.hpp).

#include "kovarn/grid/maxflow.hpp"

#include <cmath>
#include <string>

#include "kovarn/grid/solve.hpp"

#include "checks.hpp"
#include "lattice_flow.hpp"

namespace kovarn {
namespace grid {

namespace {

// Throws unless values has `count` entries, all finite (and >= 0 when `edge`); returns the sum
// of their magnitudes. `where(i)` names entry i in a message.
template<class Where>
double checkCapacities(const std::vector<double>& values, std::size_t count, const char* name,
                       bool edge, Where where) {
    // The size is tested before checkValues reads `count` entries through the raw pointer, so a
    // short vector is refused rather than read past its end.
    if (values.size() != count) {
        throw InvalidArgument(std::string(name) + ": expected " + std::to_string(count) +
                              " capacities, got " + std::to_string(values.size()));
    }
    // Terminal capacities pass no complaint text and may be negative; only edge capacities are
    // held to >= 0.
    return detail_solve::checkValues(values.data(), count,
                                     edge ? "edge capacities must be >= 0" : nullptr, where);
}

// "<name>: capacity at (y=.., x=..)" for entry i of rows of `columns` entries.
auto planeEntry(const char* name, std::size_t columns) {
    // The closure keeps the `name` pointer and not the text, so callers pass string literals. With
    // 5 columns, entry 7 is reported as y=1, x=2.
    return [name, columns](std::size_t i) {
        return std::string(name) + ": capacity at (y=" + std::to_string(i / columns) +
            ", x=" + std::to_string(i % columns) + ")";
    };
}

// "<name>: capacity at (z=.., y=.., x=..[, k=..])" for entry i, `per` entries per pixel.
auto volumeEntry(const char* name, std::size_t width, std::size_t height, std::size_t per) {
    // Undoes the interleaved index in two stages, first the pixel and then its coordinates. For
    // width 4, height 3 and 3 entries per pixel, entry 50 is pixel 16 with k=2, reported as z=1,
    // y=1, x=0.
    return [=](std::size_t i) {
        const std::size_t p = i / per;
        std::string text = std::string(name) +
            ": capacity at (z=" + std::to_string(p / width / height) +
            ", y=" + std::to_string(p / width % height) + ", x=" + std::to_string(p % width);
        if (per > 1) text += ", k=" + std::to_string(i % per);
        return text + ")";
    };
}

// An empty offset list marks an unsupported count, so the switch in latticeOffsets is the one
// place that decides which neighbourhoods exist.
void checkNeighbours(int neighbours) {
    if (latticeOffsets(neighbours).empty()) {
        throw InvalidArgument("neighbours: expected 4, 8, 6 or 26, got " +
                              std::to_string(neighbours));
    }
}

// The pixel count, or InvalidArgument naming `what` for an empty or oversized grid.
std::size_t pixelCount(std::size_t width, std::size_t height, std::size_t depth, const char* what) {
    // Empty grids must be refused here, since maxflowGrid goes on to compute `width - 1` and
    // `height - 1` in unsigned arithmetic, where 0 would wrap to a huge count.
    if (width == 0 || height == 0 || depth == 0) {
        throw InvalidArgument(std::string(what) + ": the grid has no pixels");
    }
    return detail_solve::checkedProduct(detail_solve::checkedProduct(width, height, what), depth,
                                        what);
}

// Finite entries can still add up to infinity: 1e308 + 1e308 exceeds the largest double. The
// magnitudes are summed, so terms of opposite sign cannot hide this.
void checkTotal(double total) {
    if (!std::isfinite(total)) {
        throw InvalidArgument("source: the capacities sum to " + detail_solve::number(total) +
                              "; the sum must be finite");
    }
}

void checkMemory(const detail_flow::Lattice& lattice, std::optional<std::size_t> memoryLimit,
                 const char* function) {
    const std::size_t need = detail_flow::latticeFlowBytes(lattice);
    const std::string size = std::to_string(lattice.width) + " x " +
        std::to_string(lattice.height) +
        (lattice.depth > 1 ? " x " + std::to_string(lattice.depth) : std::string());
    // Zero means that the grid is unsupported, not that it is free. It is tested before the limit,
    // which a need of 0 would always pass.
    if (need == 0) {
        throw InvalidArgument(std::string("source: ") + size + " pixels are more than " + function +
                              " supports");
    }
    // A limit given by the caller replaces the measured memory, even when it is the larger of the
    // two.
    const std::size_t limit = memoryLimit ? *memoryLimit : availableMemory();
    if (need > limit) {
        throw MemoryError(std::string(function) + ": " + size + " needs about " +
                          std::to_string(need) + " bytes, more than the " + std::to_string(limit) +
                          " bytes allowed");
    }
}

} // namespace

// Returns a reference to a function-local static, so the list stays valid for the whole run. Each
// list holds one direction of every opposite pair: 4 neighbours give 2 offsets and 26 give 13. The
// position in the list is the index k of a pixel's edge capacities, so reordering a list changes
// the meaning of the input.
const std::vector<Offset>& latticeOffsets(int neighbours) {
    static const std::vector<Offset> none;
    static const std::vector<Offset> four{{1, 0, 0}, {0, 1, 0}};
    static const std::vector<Offset> eight{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {-1, 1, 0}};
    static const std::vector<Offset> six{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    static const std::vector<Offset> all{{1, 0, 0},  {0, 1, 0},  {1, 1, 0},  {-1, 1, 0}, {0, 0, 1},
                                         {1, 0, 1},  {-1, 0, 1}, {0, 1, 1},  {0, -1, 1}, {1, 1, 1},
                                         {-1, 1, 1}, {1, -1, 1}, {-1, -1, 1}};
    switch (neighbours) {
    case 4:
        return four;
    case 8:
        return eight;
    case 6:
        return six;
    case 26:
        return all;
    default:
        return none;
    }
}

std::size_t maxflowGridMemory(std::size_t width, std::size_t height, std::size_t depth,
                              int neighbours) {
    // Only the neighbourhood is checked here; for a size that cannot be solved the result is the 0
    // of latticeFlowBytes, not an exception.
    checkNeighbours(neighbours);
    return detail_flow::latticeFlowBytes(detail_flow::Lattice{width, height, depth, neighbours});
}

Cut maxflowGrid(std::size_t width, std::size_t height, const std::vector<double>& source,
                const std::vector<double>& sink, const std::vector<double>& right,
                const std::vector<double>& down, std::optional<std::size_t> memoryLimit) {
    const std::size_t n = pixelCount(width, height, 1, "source");
    double total = checkCapacities(source, n, "source", false, planeEntry("source", width));
    total += checkCapacities(sink, n, "sink", false, planeEntry("sink", width));
    // The last column has no right edge, so a row holds `width - 1` entries. A one-column grid has
    // none at all, and the divisor handed to planeEntry is kept at 1 to stay nonzero.
    total += checkCapacities(right, (width - 1) * height, "right", true,
                             planeEntry("right", width > 1 ? width - 1 : 1));
    total += checkCapacities(down, width * (height - 1), "down", true, planeEntry("down", width));
    checkTotal(total);
    const detail_flow::Lattice lattice{width, height, 1, 4};
    checkMemory(lattice, memoryLimit, "kovarn::grid::maxflowGrid");

    const auto w = static_cast<std::ptrdiff_t>(width);
    // The order, right then down, follows latticeOffsets(4). Rows of `right` are one entry shorter
    // than the grid: at width 4, pixel (2, 1) reads right[2 + 3] = right[5] but down[2 + 4] =
    // down[6].
    const detail_flow::EdgeArray forward[2] = {{right.data(), 1, w - 1, 0}, {down.data(), 1, w, 0}};
    Cut cut;
    cut.flow =
        detail_flow::latticeMaxflow(lattice, source.data(), sink.data(), forward, cut.sourceSide);
    return cut;
}

Cut maxflowGrid3d(std::size_t width, std::size_t height, std::size_t depth, int neighbours,
                  const std::vector<double>& source, const std::vector<double>& sink,
                  const std::vector<double>& edges, std::optional<std::size_t> memoryLimit) {
    checkNeighbours(neighbours);
    const std::size_t n = pixelCount(width, height, depth, "source");
    // One capacity is stored per forward direction, half the neighbour count: 3 for 6 neighbours,
    // 13 for 26.
    const auto per = static_cast<std::size_t>(neighbours / 2);
    double total =
        checkCapacities(source, n, "source", false, volumeEntry("source", width, height, 1));
    total += checkCapacities(sink, n, "sink", false, volumeEntry("sink", width, height, 1));
    // Every pixel has `per` entries, including those for edges that leave the grid. The solver
    // does not read these, but they are still checked and count towards the total.
    total += checkCapacities(edges, detail_solve::checkedProduct(n, per, "edges"), "edges", true,
                             volumeEntry("edges", width, height, per));
    checkTotal(total);
    const detail_flow::Lattice lattice{width, height, depth, neighbours};
    checkMemory(lattice, memoryLimit, "kovarn::grid::maxflowGrid3d");

    const auto k = static_cast<std::ptrdiff_t>(per);
    const auto sy = k * static_cast<std::ptrdiff_t>(width);
    const auto sz = sy * static_cast<std::ptrdiff_t>(height);
    std::vector<detail_flow::EdgeArray> forward;
    // All directions share the strides and differ only in their start. For width 4, height 3 and
    // 13 directions, sy is 52 and sz 156, so direction 2 of pixel (1, 1, 1) is entry 2 + 13 + 52 +
    // 156 = 223, which equals 17 * 13 + 2.
    for (std::ptrdiff_t d = 0; d < k; ++d) forward.push_back({edges.data() + d, k, sy, sz});
    Cut cut;
    cut.flow = detail_flow::latticeMaxflow(lattice, source.data(), sink.data(), forward.data(),
                                           cut.sourceSide);
    return cut;
}

} // namespace grid
} // namespace kovarn
