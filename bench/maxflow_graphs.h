#pragma once
// Seeded max-flow problems of the benchmark families, as plain lists of terminal capacities and
// arcs, so that every solver is given the same network:
// - segmentation grids: a synthetic image (smooth blobs on a smooth background plus Gaussian
//   noise), terminal capacities from the squared distance of a pixel's intensity to the
//   foreground and background means, contrast-sensitive neighbour capacities (4-connected in
//   2-D, 6-connected in 3-D);
// - random sparse graphs: uniform random arcs with random capacities, random terminal links;
// - layered stereo graphs: one chain of disparity layers per pixel of a synthetic stereo pair
//   (matching costs on the chain, infinite reverse capacities), linear smoothness between the
//   same layer of 4-connected neighbours.
// It also holds the timing harness of the max-flow benchmarks: every method runs once per round,
// in turn, so that the noise of a shared machine falls on all alike, and the medians are
// compared with the first method's.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kovarn/grid/maxflow.hpp"
#include "kovarn/mrf/graph.h"

namespace maxflow_bench {

struct Problem {
    struct Arc {
        std::uint32_t from, to;
        double cap, revCap;
    };
    std::size_t nodes = 0;
    std::vector<double> source, sink; // terminal capacities per node
    std::vector<Arc> arcs;
};

// Terminal capacities of intensity v: cutting the source link labels a node background, so that
// link carries the background cost.
inline void addIntensity(Problem& p, double v) {
    const double foreground = 0.7, background = 0.25, scale = 100.0;
    p.source.push_back(scale * (v - background) * (v - background));
    p.sink.push_back(scale * (v - foreground) * (v - foreground));
}

inline double contrast(double a, double b) {
    const double lambda = 50.0, sigma2 = 2.0 * 0.1 * 0.1;
    return lambda * std::exp(-(a - b) * (a - b) / sigma2);
}

// A segmentation volume in the lattice form of kovarn::grid::maxflowGrid3d: terminal
// capacities per pixel, edges[p * (neighbours / 2) + k] to the forward neighbour k (0 where it
// lies outside).
struct LatticeProblem {
    std::size_t width = 0, height = 0, depth = 0;
    int neighbours = 4;
    std::vector<double> source, sink, edges;
};

// The pixel q at offset o from pixel p of l, or false when it lies outside.
inline bool neighbourOf(const LatticeProblem& l, std::size_t p, const kovarn::grid::Offset& o,
                        std::size_t& q) {
    const long x = static_cast<long>(p % l.width) + o.dx;
    const long y = static_cast<long>(p / l.width % l.height) + o.dy;
    const long z = static_cast<long>(p / l.width / l.height) + o.dz;
    if (x < 0 || y < 0 || z < 0 || x >= static_cast<long>(l.width) ||
        y >= static_cast<long>(l.height) || z >= static_cast<long>(l.depth))
        return false;
    q = static_cast<std::size_t>(x) +
        l.width * (static_cast<std::size_t>(y) + l.height * static_cast<std::size_t>(z));
    return true;
}

// A size^dims segmentation grid (dims 2 or 3) with `neighbours` neighbours per pixel (4 or 8 in
// 2-D, 6 or 26 in 3-D); a diagonal edge's capacity is divided by its length.
inline LatticeProblem segmentationLattice(int size, int dims, int neighbours) {
    const std::size_t depth = dims == 3 ? static_cast<std::size_t>(size) : 1;
    const std::size_t plane = static_cast<std::size_t>(size) * size;
    const std::size_t n = plane * depth;
    std::mt19937 rng(4242u + static_cast<unsigned>(size) + 7u * static_cast<unsigned>(dims));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.12);

