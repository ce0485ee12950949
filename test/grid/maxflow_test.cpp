/*
 * Checks the planar and volume cut solvers against answers found by other means. Seeded capacities
 * are built in the solver's own layout, and networkOf translates the same numbers into an explicit
 * list of arcs, on which cuts are priced and reference algorithms run. The references take that
 * network only after withoutCommonParts has made its terminal capacities non-negative, so the
 * constant it removes must be added back before flows are compared. Small planar grids are also
 * compared with every possible cut. The remaining tests damage a good input in one place and
 * expect an exception that names the damage.
 */
#include "kovarn/grid/maxflow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/grid/solve.hpp"
#include "kovarn/mrf/graph.h"
#include "maxflow_testing.h"

namespace {

using kovarn::grid::Cut;
using kovarn::grid::kMaxflowRelativeTolerance;
using kovarn::grid::latticeOffsets;
using kovarn::grid::maxflowGrid;
using kovarn::grid::maxflowGrid3d;
using kovarn::grid::Offset;

// A network in the layout of maxflowGrid3d.
struct Volume {
    // Pixels are numbered with x fastest, then y, then z: p = x + width * (y + height * z).
    std::size_t width, height, depth;
    int neighbours;
    // With K forward offsets per pixel, the edge from p along offset k is edges[p * K + k].
    // Entries exist for edges that leave the volume too, so the size is pixels() * K whatever the
    // shape.
    std::vector<double> source, sink, edges;
    std::size_t pixels() const { return width * height * depth; }
};

// Pixel q at offset o from p, or false when it lies outside.
bool neighbourOf(const Volume& v, std::size_t p, const Offset& o, std::size_t& q) {
    // Signed arithmetic lets a step off the low side become -1, where an unsigned coordinate would
    // wrap to a huge value. In a 4 x 3 x 2 volume, p = 17 splits into x = 17 % 4 = 1, y = 4 % 3 =
    // 1 and z = 4 / 3 = 1.
    const long x = static_cast<long>(p % v.width) + o.dx;
    const long y = static_cast<long>(p / v.width % v.height) + o.dy;
    const long z = static_cast<long>(p / v.width / v.height) + o.dz;
    if (x < 0 || y < 0 || z < 0 || x >= static_cast<long>(v.width) ||
        y >= static_cast<long>(v.height) || z >= static_cast<long>(v.depth))
        return false;
    // q is written only on this path; after a false return it keeps whatever it held, which in
    // networkOf is uninitialised.
    q = static_cast<std::size_t>(x) +
        v.width * (static_cast<std::size_t>(y) + v.height * static_cast<std::size_t>(z));
    return true;
}

// Seeded capacities: integers with many zeros and some negative terminal capacities, or reals.
Volume randomVolume(std::size_t w, std::size_t h, std::size_t d, int neighbours, unsigned seed,
                    bool integer) {
    std::mt19937 generator(seed);
    // The edge range starts at -4 so that, once draw clamps at 0, the five values -4 to 0 out of
    // eleven all give zero capacity.
    std::uniform_int_distribution<int> terminal(-3, 9), edge(-4, 6);
    std::uniform_real_distribution<double> real(0.0, 1.0);
    auto draw = [&](std::uniform_int_distribution<int>& ints, double low) {
        if (integer) return static_cast<double>(std::max(ints(generator), static_cast<int>(low)));
        // Scales a number from [0, 1) to [low, 10), so terminal capacities can be as low as -3 and
        // edges stay non-negative. The second draw then replaces about one value in five by zero;
        // the integer distribution is not used here.
        const double v = low + (10.0 - low) * real(generator);
        return real(generator) < 0.2 ? 0.0 : v;
    };
    Volume v{w, h, d, neighbours, {}, {}, {}};
    // All values come from one generator, so the order of these draws is part of what a seed
    // means: reordering them changes every network.
    for (std::size_t p = 0; p < v.pixels(); ++p) {
        v.source.push_back(draw(terminal, -3));
        v.sink.push_back(draw(terminal, -3));
        for (std::size_t k = 0; k < latticeOffsets(neighbours).size(); ++k)
            v.edges.push_back(draw(edge, 0)); // edge draws below 0 become zeros
    }
    return v;
}

// The volume as a network: every edge inside it an arc with its capacity both ways.
mrf_test::Network networkOf(const Volume& v) {
    const std::vector<Offset>& forward = latticeOffsets(v.neighbours);
    mrf_test::Network net;
    net.nodes = static_cast<int>(v.pixels());
    net.source = v.source;
    net.sink = v.sink;
    for (std::size_t p = 0; p < v.pixels(); ++p) {
        // The offsets cover one direction of each neighbour pair, so an edge is met once, from one
        // of its ends, and the single arc added for it carries the capacity both ways.
        for (std::size_t k = 0; k < forward.size(); ++k) {
            std::size_t q;
            const double c = v.edges[p * forward.size() + k];
            // Capacities of edges leaving the volume are dropped here, though randomVolume drew
            // values for them. The solver has to ignore them as well for the flows to agree.
            if (neighbourOf(v, p, forward[k], q))
                net.arcs.push_back({static_cast<int>(p), static_cast<int>(q), c, c});
        }
    }
    return net;
}

// The references take non-negative terminal capacities: the common part of a pixel's two links
// (negative ones included) is taken out as a constant, which every cut pays.
mrf_test::Network withoutCommonParts(mrf_test::Network net, double& constant) {
    // net is taken by value, so the caller's network keeps its original capacities and can still
    // be used to price cuts.
    constant = 0.0;
    for (std::size_t p = 0; p < net.source.size(); ++p) {
        // Any cut severs exactly one of a pixel's two links, so lowering both by the same amount
        // lowers every cut equally and leaves the minimum cuts where they were. Source 5 and sink
        // -2 have common part -2 and become 7 and 0. Afterwards at least one of the two is zero
        // and neither is negative.
        const double common = std::min(net.source[p], net.sink[p]);
        constant += common;
        net.source[p] -= common;
        net.sink[p] -= common;
    }
    return net;
}

Cut latticeCut(const Volume& v) {
    return maxflowGrid3d(v.width, v.height, v.depth, v.neighbours, v.source, v.sink, v.edges);
}

// The sum of absolute capacities gives the scale for the rounding tolerance. The flow itself would
// not serve, since negative terminal capacities can bring it near zero while the numbers added up
// are large.
double magnitude(const Volume& v) {
    double sum = 0.0;
    for (const std::vector<double>* a : {&v.source, &v.sink, &v.edges})
        for (double x : *a) sum += std::fabs(x);
    return sum;
}

struct Shape {
    std::size_t w, h, d;
    int neighbours;
};

// Every connectivity on planes, volumes and degenerate lines; 4 and 8 on volumes join each
// plane only, 6 and 26 on a plane have no edges across planes.
const Shape kShapes[] = {
    {1, 1, 1, 4},  {1, 7, 1, 4},  {7, 1, 1, 4},  {5, 4, 1, 4},  {6, 6, 1, 8},  {1, 6, 1, 8},
    {4, 3, 2, 4},  {3, 3, 2, 8},  {1, 1, 7, 6},  {3, 4, 3, 6},  {5, 5, 1, 6},  {1, 1, 1, 26},
    {1, 1, 6, 26}, {3, 3, 3, 26}, {4, 2, 3, 26}, {5, 4, 1, 26}, {2, 1, 5, 26}, {1, 5, 3, 6},
};

std::string nameOf(const Shape& s, unsigned seed) {
    return std::to_string(s.w) + " x " + std::to_string(s.h) + " x " + std::to_string(s.d) + ", " +
        std::to_string(s.neighbours) + " neighbours, seed " + std::to_string(seed);
}

TEST(MaxflowGrid3d, IntegerCapacitiesGiveTheFlowAndSourceSideOfTheReferences) {
    for (const Shape& s : kShapes) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(nameOf(s, seed));
            const Volume v = randomVolume(s.w, s.h, s.d, s.neighbours, seed, true);
            const mrf_test::Network net = networkOf(v);
            const Cut cut = latticeCut(v);
            // Priced on net, not on the shifted network, because cut.flow includes the part that
            // withoutCommonParts takes out. Exact equality is sound here: the capacities are small
            // integers, whose sums a double holds without rounding.
            EXPECT_EQ(mrf_test::cutCost(net, cut.sourceSide), cut.flow);
            double constant;
            const mrf_test::Network positive = withoutCommonParts(net, constant);
            for (const mrf_test::ReferenceMaxflow reference :
                 {mrf_test::augmentingPathMaxflow, mrf_test::pushRelabelMaxflow}) {
                // Declared inside the loop so that each reference fills a fresh vector and cannot
                // pass on the other's result.
                std::vector<bool> reached;
                EXPECT_EQ(cut.flow, constant + reference(positive, reached));
                // The smallest source side of all minimum cuts is unique.
                EXPECT_EQ(cut.sourceSide, reached);
            }
            // Graph on the same network agrees with the reference too.
            mrfLib::Graph graph(nullptr);
            mrf_test::expectSameAsReference(graph, positive, mrf_test::augmentingPathMaxflow);
        }
    }
}

