// The max-flow against an independent solver (FIFO push-relabel) on random graphs of several
// families: flow values, source segments and cut costs must agree exactly. Capacities are small
// integers or dyadic fractions, so that every sum is exact in double. Each case reports its seed.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kovarn/mrf/graph.h"
#include "maxflow_testing.h"

namespace {

using mrfLib::Graph;
using namespace mrf_test;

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
         return lattice(2, 2, 2, {r, 4, f});
       }},
      {"3-D grid 7^3", 10,
       [](std::mt19937& r, bool f) {
         return lattice(7, 7, 7, {r, 20, f});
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
      expectSameAsReference(g, c.make(rng, fractions), pushRelabelMaxflow);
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
    expectSameAsReference(g,
                          size < 2 ? lattice(size, size, size, {rng, 5, false})
                                   : sparse(size, 3 * size, {rng, 7, true}),
                          pushRelabelMaxflow);
    if (HasFailure()) return;
  }
}

}  // namespace