    struct Blob {
        double x, y, z, r;
    };
    std::vector<Blob> blobs;
    for (int k = 0; k < 12; ++k) {
        blobs.push_back({uniform(rng) * size, uniform(rng) * size,
                         dims == 3 ? uniform(rng) * size : 0.0,
                         (0.05 + 0.15 * uniform(rng)) * size});
    }
    std::vector<double> intensity(n);
    for (std::size_t p = 0; p < n; ++p) {
        const double x = static_cast<double>(p % size);
        const double y = static_cast<double>(p / size % size);
        const double z = static_cast<double>(p / plane);
        double v = 0.25 + 0.1 * std::sin(6.0 * x / size) * std::cos(4.0 * y / size);
        for (const Blob& b : blobs) {
            const double dx = x - b.x, dy = y - b.y, dz = z - b.z;
            if (dx * dx + dy * dy + dz * dz < b.r * b.r)
                v = 0.7 + 0.05 * std::sin(10.0 * (x + y) / size);
        }
        intensity[p] = v + noise(rng);
    }

    LatticeProblem prob;
    prob.width = prob.height = static_cast<std::size_t>(size);
    prob.depth = depth;
    prob.neighbours = neighbours;
    const std::vector<kovarn::grid::Offset>& forward = kovarn::grid::latticeOffsets(neighbours);
    Problem terminals;
    for (std::size_t p = 0; p < n; ++p) addIntensity(terminals, intensity[p]);
    prob.source = std::move(terminals.source);
    prob.sink = std::move(terminals.sink);
    prob.edges.assign(n * forward.size(), 0.0);
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t k = 0; k < forward.size(); ++k) {
            const kovarn::grid::Offset& o = forward[k];
            std::size_t q;
            if (!neighbourOf(prob, p, o, q)) continue;
            const double length = std::sqrt(o.dx * o.dx + o.dy * o.dy + o.dz * o.dz);
            prob.edges[p * forward.size() + k] = contrast(intensity[p], intensity[q]) / length;
        }
    }
    return prob;
}

// The same network as a list of arcs, one per edge inside the volume, by pixel and direction.
inline Problem arcsOf(const LatticeProblem& l) {
    const std::vector<kovarn::grid::Offset>& forward = kovarn::grid::latticeOffsets(l.neighbours);
    Problem prob;
    prob.nodes = l.source.size();
    prob.source = l.source;
    prob.sink = l.sink;
    for (std::size_t p = 0; p < prob.nodes; ++p) {
        for (std::size_t k = 0; k < forward.size(); ++k) {
            std::size_t q;
            if (!neighbourOf(l, p, forward[k], q)) continue;
            const double c = l.edges[p * forward.size() + k];
            prob.arcs.push_back(
                {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q), c, c});
        }
    }
    return prob;
}

// A size^dims segmentation grid (dims 2 or 3), 4-connected in 2-D, 6-connected in 3-D.
inline Problem segmentationGrid(int size, int dims) {
    return arcsOf(segmentationLattice(size, dims, dims == 3 ? 6 : 4));
}

inline Problem randomSparse(std::size_t nodes, std::size_t arcs) {
    std::mt19937 rng(777u);
    std::uniform_int_distribution<std::uint32_t> node(0, static_cast<std::uint32_t>(nodes - 1));
    std::uniform_real_distribution<double> cap(0.0, 10.0), terminal(0.0, 40.0), coin(0.0, 1.0);
    Problem prob;
    prob.nodes = nodes;
    for (std::size_t i = 0; i < nodes; ++i) {
        const double c = coin(rng);
        prob.source.push_back(c < 0.3 ? terminal(rng) : 0.0);
        prob.sink.push_back(c > 0.7 ? terminal(rng) : 0.0);
    }
    while (prob.arcs.size() < arcs) {
        const std::uint32_t a = node(rng), b = node(rng);
        if (a == b) continue;
        prob.arcs.push_back({a, b, cap(rng), coin(rng) < 0.5 ? 0.0 : cap(rng)});
    }
    return prob;
}