TEST(MaxflowGrid3d, RealCapacitiesGiveTheFlowWithinTheStatedTolerance) {
    for (const Shape& s : kShapes) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(nameOf(s, seed));
            const Volume v = randomVolume(s.w, s.h, s.d, s.neighbours, seed, false);
            const mrf_test::Network net = networkOf(v);
            const double tolerance = kMaxflowRelativeTolerance * magnitude(v);
            const Cut cut = latticeCut(v);
            double constant;
            const mrf_test::Network positive = withoutCommonParts(net, constant);
            // The references fill this, but it is not compared with cut.sourceSide: with rounded
            // sums, cuts of almost equal cost can trade places. The side is judged by its cost
            // instead.
            std::vector<bool> reached;
            EXPECT_NEAR(cut.flow, constant + mrf_test::augmentingPathMaxflow(positive, reached),
                        tolerance);
            EXPECT_NEAR(cut.flow, constant + mrf_test::pushRelabelMaxflow(positive, reached),
                        tolerance);
            EXPECT_NEAR(mrf_test::cutCost(net, cut.sourceSide), cut.flow, tolerance);
        }
    }
}

TEST(MaxflowGrid3d, ZeroCapacitiesLeaveEveryPixelOnTheSinkSide) {
    // The edges keep their random capacities through the first half, so an empty source side there
    // comes from the missing terminal links alone.
    Volume v = randomVolume(4, 3, 2, 26, 1, true);
    std::fill(v.source.begin(), v.source.end(), 0.0);
    std::fill(v.sink.begin(), v.sink.end(), 0.0);
    Cut cut = latticeCut(v);
    EXPECT_EQ(cut.flow, 0.0);
    EXPECT_EQ(cut.sourceSide, std::vector<bool>(v.pixels(), false));
    // Links to the source alone, no edges: every linked pixel is reached, nothing flows.
    std::fill(v.edges.begin(), v.edges.end(), 0.0);
    // Sink capacities are still zero, so nothing can flow. The edges had to be cleared first, or
    // the source would reach odd pixels through their even neighbours.
    for (std::size_t p = 0; p < v.pixels(); p += 2) v.source[p] = 1.0;
    cut = latticeCut(v);
    EXPECT_EQ(cut.flow, 0.0);
    for (std::size_t p = 0; p < v.pixels(); ++p) EXPECT_EQ(cut.sourceSide[p], p % 2 == 0) << p;
}

