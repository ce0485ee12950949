// Max-flow calls of kovarn's Graph and of Boost Graph's two-tree max-flow, side by side on the
// same networks: segmentation grids of 512^2 and 1024^2 pixels, a 6-connected 100^3 grid, a
// random sparse graph of 200k nodes and 1M arcs and a layered stereo graph. Both solvers get the
// same arcs and the same terminal links; only the max-flow call is timed (graph construction
// and release are not). Each benchmark runs one call per repetition; compare the medians. The
// peer's flow is checked against kovarn's on every network.

#include <benchmark/benchmark.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kovarn/mrf/graph.h"
#include "maxflow_graphs.h"

namespace {

using maxflow_bench::Problem;

enum Family { kGrid512, kGrid1024, kGrid3d, kSparse, kStereo };

const Problem& problem(Family f) {
    static std::map<Family, Problem> cache;
    auto found = cache.find(f);
    if (found != cache.end()) return found->second;
    Problem& p = cache[f];
    switch (f) {
    case kGrid512:
        p = maxflow_bench::segmentationGrid(512, 2);
        break;
    case kGrid1024:
        p = maxflow_bench::segmentationGrid(1024, 2);
        break;
    case kGrid3d:
        p = maxflow_bench::segmentationGrid(100, 3);
        break;
    case kSparse:
        p = maxflow_bench::randomSparse(200000, 1000000);
        break;
    case kStereo:
        p = maxflow_bench::layeredStereo(384, 288, 16);
        break;
    }
    return p;
}

std::unique_ptr<mrfLib::Graph> buildKovarn(const Problem& p) {
    auto g = std::make_unique<mrfLib::Graph>(nullptr);
    std::vector<mrfLib::Graph::node_id> nodes(p.nodes);
    for (std::size_t i = 0; i < p.nodes; ++i) {
        nodes[i] = g->add_node();
        g->add_tweights(nodes[i], p.source[i], p.sink[i]);
    }
    for (const Problem::Arc& a : p.arcs) g->add_edge(nodes[a.from], nodes[a.to], a.cap, a.revCap);
    return g;
}

double kovarnFlow(Family f) {
    static std::map<Family, double> flows;
    auto found = flows.find(f);
    if (found != flows.end()) return found->second;
    return flows[f] = buildKovarn(problem(f))->maxflow();
}

// The peer's graph: every arc paired with its reverse, capacities and residuals as interior
// edge properties, the tree bookkeeping as interior vertex properties.
typedef boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS> Traits;
typedef boost::adjacency_list<
    boost::vecS, boost::vecS, boost::directedS,
    boost::property<
        boost::vertex_color_t, boost::default_color_type,
        boost::property<boost::vertex_distance_t, long,
                        boost::property<boost::vertex_predecessor_t, Traits::edge_descriptor>>>,
    boost::property<
        boost::edge_capacity_t, double,
        boost::property<boost::edge_residual_capacity_t, double,
                        boost::property<boost::edge_reverse_t, Traits::edge_descriptor>>>>
    PeerGraph;

struct Peer {
    PeerGraph g;
    Traits::vertex_descriptor source, sink;
    double constant = 0; // the common part of each node's two terminal links
};

std::unique_ptr<Peer> buildPeer(const Problem& p) {
    auto peer = std::make_unique<Peer>();
    PeerGraph& g = peer->g;
    for (std::size_t i = 0; i < p.nodes + 2; ++i) boost::add_vertex(g);
    peer->source = p.nodes;
    peer->sink = p.nodes + 1;
    auto capacity = boost::get(boost::edge_capacity, g);
    auto reverse = boost::get(boost::edge_reverse, g);
    auto link = [&](std::size_t u, std::size_t v, double cap, double revCap) {
        const auto e = boost::add_edge(u, v, g).first;
        const auto r = boost::add_edge(v, u, g).first;
        capacity[e] = cap;
        capacity[r] = revCap;
        reverse[e] = r;
        reverse[r] = e;
    };
    // Terminal links as kovarn's graph keeps them: the common part is a constant.
    for (std::size_t i = 0; i < p.nodes; ++i) {
        const double common = std::min(p.source[i], p.sink[i]);
        peer->constant += common;
        if (p.source[i] > common) link(peer->source, i, p.source[i] - common, 0);
        if (p.sink[i] > common) link(i, peer->sink, p.sink[i] - common, 0);
    }
    for (const Problem::Arc& a : p.arcs) link(a.from, a.to, a.cap, a.revCap);
    return peer;
}

void report(benchmark::State& state, Family f, double flow) {
    const Problem& p = problem(f);
    state.counters["flow"] = flow;
    state.counters["nodes"] = static_cast<double>(p.nodes);
    state.counters["arcs"] = static_cast<double>(p.arcs.size());
}

void BM_Kovarn(benchmark::State& state, Family f) {
    const Problem& p = problem(f);
    double flow = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<mrfLib::Graph> g = buildKovarn(p);
        state.ResumeTiming();
        flow = g->maxflow();
        benchmark::DoNotOptimize(flow);
        state.PauseTiming();
        g.reset();
        state.ResumeTiming();
    }
    report(state, f, flow);
}

void BM_Peer(benchmark::State& state, Family f) {
    const Problem& p = problem(f);
    double flow = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Peer> peer = buildPeer(p);
        state.ResumeTiming();
        flow = boost::boykov_kolmogorov_max_flow(peer->g, peer->source, peer->sink);
        benchmark::DoNotOptimize(flow);
        state.PauseTiming();
        flow += peer->constant;
        peer.reset();
        state.ResumeTiming();
    }
    const double expected = kovarnFlow(f);
    if (std::fabs(flow - expected) > 1e-9 * std::max(1.0, std::fabs(expected)))
        state.SkipWithError(("flows differ: kovarn " + std::to_string(expected)).c_str());
    report(state, f, flow);
}

#define FAMILY(name, family)                                                                       \
    BENCHMARK_CAPTURE(BM_Kovarn, name, family)                                                     \
        ->Iterations(1)                                                                            \
        ->Repetitions(5)                                                                           \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(BM_Peer, name, family)                                                       \
        ->Iterations(1)                                                                            \
        ->Repetitions(5)                                                                           \
        ->Unit(benchmark::kMillisecond)

FAMILY(grid512, kGrid512);
FAMILY(grid1024, kGrid1024);
FAMILY(grid3d_100, kGrid3d);
FAMILY(sparse_200k_1M, kSparse);
FAMILY(stereo_384x288x16, kStereo);

} // namespace

BENCHMARK_MAIN();
