#include "kovarn/mrf/graph.h"

#include <gtest/gtest.h>

#include <set>

#include <cstdio>
#include <queue>
#include <random>
#include <vector>

namespace {

using mrfLib::Graph;

// A network given by integer capacities, so that every flow and cut compares exactly.
struct Network {
  struct Arc {
    int from, to, cap, revCap;
  };
  int nodes = 0;
  std::vector<int> source, sink;  // terminal capacities, per node
  std::vector<Arc> arcs;
};

// Plain augmenting-path maximum flow (shortest paths by breadth-first search) on a residual
// graph with the source as node n and the sink as node n + 1. Returns the flow and marks in
// `reached` the non-terminal nodes the final residual graph reaches from the source.
long long referenceMaxflow(const Network& net, std::vector<bool>& reached) {
  const int n = net.nodes;
  const int s = n, t = n + 1;
  struct Edge {
    int to;
    long long cap;
  };
  std::vector<Edge> edges;
  std::vector<std::vector<int>> out(n + 2);
  auto link = [&](int a, int b, long long capAB, long long capBA) {
    out[a].push_back(static_cast<int>(edges.size()));
    edges.push_back({b, capAB});
    out[b].push_back(static_cast<int>(edges.size()));
    edges.push_back({a, capBA});
  };
  for (int i = 0; i < n; ++i) {
    link(s, i, net.source[i], 0);
    link(i, t, net.sink[i], 0);
  }
  for (const Network::Arc& a : net.arcs) link(a.from, a.to, a.cap, a.revCap);

  long long flow = 0;
  std::vector<int> via(n + 2);
  for (;;) {
    std::fill(via.begin(), via.end(), -1);
    std::queue<int> q;
    q.push(s);
    via[s] = -2;
    while (!q.empty() && via[t] == -1) {
      const int u = q.front();
      q.pop();
      for (int e : out[u]) {
        if (edges[e].cap > 0 && via[edges[e].to] == -1) {
          via[edges[e].to] = e;
          q.push(edges[e].to);
        }
      }
    }
    if (via[t] == -1) break;
    long long bottleneck = -1;
    for (int v = t; v != s; v = edges[via[v] ^ 1].to) {
      const long long c = edges[via[v]].cap;
      if (bottleneck < 0 || c < bottleneck) bottleneck = c;
    }
    for (int v = t; v != s; v = edges[via[v] ^ 1].to) {
      edges[via[v]].cap -= bottleneck;
      edges[via[v] ^ 1].cap += bottleneck;
    }
    flow += bottleneck;
  }
  reached.assign(n, false);
  for (int i = 0; i < n; ++i) reached[i] = via[i] != -1;
  return flow;
}

Network randomNetwork(std::mt19937& rng, int nodes, int arcs, int maxCap) {
  Network net;
  net.nodes = nodes;
  std::uniform_int_distribution<int> node(0, nodes - 1), cap(0, maxCap), coin(0, 2);
  for (int i = 0; i < nodes; ++i) {
    // Many nodes get only one terminal link, some none, some both.
    const int kind = coin(rng);
    net.source.push_back(kind != 1 ? cap(rng) : 0);
    net.sink.push_back(kind != 0 ? cap(rng) : 0);
  }
  for (int k = 0; k < arcs; ++k) {
    const int a = node(rng);
    int b = node(rng);
    if (a == b) b = (a + 1) % nodes;
    net.arcs.push_back({a, b, cap(rng), coin(rng) == 0 ? 0 : cap(rng)});
  }
  return net;
}

Network randomGrid(std::mt19937& rng, int width, int height, int maxCap) {
  Network net;
  net.nodes = width * height;
  std::uniform_int_distribution<int> cap(0, maxCap), sign(0, 1);
  for (int p = 0; p < net.nodes; ++p) {
    const int c = cap(rng);
    net.source.push_back(sign(rng) ? c : 0);
    net.sink.push_back(sign(rng) ? 0 : c);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int p = x + y * width;
      if (x + 1 < width) net.arcs.push_back({p, p + 1, cap(rng), cap(rng)});
      if (y + 1 < height) net.arcs.push_back({p, p + width, cap(rng), cap(rng)});
    }
  }
  return net;
}

