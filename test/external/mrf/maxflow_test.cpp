// The max-flow against an independent solver (FIFO push-relabel) on random graphs of several
// families: flow values and source segments must agree exactly. Capacities are small integers
// or dyadic fractions, so that every sum is exact in double. Each case reports its seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kovarn/mrf/graph.h"

namespace {

using mrfLib::Graph;

struct Network {
  struct Arc {
    int from, to;
    double cap, revCap;
  };
  int nodes = 0;
  std::vector<double> source, sink;  // terminal capacities per node
  std::vector<Arc> arcs;
};

// FIFO push-relabel run to a maximum flow (excess that cannot reach the sink returns to the
// source). Returns the flow value and marks in `reached` the nodes the final residual graph
// reaches from the source. The source is node n, the sink node n + 1.
double pushRelabel(const Network& net, std::vector<bool>& reached) {
  const int n = net.nodes + 2, s = net.nodes, t = net.nodes + 1;
  struct Edge {
    int to;
    double cap;
  };
  std::vector<Edge> edges;
  std::vector<std::vector<int>> out(n);
  auto link = [&](int a, int b, double capAB, double capBA) {
    out[a].push_back(static_cast<int>(edges.size()));
    edges.push_back({b, capAB});
    out[b].push_back(static_cast<int>(edges.size()));
    edges.push_back({a, capBA});
  };
  for (int i = 0; i < net.nodes; ++i) {
    link(s, i, net.source[i], 0);
    link(i, t, net.sink[i], 0);
  }
  for (const Network::Arc& a : net.arcs) link(a.from, a.to, a.cap, a.revCap);

  std::vector<int> height(n, 0);
  std::vector<double> excess(n, 0);
  std::vector<std::size_t> next(n, 0);
  std::deque<int> active;
  height[s] = n;
  auto push = [&](int u, int e, double amount) {
    edges[e].cap -= amount;
    edges[e ^ 1].cap += amount;
    excess[u] -= amount;
    const int v = edges[e].to;
    if (v != s && v != t && excess[v] == 0) active.push_back(v);
    excess[v] += amount;
  };
  for (int e : out[s])
    if (edges[e].cap > 0) push(s, e, edges[e].cap);
  while (!active.empty()) {
    const int u = active.front();
    active.pop_front();
    while (excess[u] > 0) {
      if (next[u] == out[u].size()) {
        int lowest = 2 * n;
        for (int e : out[u])
          if (edges[e].cap > 0) lowest = std::min(lowest, height[edges[e].to]);
        height[u] = lowest + 1;
        next[u] = 0;
        continue;
      }
      const int e = out[u][next[u]];
      if (edges[e].cap > 0 && height[u] == height[edges[e].to] + 1)
        push(u, e, std::min(excess[u], edges[e].cap));
      else
        ++next[u];
    }
  }

  std::vector<bool> seen(n, false);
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
  reached.assign(seen.begin(), seen.begin() + net.nodes);
  return excess[t];
}

// Builds net into g (which may be a reset graph), solves it and compares with the reference.
void expectSameAsReference(Graph& g, const Network& net) {
  std::vector<Graph::node_id> id;
  for (int i = 0; i < net.nodes; ++i) {
    id.push_back(g.add_node());
    g.add_tweights(id.back(), net.source[i], net.sink[i]);
  }
  for (const Network::Arc& a : net.arcs) g.add_edge(id[a.from], id[a.to], a.cap, a.revCap);
  const double flow = g.maxflow();

  std::vector<bool> reached;
  // add_tweights keeps the common part of a node's two terminal links as a constant; the
  // reference pushes it through the node.
  EXPECT_EQ(flow, pushRelabel(net, reached));
  int wrong = 0, first = -1;
  for (int i = 0; i < net.nodes; ++i) {
    if ((g.what_segment(id[i]) == Graph::SOURCE) != reached[i]) {
      if (wrong++ == 0) first = i;
    }
  }
  EXPECT_EQ(wrong, 0) << "first node on the wrong side: " << first;
}

// Capacities: integers 0 .. maxCap, or (when `fractions`) multiples of 1/8 up to maxCap.
struct Capacities {
  std::mt19937& rng;
  int maxCap;
  bool fractions;
  double operator()() {
    if (!fractions) return std::uniform_int_distribution<int>(0, maxCap)(rng);
    return std::uniform_int_distribution<int>(0, 8 * maxCap)(rng) / 8.0;
  }
};

// Terminal links: a third of the nodes linked to the source, a third to the sink, some to both.
void randomTerminals(Network& net, Capacities& cap) {
  std::uniform_int_distribution<int> kind(0, 5);
  for (int i = 0; i < net.nodes; ++i) {
    const int k = kind(cap.rng);
    net.source.push_back(k <= 1 || k == 4 ? cap() : 0);
    net.sink.push_back(k == 2 || k == 3 || k == 4 ? cap() : 0);
  }
}

Network grid3d(int size, Capacities cap) {
  Network net;
  net.nodes = size * size * size;
  randomTerminals(net, cap);
  const int steps[3] = {1, size, size * size};
  for (int p = 0; p < net.nodes; ++p) {
    const int coord[3] = {p % size, p / size % size, p / (size * size)};
    for (int d = 0; d < 3; ++d)
      if (coord[d] + 1 < size) net.arcs.push_back({p, p + steps[d], cap(), cap()});
  }
  return net;
}

// Pixel chains of `layers` nodes (a large reverse capacity on the chain) with arcs between the
// same layer of neighbouring pixels of a width x height image: the graph of a layered labelling.
Network layered(int width, int height, int layers, Capacities cap) {
  Network net;
  net.nodes = width * height * layers;
  net.source.assign(net.nodes, 0);
  net.sink.assign(net.nodes, 0);
  auto node = [&](int p, int d) { return p * layers + d; };
  for (int p = 0; p < width * height; ++p) {
    net.source[node(p, 0)] = cap();
    net.sink[node(p, layers - 1)] = cap();
    for (int d = 0; d + 1 < layers; ++d)
      net.arcs.push_back({node(p, d), node(p, d + 1), cap(), 1e6});
    for (int d = 0; d < layers; ++d) {
      const double w = cap() / 2;
      if (p % width + 1 < width) net.arcs.push_back({node(p, d), node(p + 1, d), w, w});
      if (p + width < width * height) net.arcs.push_back({node(p, d), node(p + width, d), w, w});
    }
  }
  return net;
}

// Random arcs between random nodes, with parallel and antiparallel arcs.
Network sparse(int nodes, int arcs, Capacities cap) {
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

// Two hubs with exactly the limit of 1024 arcs in each direction, mixed with ordinary nodes.
Network hubs(int leaves, Capacities cap) {
  Network net;
  net.nodes = leaves + 2;
  randomTerminals(net, cap);
  for (int k = 0; k < leaves; ++k) {
    net.arcs.push_back({0, k + 2, cap(), cap()});
    net.arcs.push_back({k + 2, 1, cap(), 0});
    net.arcs.push_back({1, k + 2, 0, cap()});
    net.arcs.push_back({k + 2, 0, cap(), 0});
  }
  return net;
}

TEST(GraphMaxflow, MatchesPushRelabelOnRandomFamilies) {
  struct Case {
    const char* family;
    int repeats;
    Network (*make)(std::mt19937&, bool fractions);
  };
  const Case cases[] = {
      {"3-D grid 2^3", 200,
       [](std::mt19937& r, bool f) {
         return grid3d(2, {r, 4, f});
       }},
      {"3-D grid 7^3", 10,
       [](std::mt19937& r, bool f) {
         return grid3d(7, {r, 20, f});
       }},
      {"layered 6 x 5 x 4", 60,
       [](std::mt19937& r, bool f) {
         return layered(6, 5, 4, {r, 12, f});
       }},
      {"layered 14 x 10 x 6", 4,
       [](std::mt19937& r, bool f) {
         return layered(14, 10, 6, {r, 30, f});
       }},
      {"sparse, parallel arcs", 300,
       [](std::mt19937& r, bool f) {
         return sparse(6, 14, {r, 3, f});
       }},
      {"sparse 600 nodes", 6,
       [](std::mt19937& r, bool f) {
         return sparse(600, 2400, {r, 9, f});
       }},
      {"hubs at the arc limit", 2,
       [](std::mt19937& r, bool f) {
         return hubs(1024, {r, 6, f});
       }},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < c.repeats; ++r) {
      const unsigned seed = 9000u + 131u * static_cast<unsigned>(&c - cases) + r;
      const bool fractions = r % 2 == 1;
      SCOPED_TRACE(std::string(c.family) + (fractions ? ", eighths" : ", integers") + ", seed " +
                   std::to_string(seed));
      std::mt19937 rng(seed);
      Graph g(nullptr);
      expectSameAsReference(g, c.make(rng, fractions));
      if (HasFailure()) return;
    }
  }
}

TEST(GraphMaxflow, ResetGraphSolvesTheNextProblemAsANewOne) {
  // A sequence of problems of growing and shrinking size through one graph, as a sweep of
  // moves builds them: every result must match the reference.
  const unsigned seed = 4711;
  std::mt19937 rng(seed);
  Graph g(nullptr);
  const int sizes[] = {40, 400, 3, 1, 900, 25, 0, 60};
  for (int size : sizes) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(size) + " nodes");
    g.reset();
    expectSameAsReference(
        g, size < 2 ? grid3d(size, {rng, 5, false}) : sparse(size, 3 * size, {rng, 7, true}));
    if (HasFailure()) return;
  }
}

}  // namespace