TEST(MaxflowGrid3d, PlanarEntryPointSolvesTheSameNetwork) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const Volume v = randomVolume(6, 5, 1, 4, seed, true);
        std::vector<double> right, down;
        for (std::size_t p = 0; p < v.pixels(); ++p) {
            // Offset 0 of the 4-neighbour layout is the step right and offset 1 the step down. The
            // planar arrays have no entries for edges leaving the grid, so the last column is
            // skipped here and the last row below: for 6 x 5 pixels, 25 right and 24 down values
            // remain out of 60.
            if (p % v.width + 1 < v.width) right.push_back(v.edges[2 * p]);
            if (p / v.width + 1 < v.height) down.push_back(v.edges[2 * p + 1]);
        }
        const Cut planar = maxflowGrid(v.width, v.height, v.source, v.sink, right, down);
        const Cut volume = latticeCut(v);
        EXPECT_EQ(planar.flow, volume.flow);
        EXPECT_EQ(planar.sourceSide, volume.sourceSide);
    }
}

// The 2-D entry point's capacities.
struct Capacities {
    std::size_t width, height;
    // right has width - 1 entries per row, so its index differs from the pixel number; down lacks
    // only the last row and is indexed by the upper pixel.
    std::vector<double> source, sink, right, down;
};

Capacities randomCapacities(std::size_t w, std::size_t h, unsigned seed, bool negative) {
    std::mt19937 generator(seed);
    // Only terminal capacities may become negative; edges stay in 0 to 6 because the solver
    // refuses negative ones.
    std::uniform_int_distribution<int> value(negative ? -4 : 0, 9);
    std::uniform_int_distribution<int> edge(0, 6);
    Capacities c{w, h, {}, {}, {}, {}};
    for (std::size_t p = 0; p < w * h; ++p) {
        c.source.push_back(value(generator));
        c.sink.push_back(value(generator));
    }
    // w and h must be at least 1, since w - 1 is unsigned and would wrap at zero. A width of 1
    // gives no right edges.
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
                // For width 3, the pixel x = 1, y = 1 is number 4, but its right edge is entry 1 +
                // 2 * 1 = 3.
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
                // Bit p of mask puts pixel p on the source side, so the loop visits all 2^n cuts.
                // The largest shape, 4 x 3, needs 4096 of them, and each further pixel doubles the
                // work.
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

// Runs f, which must throw E whose message contains every part.
template<class E, class F>
void expectThrowNaming(F f, const std::vector<std::string>& parts) {
    // Only E and types derived from it are caught; an exception of another type leaves the helper
    // and fails the test that called it.
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        for (const std::string& part : parts)
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

TEST(MaxflowGrid, RefusesBadCapacitiesNamingThem) {
    const Capacities good = randomCapacities(3, 2, 1, false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct Case {
        // A plain function pointer takes only lambdas without captures, so NaN and infinity are
        // passed in as arguments.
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
        // Each case starts from an unchanged copy, so the one change made to it is the only
        // possible reason for the refusal. In the overflow case every capacity is finite, but six
        // times 1e308 exceeds the largest double, about 1.8e308.
        Capacities c = good;
        k.change(c, nan, inf);
        expectThrowNaming<kovarn::grid::InvalidArgument>(
            [&] { maxflowGrid(c.width, c.height, c.source, c.sink, c.right, c.down); }, k.parts);
    }
    EXPECT_THROW(maxflowGrid(good.width, good.height, good.source, good.sink, good.right, good.down,
                             std::size_t(100)),
                 kovarn::grid::MemoryError);
}

TEST(MaxflowGrid3d, RefusesBadInputsNamingThem) {
    // 3 x 2 x 2 gives 12 pixels with 3 forward edges each. Claiming 26 neighbours raises that to
    // 13 per pixel, hence the expected 156. Entry 3 * 10 + 2 is offset 2 of pixel 10, which lies
    // at x = 1, y = 1, z = 1.
    const Volume good = randomVolume(3, 2, 2, 6, 1, true);
    const struct Case {
        void (*change)(Volume&);
        std::vector<std::string> parts;
        const char* name;
    } cases[] = {
        {[](Volume& v) { v.neighbours = 5; }, {"neighbours", "5"}, "neighbour count"},
        {[](Volume& v) { v.neighbours = 26; }, {"edges", "expected 156"}, "edges size"},
        {[](Volume& v) { v.sink.push_back(0); }, {"sink", "expected 12"}, "sink size"},
        {[](Volume& v) { v.edges[3 * 10 + 2] = -0.5; },
         {"edges", "(z=1, y=1, x=1, k=2)", ">= 0"},
         "negative edge"},
        {[](Volume& v) { v.source[7] = std::numeric_limits<double>::quiet_NaN(); },
         {"source", "(z=1, y=0, x=1)", "nan"},
         "NaN source"},
        {[](Volume& v) { v.edges.assign(v.edges.size(), 1e308); }, {"sum"}, "overflowing sum"},
        {[](Volume& v) { v.depth = 0; }, {"no pixels"}, "no planes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Volume v = good;
        k.change(v);
        expectThrowNaming<kovarn::grid::InvalidArgument>([&] { latticeCut(v); }, k.parts);
    }
    // The limit is inclusive: one less than this figure must be refused, and exactly this figure
    // must be enough to solve and give the same flow as without a limit.
    const std::size_t need = kovarn::grid::maxflowGridMemory(3, 2, 2, 6);
    EXPECT_GT(need, 0u);
    expectThrowNaming<kovarn::grid::MemoryError>(
        [&] { maxflowGrid3d(3, 2, 2, 6, good.source, good.sink, good.edges, need - 1); },
        {"3 x 2 x 2", std::to_string(need)});
    EXPECT_EQ(maxflowGrid3d(3, 2, 2, 6, good.source, good.sink, good.edges, need).flow,
              latticeCut(good).flow);
    // A volume whose indices do not fit is refused before anything is read.
    const std::size_t huge = std::size_t(1) << 21;
    // A result of 0 stands for a size that cannot be handled, here 2^42 pixels, while an
    // unsupported neighbour count throws instead. That is why a usable shape is required above to
    // need more than 0.
    EXPECT_EQ(kovarn::grid::maxflowGridMemory(huge, huge, 1, 4), 0u);
    EXPECT_THROW(kovarn::grid::maxflowGridMemory(2, 2, 2, 7), kovarn::grid::InvalidArgument);
}

} // namespace