// Solves net with Graph and checks flow, cut and segments against the reference.
void checkAgainstReference(const Network& net) {
  Graph g(nullptr);
  std::vector<Graph::node_id> id;
  for (int i = 0; i < net.nodes; ++i) {
    id.push_back(g.add_node());
    g.add_tweights(id.back(), net.source[i], net.sink[i]);
  }
  for (const Network::Arc& a : net.arcs) g.add_edge(id[a.from], id[a.to], a.cap, a.revCap);
  const double flow = g.maxflow();

  std::vector<bool> reached;
  const long long expected = referenceMaxflow(net, reached);
  ASSERT_EQ(flow, static_cast<double>(expected));

  std::vector<int> side(net.nodes);
  long long cut = 0;
  for (int i = 0; i < net.nodes; ++i) {
    side[i] = g.what_segment(id[i]);
    ASSERT_TRUE(side[i] == Graph::SOURCE || side[i] == Graph::SINK);
    ASSERT_EQ(side[i] == Graph::SOURCE, static_cast<bool>(reached[i])) << "node " << i;
    cut += side[i] == Graph::SOURCE ? net.sink[i] : net.source[i];
  }
  for (const Network::Arc& a : net.arcs) {
    if (side[a.from] == Graph::SOURCE && side[a.to] == Graph::SINK) cut += a.cap;
    if (side[a.from] == Graph::SINK && side[a.to] == Graph::SOURCE) cut += a.revCap;
  }
  EXPECT_EQ(cut, expected);
}

