// The grid max-flow API against building and solving the same network through Graph, on the
// segmentation lattices of maxflow_graphs.h: 2-D with 4 and 8 neighbours, 3-D with 6 and 26.
// Each round times every method once on a network, in turn, so that the machine's noise falls on
// all of them alike; the table gives the medians over the rounds and each time over that of a new
// Graph built and solved (sides read back included, as the grid API returns them). The flows
// and the source sides of every method are checked against those of the new Graph.
//
// Usage: maxflow_grid_bench [rounds] [filter]; filter keeps the networks whose name contains it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kovarn/grid/maxflow.hpp"
#include "kovarn/mrf/graph.h"
#include "maxflow_graphs.h"

namespace {

using maxflow_bench::LatticeProblem;
using maxflow_bench::Problem;

struct Result {
    double flow = 0;
    std::vector<bool> sourceSide;
};

void build(mrfLib::Graph& g, const Problem& p, std::vector<mrfLib::Graph::node_id>& nodes) {
    for (std::size_t i = 0; i < p.nodes; ++i) {
        nodes[i] = g.add_node();
        g.add_tweights(nodes[i], p.source[i], p.sink[i]);
    }
    for (const Problem::Arc& a : p.arcs) g.add_edge(nodes[a.from], nodes[a.to], a.cap, a.revCap);
}

Result sidesOf(const mrfLib::Graph& g, const std::vector<mrfLib::Graph::node_id>& nodes,
               double flow) {
    Result r{flow, std::vector<bool>(nodes.size())};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        r.sourceSide[i] = g.what_segment(nodes[i]) == mrfLib::Graph::SOURCE;
    return r;
}

struct Network {
    std::string name;
    LatticeProblem lattice;
    Problem arcs;
    std::vector<double> right, down; // the 2-D entry point's arrays, for 4-neighbour planes
};

// A method returns its result and the seconds it took (its own timed part).
using Method = std::function<Result(const Network&, double&)>;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Result graphNew(const Network& n, double& time) {
    const auto start = std::chrono::steady_clock::now();
    mrfLib::Graph g(nullptr);
    std::vector<mrfLib::Graph::node_id> nodes(n.arcs.nodes);
    build(g, n.arcs, nodes);
    const double flow = g.maxflow();
    Result r = sidesOf(g, nodes, flow);
    time = seconds(start);
    return r;
}

Result graphMaxflowOnly(const Network& n, double& time) {
    mrfLib::Graph g(nullptr);
    std::vector<mrfLib::Graph::node_id> nodes(n.arcs.nodes);
    build(g, n.arcs, nodes);
    const auto start = std::chrono::steady_clock::now();
    const double flow = g.maxflow();
    time = seconds(start);
    return sidesOf(g, nodes, flow);
}

Result gridApi(const Network& n, double& time) {
    const LatticeProblem& l = n.lattice;
    const auto start = std::chrono::steady_clock::now();
    kovarn::grid::Cut cut = l.depth == 1 && l.neighbours == 4
        ? kovarn::grid::maxflowGrid(l.width, l.height, l.source, l.sink, n.right, n.down)
        : kovarn::grid::maxflowGrid3d(l.width, l.height, l.depth, l.neighbours, l.source, l.sink,
                                      l.edges);
    time = seconds(start);
    return Result{cut.flow, std::move(cut.sourceSide)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string filter = argc > 2 ? argv[2] : "";
    const struct {
        int size, dims, neighbours;
    } shapes[] = {{256, 2, 4}, {512, 2, 4}, {1024, 2, 4}, {1024, 2, 8},
                  {64, 3, 6},  {100, 3, 6}, {128, 3, 6},  {64, 3, 26}};
    const struct {
        const char* name;
        Method run;
    } methods[] = {{"Graph build+maxflow", graphNew},
                   {"Graph maxflow alone", graphMaxflowOnly},
                   {"grid API", gridApi}};
    constexpr std::size_t kMethods = sizeof(methods) / sizeof(methods[0]);

    std::printf("%-22s %-22s %10s %8s  %s\n", "network", "method", "median ms", "ratio", "check");
    for (const auto& s : shapes) {
        Network n;
        n.name = std::to_string(s.size) + "^" + std::to_string(s.dims) + " " +
            std::to_string(s.neighbours) + "-connected";
        if (n.name.find(filter) == std::string::npos) continue;
        n.lattice = maxflow_bench::segmentationLattice(s.size, s.dims, s.neighbours);
        n.arcs = maxflow_bench::arcsOf(n.lattice);
        const LatticeProblem& l = n.lattice;
        for (std::size_t p = 0; s.neighbours == 4 && p < l.source.size(); ++p) {
            if (p % l.width + 1 < l.width) n.right.push_back(l.edges[2 * p]);
            if (p / l.width + 1 < l.height) n.down.push_back(l.edges[2 * p + 1]);
        }

        std::vector<double> times[kMethods];
        std::string checks[kMethods];
        Result reference;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t m = 0; m < kMethods; ++m) {
                double t = 0;
                const Result r = methods[m].run(n, t);
                times[m].push_back(t);
                if (m == 0 && round == 0) reference = r;
                std::size_t differ = 0;
                for (std::size_t p = 0; p < r.sourceSide.size(); ++p)
                    differ += r.sourceSide[p] != reference.sourceSide[p];
                const double gap =
                    std::fabs(r.flow - reference.flow) / std::max(1.0, std::fabs(reference.flow));
                if (round == 0) {
                    char text[128];
                    std::snprintf(text, sizeof text,
                                  "flow %.6f, relative gap %.1e, %zu sides differ", r.flow, gap,
                                  differ);
                    checks[m] = text;
                }
            }
        }
        const double base = median(times[0]);
        for (std::size_t m = 0; m < kMethods; ++m) {
            const double t = median(times[m]);
            std::printf("%-22s %-22s %10.1f %8.2f  %s\n", n.name.c_str(), methods[m].name, 1e3 * t,
                        t / base, checks[m].c_str());
        }
    }
    return 0;
}
