#pragma once
// Max-flow networks for the tests: one small network type (terminal capacities per node and arcs
// with a capacity each way), seeded builders of the random families, two independent reference
// solvers (shortest augmenting paths, FIFO push-relabel), the cost of a cut, and the check of a
// Graph against a reference. Capacities are small integers or dyadic fractions, so that every
// flow and cut sum is exact in double and results compare with ==.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <queue>
#include <random>
#include <vector>

#include "kovarn/mrf/graph.h"

namespace mrf_test {

// Node i is linked from the source with capacity source[i] and to the sink with sink[i].
struct Network {
  struct Arc {
    int from, to;
    double cap, revCap;
  };
  int nodes = 0;
  std::vector<double> source, sink;
  std::vector<Arc> arcs;
};

// What a cut costs: a source-side node pays its sink capacity, a sink-side one its source
// capacity, and every arc from the source side to the sink side its capacity in that direction.
inline double cutCost(const Network& net, const std::vector<bool>& sourceSide) {
  double cost = 0.0;
  for (int i = 0; i < net.nodes; ++i) cost += sourceSide[i] ? net.sink[i] : net.source[i];
  for (const Network::Arc& a : net.arcs) {
    if (sourceSide[a.from] && !sourceSide[a.to]) cost += a.cap;
    if (!sourceSide[a.from] && sourceSide[a.to]) cost += a.revCap;
  }
  return cost;
}

namespace detail {

// The residual graph of a reference solver: the source is node n, the sink node n + 1, and each
// link is a pair of edges e, e ^ 1.
struct Residual {
  struct Edge {
    int to;
    double cap;
  };
  int s, t;
  std::vector<Edge> edges;
  std::vector<std::vector<int>> out;

  explicit Residual(const Network& net)
      : s(net.nodes), t(net.nodes + 1), out(static_cast<std::size_t>(net.nodes) + 2) {
    for (int i = 0; i < net.nodes; ++i) {
      link(s, i, net.source[i], 0);
      link(i, t, net.sink[i], 0);
    }
    for (const Network::Arc& a : net.arcs) link(a.from, a.to, a.cap, a.revCap);
  }

  void link(int a, int b, double capAB, double capBA) {
    out[a].push_back(static_cast<int>(edges.size()));
    edges.push_back({b, capAB});
    out[b].push_back(static_cast<int>(edges.size()));
    edges.push_back({a, capBA});
  }

