// The grid max-flow API against building and solving the same network through Graph, on the
// segmentation lattices of maxflow_graphs.h: 2-D with 4 and 8 neighbours, 3-D with 6 and 26.
// Medians of interleaved rounds; the ratio is over Graph built and solved with its sides read
// back, as the grid API returns them. Flows and sides are checked against Graph's.
//
// Usage: maxflow_grid_bench [rounds] [filter]; filter keeps the networks whose name contains it.

#include <cstdlib>
#include <string>
#include <vector>

#include "maxflow_graphs.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string filter = argc > 2 ? argv[2] : "";
    const struct {
        int size, dims, neighbours;
    } shapes[] = {{256, 2, 4}, {512, 2, 4}, {1024, 2, 4}, {1024, 2, 8},
                  {64, 3, 6},  {100, 3, 6}, {128, 3, 6},  {64, 3, 26}};
    maxflow_bench::printHeader();
    for (const auto& s : shapes) {
        const std::string name = std::to_string(s.size) + "^" + std::to_string(s.dims) + " " +
            std::to_string(s.neighbours) + "-connected";
        if (name.find(filter) == std::string::npos) continue;
        const maxflow_bench::LatticeProblem lattice =
            maxflow_bench::segmentationLattice(s.size, s.dims, s.neighbours);
        const maxflow_bench::Problem arcs = maxflow_bench::arcsOf(lattice);
        std::vector<double> right, down;
        maxflow_bench::planarEdges(lattice, right, down);
        maxflow_bench::compare(
            name,
            {maxflow_bench::graphMethod(arcs, maxflow_bench::GraphTiming::kAll),
             maxflow_bench::graphMethod(arcs, maxflow_bench::GraphTiming::kCallAlone),
             maxflow_bench::gridMethod(lattice, right, down)},
            rounds);
    }
    return 0;
}
