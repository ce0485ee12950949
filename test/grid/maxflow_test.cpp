#include "kovarn/grid/maxflow.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/grid/solve.hpp"
#include "maxflow_testing.h"

namespace {

using kovarn::grid::Cut;
using kovarn::grid::maxflowGrid;

struct Capacities {
    std::size_t width, height;
    std::vector<double> source, sink, right, down;
};

Capacities randomCapacities(std::size_t w, std::size_t h, unsigned seed, bool negative) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> value(negative ? -4 : 0, 9);
    std::uniform_int_distribution<int> edge(0, 6);
    Capacities c{w, h, {}, {}, {}, {}};
    for (std::size_t p = 0; p < w * h; ++p) {
        c.source.push_back(value(generator));
        c.sink.push_back(value(generator));
    }
    for (std::size_t i = 0; i < (w - 1) * h; ++i) c.right.push_back(edge(generator));
    for (std::size_t i = 0; i < w * (h - 1); ++i) c.down.push_back(edge(generator));
    return c;
}

// The grid as a network: every edge an arc with its capacity both ways.
mrf_test::Network networkOf(const Capacities& c) {
    mrf_test::Network net;
    net.nodes = static_cast<int>(c.width * c.height);
    net.source = c.source;
    net.sink = c.sink;
    for (std::size_t y = 0; y < c.height; ++y) {
        for (std::size_t x = 0; x < c.width; ++x) {
            const int p = static_cast<int>(x + c.width * y);
            if (x + 1 < c.width) {
                const double w = c.right[x + (c.width - 1) * y];
                net.arcs.push_back({p, p + 1, w, w});
            }
            if (y + 1 < c.height) {
                const double w = c.down[static_cast<std::size_t>(p)];
                net.arcs.push_back({p, p + static_cast<int>(c.width), w, w});
            }
        }
    }
    return net;
}

TEST(MaxflowGrid, FlowIsTheMinimumCutFoundByExhaustiveSearch) {
    const struct { std::size_t w, h; } shapes[] = {{1, 1}, {1, 4}, {4, 1}, {3, 3}, {4, 3}};
    for (const auto& shape : shapes) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            for (const bool negative : {false, true}) {
                SCOPED_TRACE(std::to_string(shape.w) + " x " + std::to_string(shape.h) + ", seed " +
                             std::to_string(seed) + (negative ? ", negative" : ""));
                const Capacities c = randomCapacities(shape.w, shape.h, seed, negative);
                const Cut cut = maxflowGrid(c.width, c.height, c.source, c.sink, c.right, c.down);
                const mrf_test::Network net = networkOf(c);
                const std::size_t n = c.width * c.height;
                double best = std::numeric_limits<double>::infinity();
                for (std::size_t mask = 0; mask < (std::size_t(1) << n); ++mask) {
                    std::vector<bool> side(n);
                    for (std::size_t p = 0; p < n; ++p) side[p] = ((mask >> p) & 1) != 0;
                    best = std::min(best, mrf_test::cutCost(net, side));
                }
                EXPECT_DOUBLE_EQ(cut.flow, best);
                EXPECT_DOUBLE_EQ(mrf_test::cutCost(net, cut.sourceSide), best);
            }
        }
    }
}

TEST(MaxflowGrid, RefusesBadCapacitiesNamingThem) {
    const Capacities good = randomCapacities(3, 2, 1, false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct Case {
        void (*change)(Capacities&, double, double);
        std::vector<std::string> parts;
        const char* name;
    } cases[] = {
        {[](Capacities& c, double, double) { c.source.pop_back(); },
         {"source", "expected 6"},
         "source size"},
        {[](Capacities& c, double, double) { c.down.push_back(1); },
         {"down", "expected 3"},
         "down size"},
        {[](Capacities& c, double n, double) { c.sink[4] = n; },
         {"sink", "(y=1, x=1)", "nan"},
         "NaN sink"},
        {[](Capacities& c, double, double i) { c.source[0] = -i; },
         {"source", "-inf"},
         "infinite source"},
        {[](Capacities& c, double, double) { c.right[3] = -1; },
         {"right", "(y=1, x=1)", ">= 0"},
         "negative edge"},
        {[](Capacities& c, double, double) { c.source.assign(6, 1e308); },
         {"sum"},
         "overflowing sum"},
        {[](Capacities& c, double, double) { c.width = 0; }, {"no pixels"}, "empty grid"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Capacities c = good;
        k.change(c, nan, inf);
        try {
            maxflowGrid(c.width, c.height, c.source, c.sink, c.right, c.down);
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::grid::InvalidArgument& e) {
            for (const std::string& part : k.parts) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_THROW(maxflowGrid(good.width, good.height, good.source, good.sink, good.right, good.down,
                             std::size_t(100)),
                 kovarn::grid::MemoryError);
}

} // namespace
