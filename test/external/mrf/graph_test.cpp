/*
 * Tests the max-flow graph and its block allocator. Seeded random networks, sparse and
 * grid-shaped, go through a reference solver that must agree on flow, segments and cut, while
 * small hand-built networks have answers that can be worked out on paper. In these the graph is
 * filled with nodes, terminal weights and arcs, then maxflow() runs, and what_segment() is read
 * after it, since the segments are a result of the solve. The death tests go one arc past the
 * limit per node and expect exit status 1. DBlock is tried alone, for distinct items and for the
 * order of reuse.
 */
#include "kovarn/mrf/graph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "maxflow_testing.h"

namespace {

using mrfLib::Graph;
using namespace mrf_test;

// Random networks against the augmenting-path reference: flow, segments and cut agree exactly.
void checkAgainstReference(const Network& net) {
  Graph g(nullptr);
  expectSameAsReference(g, net, augmentingPathMaxflow);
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
      // Seeds of different rows never overlap, because the node counts differ and no row has 1000
      // repeats: 5 nodes give 5000 to 5299, 12 nodes give 12000 to 12299.
      const unsigned seed = 1000u * static_cast<unsigned>(c.nodes) + static_cast<unsigned>(r);
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      checkAgainstReference(sparse(c.nodes, c.arcs, {rng, c.maxCap}));
      // A fatal assertion in the helper returns only from the helper, so the loop has to look for
      // it. Stopping here leaves one failing seed in the log.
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
      // A third extent of 1 makes the lattice a flat image grid.
      checkAgainstReference(lattice(c.width, c.height, 1, {rng, c.maxCap}));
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
  // The reverse capacity 7 adds nothing: b has no link from the source, so no flow has to travel
  // from b to a.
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
  // Without arcs the flow is the sum of what each node passes straight from source to sink: 3 for
  // a, 1 for b, 0 for c.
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
  // 2000 exceeds the 1024 units that can arrive at t, so the terminal links never become the
  // bottleneck and s keeps 976 units spare.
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
  // With 4 items to a block, 11 items need blocks of 4, 4 and 3 used.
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
  // The values are read back only after the last New(), so an item overwritten by a later block
  // would show.
  for (int k = 0; k < 11; ++k) EXPECT_EQ(all[k]->value, k);
  items.Delete(all[3]);
  items.Delete(all[7]);
  // Deleted items come back last in, first out: item 7 was deleted after item 3, so it is returned
  // first.
  EXPECT_EQ(items.New(), all[7]);
  EXPECT_EQ(items.New(), all[3]);
}

// EXPECT_EXIT matches its pattern against standard error only, so the message has to go there.
void reportToStderr(const char* message) { std::fprintf(stderr, "%s\n", message); }

// Joins one hub to `arcs` leaves, with the arcs all leaving or all entering it, and solves. At
// 1025 the hub is one over the limit while each leaf has a single arc, so only the hub can cause
// the exit. Returning normally would fail the death test.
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
  // The pattern ^$ demands an empty standard error: with no error function the process ends
  // silently, yet still with status 1.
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