TEST(Graph, MatchesReferenceOnRandomSparseGraphs) {
  struct Case {
    int nodes, arcs, maxCap, repeats;
    const char* name;
  };
  const Case cases[] = {
      {2, 1, 3, 200, "two nodes"},
      {5, 8, 4, 300, "tiny"},
      {12, 30, 6, 300, "small dense"},
      {40, 60, 10, 200, "sparse"},
      {600, 1500, 8, 6, "several node blocks, grown arc array"},
      {1600, 2500, 4, 2, "large and sparse"},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < c.repeats; ++r) {
      const unsigned seed = 1000u * static_cast<unsigned>(c.nodes) + static_cast<unsigned>(r);
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      checkAgainstReference(randomNetwork(rng, c.nodes, c.arcs, c.maxCap));
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
}

TEST(Graph, MatchesReferenceOnRandomGrids) {
  struct Case {
    int width, height, maxCap, repeats;
    const char* name;
  };
  const Case cases[] = {
      {1, 1, 5, 20, "single pixel"},
      {2, 2, 5, 200, "2 x 2"},
      {7, 5, 9, 200, "7 x 5"},
      {40, 30, 12, 5, "40 x 30"},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < c.repeats; ++r) {
      const unsigned seed = 77u * static_cast<unsigned>(c.width) + static_cast<unsigned>(r);
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      checkAgainstReference(randomGrid(rng, c.width, c.height, c.maxCap));
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
}

TEST(Graph, ChainPushesItsBottleneck) {
  // source -5-> a -2-> b -4-> sink: the cut is the middle arc, a on the source side.
  Graph g(nullptr);
  Graph::node_id a = g.add_node();
  Graph::node_id b = g.add_node();
  g.add_tweights(a, 5, 0);
  g.add_tweights(b, 0, 4);
  g.add_edge(a, b, 2, 7);
  EXPECT_EQ(g.maxflow(), 2.0);
  EXPECT_EQ(g.what_segment(a), Graph::SOURCE);
  EXPECT_EQ(g.what_segment(b), Graph::SINK);
}

TEST(Graph, WithoutArcsReturnsTheTerminalConstants) {
  Graph g(nullptr);
  Graph::node_id a = g.add_node();
  Graph::node_id b = g.add_node();
  Graph::node_id c = g.add_node();
  g.add_tweights(a, 3, 5);   // constant 3, then 2 to the sink
  g.add_tweights(b, 4, 1);   // constant 1, then 3 from the source
  g.add_tweights(b, -2, 0);  // the residual 3 joins the source side: 1 left, constant 0
  g.add_tweights(c, 0, 0);
  EXPECT_EQ(g.maxflow(), 4.0);
  EXPECT_EQ(g.what_segment(a), Graph::SINK);
  EXPECT_EQ(g.what_segment(b), Graph::SOURCE);
  EXPECT_EQ(g.what_segment(c), Graph::SINK);  // free nodes report the sink
}

TEST(Graph, AcceptsExactly1024ArcsPerNodeAndDirection) {
  // source -> s (1024 outgoing arcs of capacity 2) -> leaves -> t (1024 incoming arcs of
  // capacity 1) -> sink. The leaf-to-t arcs saturate: s and the leaves stay reachable from the
  // source through the spare capacity, t does not.
  Graph g(nullptr);
  Graph::node_id s = g.add_node();
  Graph::node_id t = g.add_node();
  g.add_tweights(s, 2000, 0);
  g.add_tweights(t, 0, 2000);
  std::vector<Graph::node_id> leaves;
  for (int k = 0; k < 1024; ++k) {
    leaves.push_back(g.add_node());
    g.add_edge(s, leaves.back(), 2, 0);
    g.add_edge(leaves.back(), t, 1, 0);
  }
  EXPECT_EQ(g.maxflow(), 1024.0);
  EXPECT_EQ(g.what_segment(s), Graph::SOURCE);
  EXPECT_EQ(g.what_segment(t), Graph::SINK);
  for (Graph::node_id leaf : leaves) EXPECT_EQ(g.what_segment(leaf), Graph::SOURCE);
}

TEST(DBlock, HandsOutDistinctItemsAndReusesDeletedOnes) {
  struct Item {
    int value;
    Item* next;
  };
  mrfLib::DBlock<Item> items(4, nullptr);
  std::set<Item*> seen;
  std::vector<Item*> all;
  for (int k = 0; k < 11; ++k) {  // three blocks
    Item* it = items.New();
    it->value = k;
    it->next = nullptr;
    EXPECT_TRUE(seen.insert(it).second);
    all.push_back(it);
  }
  for (int k = 0; k < 11; ++k) EXPECT_EQ(all[k]->value, k);
  items.Delete(all[3]);
  items.Delete(all[7]);
  EXPECT_EQ(items.New(), all[7]);
  EXPECT_EQ(items.New(), all[3]);
}

void reportToStderr(const char* message) { std::fprintf(stderr, "%s\n", message); }

void buildStar(bool outgoing, int arcs) {
  Graph g(reportToStderr);
  Graph::node_id hub = g.add_node();
  for (int k = 0; k < arcs; ++k) {
    Graph::node_id leaf = g.add_node();
    if (outgoing)
      g.add_edge(hub, leaf, 1, 0);
    else
      g.add_edge(leaf, hub, 1, 0);
  }
  g.maxflow();
}

TEST(GraphDeathTest, TooManyArcsPerNodeEndsTheProcess) {
  EXPECT_EXIT(buildStar(true, 1025), ::testing::ExitedWithCode(1),
              "# of arcs per node exceeds block size!");
  EXPECT_EXIT(buildStar(false, 1025), ::testing::ExitedWithCode(1),
              "# of arcs per node exceeds block size!");
}

TEST(GraphDeathTest, TooManyArcsWithoutErrorFunctionStillExitsWithOne) {
  EXPECT_EXIT(
      {
        Graph g(nullptr);
        Graph::node_id hub = g.add_node();
        for (int k = 0; k < 1025; ++k) g.add_edge(hub, g.add_node(), 1, 0);
        g.maxflow();
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
