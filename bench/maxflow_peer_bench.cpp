// Max-flow of kovarn's Graph and grid API against Boost Graph's two-tree max-flow, on the same
// networks: segmentation grids of 256^2 to 1024^2 pixels, 6-connected volumes of 64^3 to 128^3,
// a random sparse graph of 200k nodes and 1M arcs and a layered stereo graph. The peer runs on
// its compressed sparse row graph and on its adjacency list, each arc paired with its reverse,
// the common part of a node's two terminal links kept as a constant as Graph keeps it. Every
// solver is timed built and called, and called alone (our call includes preparing the arc
// arrays; the peer's graphs are complete before). Medians of interleaved rounds, ratios over
// Graph built and called; the flows are checked against Graph's.
//
// Usage: maxflow_peer_bench [rounds] [filter]; filter keeps the networks whose name contains it.

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
// Boost Graph's two-tree max-flow; the build finds its header.
#include KOVARN_PEER_MAXFLOW_HEADER

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "maxflow_graphs.h"

namespace {

using maxflow_bench::GraphTiming;
using maxflow_bench::Method;
using maxflow_bench::Problem;
using maxflow_bench::Result;

// Boost Graph's two-tree max-flow, the peer timed as a black box (the build names it).
template<class... ARGS>
auto peerMaxflow(ARGS&&... args) {
    return KOVARN_PEER_MAXFLOW(std::forward<ARGS>(args)...);
}

// The arcs the peer is given: terminal links from the source and to the sink (nodes p.nodes and
// p.nodes + 1) where one node's two links differ, then the arcs of p; each with its reverse.
struct PeerArcs {
    std::vector<std::pair<std::size_t, std::size_t>> ends;
    std::vector<double> cap, revCap;
    double constant = 0;
};

PeerArcs peerArcs(const Problem& p) {
    PeerArcs a;
    auto link = [&a](std::size_t u, std::size_t v, double cap, double revCap) {
        a.ends.emplace_back(u, v);
        a.cap.push_back(cap);
        a.revCap.push_back(revCap);
    };
    for (std::size_t i = 0; i < p.nodes; ++i) {
        const double common = std::min(p.source[i], p.sink[i]);
        a.constant += common;
        if (p.source[i] > common) link(p.nodes, i, p.source[i] - common, 0);
        if (p.sink[i] > common) link(i, p.nodes + 1, p.sink[i] - common, 0);
    }
    for (const Problem::Arc& arc : p.arcs) link(arc.from, arc.to, arc.cap, arc.revCap);
    return a;
}

// The compressed sparse row graph with its properties in arrays by edge and vertex index.
typedef boost::compressed_sparse_row_graph<boost::directedS> Csr;
typedef boost::graph_traits<Csr>::edge_descriptor CsrEdge;

struct CsrPeer {
    Csr g;
    std::vector<double> capacity, residual;
    std::vector<CsrEdge> reverse, predecessor;
    std::vector<boost::default_color_type> color;
    std::vector<long> distance;
    std::size_t source = 0, sink = 0;
};

std::unique_ptr<CsrPeer> buildCsr(const Problem& p, const PeerArcs& a) {
    const std::size_t vertices = p.nodes + 2;
    // Both directions of every arc, laid out by tail so that edge index i is position i.
    std::vector<std::size_t> start(vertices + 1, 0);
    for (const auto& e : a.ends) {
        ++start[e.first + 1];
        ++start[e.second + 1];
    }
    for (std::size_t v = 0; v < vertices; ++v) start[v + 1] += start[v];
    const std::size_t count = start[vertices];
    std::vector<std::pair<std::size_t, std::size_t>> sorted(count);
    std::vector<double> capacity(count);
    std::vector<std::size_t> mate(count);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < a.ends.size(); ++i) {
        const std::size_t u = a.ends[i].first, v = a.ends[i].second;
        const std::size_t f = next[u]++, r = next[v]++;
        sorted[f] = {u, v};
        sorted[r] = {v, u};
        capacity[f] = a.cap[i];
        capacity[r] = a.revCap[i];
        mate[f] = r;
        mate[r] = f;
    }
    auto peer = std::make_unique<CsrPeer>();
    peer->g = Csr(boost::edges_are_sorted, sorted.begin(), sorted.end(), vertices);
    std::vector<CsrEdge> byIndex;
    byIndex.reserve(count);
    for (auto range = boost::edges(peer->g); range.first != range.second; ++range.first)
        byIndex.push_back(*range.first);
    peer->reverse.resize(count);
    for (std::size_t i = 0; i < count; ++i) peer->reverse[i] = byIndex[mate[i]];
    peer->capacity = std::move(capacity);
    peer->residual.assign(count, 0.0);
    peer->predecessor.resize(vertices);
    peer->color.assign(vertices, boost::white_color);
    peer->distance.assign(vertices, 0);
    peer->source = p.nodes;
    peer->sink = p.nodes + 1;
    return peer;
}