// A width x height stereo pair with `labels` disparities: node (p, d) for d = 0 .. labels - 2
// is "the disparity of p exceeds d". The chain source -> (p, 0) -> ... -> (p, labels - 2) ->
// sink carries the matching costs of the disparities 0 .. labels - 1.
inline Problem layeredStereo(int width, int height, int labels) {
    std::mt19937 rng(99u);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.03);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;

    // Ground truth: fronto-parallel rectangles over a background plane.
    std::vector<int> disparity(pixels, 2);
    for (int k = 0; k < 8; ++k) {
        const int x0 = static_cast<int>(uniform(rng) * width * 0.8);
        const int y0 = static_cast<int>(uniform(rng) * height * 0.8);
        const int w = static_cast<int>((0.1 + 0.3 * uniform(rng)) * width);
        const int h = static_cast<int>((0.1 + 0.3 * uniform(rng)) * height);
        const int d = 3 + static_cast<int>(uniform(rng) * (labels - 4));
        for (int y = y0; y < y0 + h && y < height; ++y)
            for (int x = x0; x < x0 + w && x < width; ++x) disparity[x + y * width] = d;
    }
    // A smoothed random texture seen by the right camera; the left image samples it shifted.
    std::vector<double> right(pixels), left(pixels);
    for (double& v : right) v = uniform(rng);
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t p = 1; p < pixels; ++p) right[p] = 0.5 * (right[p] + right[p - 1]);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int xs = x - disparity[x + y * width];
            left[x + y * width] = right[(xs < 0 ? 0 : xs) + y * width] + noise(rng);
        }
    }

    const int layers = labels - 1;
    const double infinite = 1e9, lambda = 4.0, scale = 60.0;
    Problem prob;
    prob.nodes = pixels * layers;
    prob.source.assign(prob.nodes, 0.0);
    prob.sink.assign(prob.nodes, 0.0);
    auto node = [&](std::size_t p, int d) { return static_cast<std::uint32_t>(p * layers + d); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t p = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * width;
            auto cost = [&](int d) {
                const int xs = x - d < 0 ? 0 : x - d;
                const double diff = left[p] - right[xs + static_cast<std::size_t>(y) * width];
                return scale * std::fabs(diff) + 0.01;
            };
            prob.source[node(p, 0)] = cost(0);
            prob.sink[node(p, layers - 1)] = cost(labels - 1);
            for (int d = 0; d + 1 < layers; ++d)
                prob.arcs.push_back({node(p, d), node(p, d + 1), cost(d + 1), infinite});
            for (int d = 0; d < layers; ++d) {
                if (x + 1 < width)
                    prob.arcs.push_back({node(p, d), node(p + 1, d), lambda, lambda});
                if (y + 1 < height)
                    prob.arcs.push_back({node(p, d), node(p + width, d), lambda, lambda});
            }
        }
    }
    return prob;
}

// What a method found: the flow and, when it reads them back, the sides (true: source).
struct Result {
    double flow = 0;
    std::vector<bool> sourceSide;
};

// A method solves the network it was made for and sets `seconds` to the time of its timed part.
struct Method {
    std::string name;
    std::function<Result(double& seconds)> run;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

inline void printHeader() {
    std::printf("%-26s %-32s %10s %8s  %s\n", "network", "method", "median ms", "ratio",
                "check against the first method");
}

// Runs every method `rounds` times, interleaved, and prints one line per method: its median
// time, that over the first method's, and how its flow (relative gap) and sides compare with
// the first method's first result.
inline void compare(const std::string& network, const std::vector<Method>& methods, int rounds) {
    std::vector<std::vector<double>> times(methods.size());
    std::vector<std::string> checks(methods.size());
    Result reference;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t m = 0; m < methods.size(); ++m) {
            double t = 0;
            const Result r = methods[m].run(t);
            times[m].push_back(t);
            if (round != 0) continue;
            if (m == 0) reference = r;
            const double gap =
                std::fabs(r.flow - reference.flow) / std::max(1.0, std::fabs(reference.flow));
            char text[160];
            if (!r.sourceSide.empty() && !reference.sourceSide.empty()) {
                std::size_t differ = 0;
                for (std::size_t p = 0; p < r.sourceSide.size(); ++p)
                    differ += r.sourceSide[p] != reference.sourceSide[p];
                std::snprintf(text, sizeof text, "flow %.6f, gap %.1e, %zu sides differ", r.flow,
                              gap, differ);
            } else {
                std::snprintf(text, sizeof text, "flow %.6f, gap %.1e", r.flow, gap);
            }
            checks[m] = text;
        }
    }
    const double base = median(times[0]);
    for (std::size_t m = 0; m < methods.size(); ++m) {
        const double t = median(times[m]);
        std::printf("%-26s %-32s %10.1f %8.2f  %s\n", network.c_str(), methods[m].name.c_str(),
                    1e3 * t, t / base, checks[m].c_str());
        std::fflush(stdout);
    }
}