  // The non-terminal nodes that residual capacity reaches from the source.
  std::vector<bool> reachedFromSource() const {
    std::vector<bool> seen(out.size(), false);
    std::vector<int> stack{s};
    seen[s] = true;
    while (!stack.empty()) {
      const int u = stack.back();
      stack.pop_back();
      for (int e : out[u]) {
        if (edges[e].cap > 0 && !seen[edges[e].to]) {
          seen[edges[e].to] = true;
          stack.push_back(edges[e].to);
        }
      }
    }
    return std::vector<bool>(seen.begin(), seen.begin() + s);
  }
};

}  // namespace detail

// Maximum flow by shortest augmenting paths (breadth-first search). Returns the flow value and
// sets `reached` to the nodes the final residual graph reaches from the source.
inline double augmentingPathMaxflow(const Network& net, std::vector<bool>& reached) {
  detail::Residual r(net);
  double flow = 0;
  std::vector<int> via(r.out.size());
  for (;;) {
    std::fill(via.begin(), via.end(), -1);
    std::queue<int> q;
    q.push(r.s);
    via[r.s] = -2;
    while (!q.empty() && via[r.t] == -1) {
      const int u = q.front();
      q.pop();
      for (int e : r.out[u]) {
        if (r.edges[e].cap > 0 && via[r.edges[e].to] == -1) {
          via[r.edges[e].to] = e;
          q.push(r.edges[e].to);
        }
      }
    }
    if (via[r.t] == -1) break;
    double bottleneck = -1;
    for (int v = r.t; v != r.s; v = r.edges[via[v] ^ 1].to) {
      const double c = r.edges[via[v]].cap;
      if (bottleneck < 0 || c < bottleneck) bottleneck = c;
    }
    for (int v = r.t; v != r.s; v = r.edges[via[v] ^ 1].to) {
      r.edges[via[v]].cap -= bottleneck;
      r.edges[via[v] ^ 1].cap += bottleneck;
    }
    flow += bottleneck;
  }
  reached = r.reachedFromSource();
  return flow;
}

// Maximum flow by FIFO push-relabel (excess that cannot reach the sink returns to the source).
// Returns the flow value and sets `reached` as augmentingPathMaxflow does.
inline double pushRelabelMaxflow(const Network& net, std::vector<bool>& reached) {
  detail::Residual r(net);
  const int n = static_cast<int>(r.out.size());
  std::vector<int> height(n, 0);
  std::vector<double> excess(n, 0);
  std::vector<std::size_t> next(n, 0);
  std::deque<int> active;
  height[r.s] = n;
  auto push = [&](int u, int e, double amount) {
    r.edges[e].cap -= amount;
    r.edges[e ^ 1].cap += amount;
    excess[u] -= amount;
    const int v = r.edges[e].to;
    if (v != r.s && v != r.t && excess[v] == 0) active.push_back(v);
    excess[v] += amount;
  };
  for (int e : r.out[r.s])
    if (r.edges[e].cap > 0) push(r.s, e, r.edges[e].cap);
  while (!active.empty()) {
    const int u = active.front();
    active.pop_front();
    while (excess[u] > 0) {
      if (next[u] == r.out[u].size()) {
        int lowest = 2 * n;
        for (int e : r.out[u])
          if (r.edges[e].cap > 0) lowest = std::min(lowest, height[r.edges[e].to]);
        height[u] = lowest + 1;
        next[u] = 0;
        continue;
      }
      const int e = r.out[u][next[u]];
      if (r.edges[e].cap > 0 && height[u] == height[r.edges[e].to] + 1)
        push(u, e, std::min(excess[u], r.edges[e].cap));
      else
        ++next[u];
    }
  }
  reached = r.reachedFromSource();
  return excess[r.t];
}

typedef double (*ReferenceMaxflow)(const Network&, std::vector<bool>&);

// Builds net into g (which may be a reset graph), solves it and checks against the reference:
// the same flow, every node in the segment the reference's residual graph gives it (SOURCE when
// reached from the source, SINK otherwise, free nodes included), and a cut of that cost.
inline void expectSameAsReference(mrfLib::Graph& g, const Network& net,
                                  ReferenceMaxflow reference) {
  using mrfLib::Graph;
  std::vector<Graph::node_id> id;
  for (int i = 0; i < net.nodes; ++i) {
    id.push_back(g.add_node());
    g.add_tweights(id.back(), net.source[i], net.sink[i]);
  }
  for (const Network::Arc& a : net.arcs) g.add_edge(id[a.from], id[a.to], a.cap, a.revCap);
  const double flow = g.maxflow();

  std::vector<bool> reached;
  // add_tweights keeps the common part of a node's two terminal links as a constant; the
  // references push it through the node.
  EXPECT_EQ(flow, reference(net, reached));
  std::vector<bool> sourceSide(net.nodes);
  int wrong = 0, first = -1;
  for (int i = 0; i < net.nodes; ++i) {
    const int segment = g.what_segment(id[i]);
    EXPECT_TRUE(segment == Graph::SOURCE || segment == Graph::SINK) << "node " << i;
    sourceSide[i] = segment == Graph::SOURCE;
    if (sourceSide[i] != reached[i] && wrong++ == 0) first = i;
  }
  EXPECT_EQ(wrong, 0) << "first node on the wrong side: " << first;
  EXPECT_EQ(cutCost(net, sourceSide), flow);
}

// ---- Seeded builders. ----

// Capacities: integers 0 .. maxCap, or (when `fractions`) multiples of 1/8 up to maxCap.
struct Capacities {
  std::mt19937& rng;
  int maxCap;
  bool fractions = false;
  double operator()() {
    if (!fractions) return std::uniform_int_distribution<int>(0, maxCap)(rng);
    return std::uniform_int_distribution<int>(0, 8 * maxCap)(rng) / 8.0;
  }
};

// Terminal links: a third of the nodes linked to the source, a third to the sink, some to both,
// some to neither.
inline void randomTerminals(Network& net, Capacities& cap) {
  std::uniform_int_distribution<int> kind(0, 5);
  for (int i = 0; i < net.nodes; ++i) {
    const int k = kind(cap.rng);
    net.source.push_back(k <= 1 || k == 4 ? cap() : 0);
    net.sink.push_back(k == 2 || k == 3 || k == 4 ? cap() : 0);
  }
}

// A width x height x depth lattice (depth 1: a 4-connected grid), nodes x fastest, arcs with
// random capacities both ways.
inline Network lattice(int width, int height, int depth, Capacities cap) {
  Network net;
  net.nodes = width * height * depth;
  randomTerminals(net, cap);
  for (int p = 0; p < net.nodes; ++p) {
    const int x = p % width, y = p / width % height, z = p / (width * height);
    if (x + 1 < width) net.arcs.push_back({p, p + 1, cap(), cap()});
    if (y + 1 < height) net.arcs.push_back({p, p + width, cap(), cap()});
    if (z + 1 < depth) net.arcs.push_back({p, p + width * height, cap(), cap()});
  }
  return net;
}

// Random arcs between random distinct nodes (nodes >= 2), with parallel and antiparallel arcs;
// half of them have no reverse capacity.
inline Network sparse(int nodes, int arcs, Capacities cap) {
  Network net;
  net.nodes = nodes;
  randomTerminals(net, cap);
  std::uniform_int_distribution<int> node(0, nodes - 1), coin(0, 1);
  while (static_cast<int>(net.arcs.size()) < arcs) {
    const int a = node(cap.rng), b = node(cap.rng);
    if (a != b) net.arcs.push_back({a, b, cap(), coin(cap.rng) ? cap() : 0});
  }
  return net;
}

}  // namespace mrf_test