double solveCsr(CsrPeer& peer) {
    const auto edgeIndex = boost::get(boost::edge_index, peer.g);
    const auto vertexIndex = boost::get(boost::vertex_index, peer.g);
    return peerMaxflow(peer.g, boost::make_iterator_property_map(peer.capacity.begin(), edgeIndex),
                       boost::make_iterator_property_map(peer.residual.begin(), edgeIndex),
                       boost::make_iterator_property_map(peer.reverse.begin(), edgeIndex),
                       boost::make_iterator_property_map(peer.predecessor.begin(), vertexIndex),
                       boost::make_iterator_property_map(peer.color.begin(), vertexIndex),
                       boost::make_iterator_property_map(peer.distance.begin(), vertexIndex),
                       vertexIndex, peer.source, peer.sink);
}

// The adjacency list with interior properties.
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
    ListGraph;

struct ListPeer {
    ListGraph g;
    Traits::vertex_descriptor source, sink;
};

std::unique_ptr<ListPeer> buildList(const Problem& p, const PeerArcs& a) {
    auto peer = std::make_unique<ListPeer>();
    ListGraph& g = peer->g;
    for (std::size_t i = 0; i < p.nodes + 2; ++i) boost::add_vertex(g);
    peer->source = p.nodes;
    peer->sink = p.nodes + 1;
    auto capacity = boost::get(boost::edge_capacity, g);
    auto reverse = boost::get(boost::edge_reverse, g);
    for (std::size_t i = 0; i < a.ends.size(); ++i) {
        const auto e = boost::add_edge(a.ends[i].first, a.ends[i].second, g).first;
        const auto r = boost::add_edge(a.ends[i].second, a.ends[i].first, g).first;
        capacity[e] = a.cap[i];
        capacity[r] = a.revCap[i];
        reverse[e] = r;
        reverse[r] = e;
    }
    return peer;
}

// A peer method: `build` makes the peer's graph from the arc list, `solve` calls its max-flow.
// Built and called times both (the arc list is the network as given); called alone, the call.
template<class Build, class Solve>
Method peerMethod(const std::string& name, const Problem& p, const PeerArcs& a, bool callAlone,
                  Build build, Solve solve) {
    return {name + (callAlone ? " call alone" : " build+call"),
            [&p, &a, callAlone, build, solve](double& seconds) {
                auto start = std::chrono::steady_clock::now();
                auto peer = build(p, a);
                if (callAlone) start = std::chrono::steady_clock::now();
                const double flow = solve(*peer) + a.constant;
                seconds = maxflow_bench::secondsSince(start);
                return Result{flow, {}};
            }};
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string filter = argc > 2 ? argv[2] : "";
    struct Network {
        std::string name;
        std::function<maxflow_bench::LatticeProblem()> lattice; // empty: not a lattice
        std::function<Problem()> arcs;
    };
    auto segmentation = [](int size, int dims) {
        return Network{
            std::to_string(size) + "^" + std::to_string(dims) + " segmentation",
            [=] { return maxflow_bench::segmentationLattice(size, dims, dims == 3 ? 6 : 4); },
            {}};
    };
    const std::vector<Network> networks = {
        segmentation(256, 2),
        segmentation(512, 2),
        segmentation(1024, 2),
        segmentation(64, 3),
        segmentation(100, 3),
        segmentation(128, 3),
        {"sparse 200k nodes 1M arcs",
         {},
         [] { return maxflow_bench::randomSparse(200000, 1000000); }},
        {"stereo 384x288x16", {}, [] { return maxflow_bench::layeredStereo(384, 288, 16); }},
    };
    maxflow_bench::printHeader();
    for (const Network& n : networks) {
        if (n.name.find(filter) == std::string::npos) continue;
        maxflow_bench::LatticeProblem lattice;
        Problem p;
        if (n.lattice) {
            lattice = n.lattice();
            p = maxflow_bench::arcsOf(lattice);
        } else {
            p = n.arcs();
        }
        const PeerArcs a = peerArcs(p);
        std::vector<double> right, down;
        maxflow_bench::planarEdges(lattice, right, down);
        std::vector<Method> methods = {
            maxflow_bench::graphMethod(p, GraphTiming::kAll),
            maxflow_bench::graphMethod(p, GraphTiming::kCallAlone),
        };
        if (n.lattice) methods.push_back(maxflow_bench::gridMethod(lattice, right, down));
        for (const bool alone : {false, true}) {
            methods.push_back(peerMethod("Boost CSR", p, a, alone, buildCsr, solveCsr));
            methods.push_back(
                peerMethod("Boost adjacency list", p, a, alone, buildList, [](ListPeer& peer) {
                    return peerMaxflow(peer.g, peer.source, peer.sink);
                }));
        }
        maxflow_bench::compare(n.name, methods, rounds);
    }
    return 0;
}