// The 2-D entry point's arrays of a 4-neighbour plane: right[x + (width - 1) * y] and
// down[x + width * y].
inline void planarEdges(const LatticeProblem& l, std::vector<double>& right,
                        std::vector<double>& down) {
    right.clear();
    down.clear();
    if (l.depth != 1 || l.neighbours != 4) return;
    for (std::size_t p = 0; p < l.source.size(); ++p) {
        if (p % l.width + 1 < l.width) right.push_back(l.edges[2 * p]);
        if (p / l.width + 1 < l.height) down.push_back(l.edges[2 * p + 1]);
    }
}

// Adds the nodes, terminal links and arcs of p to g; nodes receives the node of each.
inline void buildGraph(mrfLib::Graph& g, const Problem& p,
                       std::vector<mrfLib::Graph::node_id>& nodes) {
    nodes.resize(p.nodes);
    for (std::size_t i = 0; i < p.nodes; ++i) {
        nodes[i] = g.add_node();
        g.add_tweights(nodes[i], p.source[i], p.sink[i]);
    }
    for (const Problem::Arc& a : p.arcs) g.add_edge(nodes[a.from], nodes[a.to], a.cap, a.revCap);
}

inline Result graphResult(const mrfLib::Graph& g, const std::vector<mrfLib::Graph::node_id>& nodes,
                          double flow) {
    Result r{flow, std::vector<bool>(nodes.size())};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        r.sourceSide[i] = g.what_segment(nodes[i]) == mrfLib::Graph::SOURCE;
    return r;
}

// Graph built and solved, sides read back (kAll), or the max-flow call alone timed.
enum class GraphTiming { kAll, kCallAlone };

inline Method graphMethod(const Problem& p, GraphTiming timing) {
    return {timing == GraphTiming::kAll ? "Graph build+call" : "Graph call alone",
            [&p, timing](double& seconds) {
                auto start = std::chrono::steady_clock::now();
                mrfLib::Graph g(nullptr);
                std::vector<mrfLib::Graph::node_id> nodes;
                buildGraph(g, p, nodes);
                if (timing == GraphTiming::kCallAlone) start = std::chrono::steady_clock::now();
                const double flow = g.maxflow();
                if (timing == GraphTiming::kCallAlone) seconds = secondsSince(start);
                Result r = graphResult(g, nodes, flow);
                if (timing == GraphTiming::kAll) seconds = secondsSince(start);
                return r;
            }};
}

// The grid API on a lattice: maxflowGrid for 4-neighbour planes (right and down from
// planarEdges), maxflowGrid3d otherwise. Checks, solution and sides are timed.
inline Method gridMethod(const LatticeProblem& l, const std::vector<double>& right,
                         const std::vector<double>& down) {
    return {"grid API", [&l, &right, &down](double& seconds) {
                const auto start = std::chrono::steady_clock::now();
                kovarn::grid::Cut cut = l.depth == 1 && l.neighbours == 4
                    ? kovarn::grid::maxflowGrid(l.width, l.height, l.source, l.sink, right, down)
                    : kovarn::grid::maxflowGrid3d(l.width, l.height, l.depth, l.neighbours,
                                                  l.source, l.sink, l.edges);
                seconds = secondsSince(start);
                return Result{cut.flow, std::move(cut.sourceSide)};
            }};
}

} // namespace maxflow_bench
