/*
 * Checks the grid energy minimiser by solving small problems with several methods and comparing
 * the results with an enumerated optimum, with an adapter over a general graphical model, or with
 * a second solve that must agree. Seeded random costs and a smoothness kind go into a problem; the
 * problem is solved directly and, where an optimum is needed, rebuilt as a graphical model whose
 * minimum is the reference. A shared set of checks then ties energies, labellings and bound
 * together. The remaining tests cover input refusal, cost layouts and borrowing, memory and time
 * limits, callbacks, starting labels and threads. The problems are rebuilt from fixed seeds, so a
 * failure can be repeated from its trace message.
 */
#include "kovarn/grid/solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kovarn/inference/external/mrflib.hpp"
#include "model_testing.hpp"

namespace {

using kovarn::grid::InvalidArgument;
using kovarn::grid::Layout;
using kovarn::grid::MemoryError;
using kovarn::grid::Method;
using kovarn::grid::Options;
using kovarn::grid::Problem;
using kovarn::grid::Result;
using kovarn::grid::Smoothness;
using kovarn::grid::solve;

// The last test also uses positions in this array as indices into its stored results, which works
// because both of its passes push their results in this order.
constexpr Method kAllMethods[] = {Method::TRWS, Method::BPS,       Method::MAXPRODBP,
                                  Method::ICM,  Method::EXPANSION, Method::SWAP};

// Random data costs in sixteenths from [0, 8), exact in float, so that the graphical model holds
// the same numbers; label fastest.
std::vector<double> randomCosts(std::size_t count, unsigned seed) {
    // The generator is local and seeded by the caller, so equal arguments give equal costs
    // whatever ran before.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sixteenths(0, 127);
    std::vector<double> costs(count);
    // A draw of 37 becomes 2.3125 and the largest draw, 127, becomes 7.9375. No value is negative,
    // so the same numbers can also serve as edge weights, which must be >= 0.
    for (double& c : costs) c = sixteenths(generator) / 16.0;
    return costs;
}

// One smoothness term together with the global weight it is used at; the name goes into trace
// messages, so that a failure inside nested loops tells its case.
struct Kind {
    Smoothness smoothness;
    double weight;
    const char* name;
};

// Gives the smoothness terms in a fixed order that tests index directly: 0 Potts, 1 truncated
// linear, 2 truncated quadratic, 3 table. The label count sizes the table, so it has to match the
// problem whenever entry 3 is used.
std::vector<Kind> kinds(std::size_t labels) {
    std::vector<double> table(labels * labels);
    // An entry depends on a + b, which makes the table symmetric, as the problem demands. For
    // three labels the rows are 0, 0.75, 1.0 and 0.75, 0, 1.25 and 1.0, 1.25, 0: unlike Potts, the
    // cost differs from pair to pair.
    for (std::size_t a = 0; a < labels; ++a) {
        for (std::size_t b = 0; b < labels; ++b)
            table[a * labels + b] = (a == b) ? 0.0 : 0.5 + 0.25 * (a + b);
    }
    return {{Smoothness::potts(), 1.5, "potts"},
            {Smoothness::truncatedLinear(2.0), 0.75, "truncated linear"},
            {Smoothness::truncatedQuadratic(3.0), 0.5, "truncated quadratic"},
            {Smoothness::table(table), 1.0, "table"}};
}

// Builds a repeatable random problem. The costs come from seed and the two sets of edge weights
// from seed + 1 and seed + 2, so turning edge weights on leaves the costs as they were. Both w and
// h must be at least 1, or the edge counts below wrap around.
Problem makeProblem(std::size_t w, std::size_t h, std::size_t labels, unsigned seed,
                    const Kind& kind, bool edgeWeights = false) {
    const std::vector<double> costs = randomCosts(w * h * labels, seed);
    // This constructor copies the costs, which matters here: the local vector is gone once the
    // problem is returned.
    Problem problem(w, h, labels, costs.data(), Layout::LabelFastest);
    problem.setSmoothness(kind.smoothness, kind.weight);
    if (edgeWeights) {
        // A row of w pixels has w - 1 horizontal edges and a column of h pixels has h - 1 vertical
        // ones. A 3 x 3 grid gets 6 of each; a 1 x 6 chain gets an empty horizontal vector and 5
        // vertical weights.
        std::vector<double> horizontal = randomCosts((w - 1) * h, seed + 1);
        std::vector<double> vertical = randomCosts(w * (h - 1), seed + 2);
        problem.setEdgeWeights(horizontal, vertical);
    }
    return problem;
}

// Copies the costs out in the problem's own order, label fastest, so that a test can keep them,
// act on the problem and compare whole vectors afterwards.
std::vector<double> valuesOf(const Problem& problem) {
    const kovarn::grid::Costs costs = problem.unary();
    return std::vector<double>(costs.begin(), costs.end());
}

// The same energy as a graphical model: variable x + w * y per pixel, one unary factor per
// pixel and one pairwise factor per edge.
kovarn_test::Model modelOf(const Problem& problem) {
    const std::size_t w = problem.width(), h = problem.height(), labels = problem.labels();
    kovarn_test::Model gm = kovarn_test::makeModel(std::vector<std::size_t>(w * h, labels));
    // Pixels are numbered row by row, and the costs of pixel p start at p * labels, because the
    // label runs fastest.
    for (std::size_t p = 0; p < w * h; ++p) {
        std::vector<float> values(labels);
        for (std::size_t l = 0; l < labels; ++l) {
            values[l] = static_cast<float>(problem.unary()[p * labels + l]);
        }
        kovarn_test::addFactor(gm, {p}, values);
    }
    // Folds the global weight and the edge's own weight into the table, so the model carries the
    // whole energy in its factors and needs no notion of weights.
    auto addEdge = [&](std::size_t p, std::size_t q, double weight) {
        std::vector<float> values(labels * labels);
        for (std::size_t a = 0; a < labels; ++a) {
            for (std::size_t b = 0; b < labels; ++b) {
                // The first variable runs fastest in the factor's table: with three labels, the
                // pair a = 2, b = 1 lands at 2 + 3 * 1 = 5.
                values[a + labels * b] =
                    static_cast<float>(problem.weight() * weight *
                                       problem.pairCost(static_cast<int>(a), static_cast<int>(b)));
            }
        }
        kovarn_test::addFactor(gm, {p, q}, values);
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = x + w * y;
            // Adding just the right and the lower neighbour visits an edge once, from its smaller
            // pixel number; looking left and up as well would count it twice.
            if (x + 1 < w) {
                // A row holds w - 1 horizontal weights, so the index steps by w - 1 per row: for w
                // = 3, the edge from x = 1 in row y = 2 is 1 + 2 * 2 = 5, the last of six. Without
                // edge weights the factor is 1.
                addEdge(p, p + 1,
                        problem.hasEdgeWeights() ? problem.horizontalWeights()[x + (w - 1) * y]
                                                 : 1.0);
            }
            if (y + 1 < h) {
                // A row of vertical weights is w long, as wide as the pixels, so the number of the
                // upper pixel is the index itself.
                addEdge(p, p + w, problem.hasEdgeWeights() ? problem.verticalWeights()[p] : 1.0);
            }
        }
    }
    return gm;
}

// Enumeration costs labels to the power of pixels, so this suits tiny problems: 3 x 3 pixels with
// 3 labels are already 19683 labellings. The result is that of a model with float entries, which
// is why comparisons with it leave a margin.
double optimumOf(const Problem& problem) { return kovarn_test::optimum(modelOf(problem)); }

// Invariants of every result: the energies are those of the labellings, the best is no worse
// than the final one, and the optimum and bound lie below.
void expectConsistent(const Problem& problem, Method method, const Result& r, double optimum) {
    EXPECT_NEAR(r.energy, problem.energy(r.labels), 1e-9);
    EXPECT_NEAR(r.bestEnergy, problem.energy(r.bestLabels), 1e-9);
    // Compared without a margin: the final labelling is itself one of those seen, so the best
    // energy kept may equal it but not exceed it.
    EXPECT_LE(r.bestEnergy, r.energy);
    // No labelling can cost less than the enumerated optimum; a lower value would mean the solver
    // and the model disagree on the energy. The margin covers rounding.
    EXPECT_GE(r.bestEnergy, optimum - 1e-6);
    // Whether a bound is reported depends on the method alone, not on the problem or on how the
    // solve went.
    EXPECT_EQ(r.bound.has_value(), kovarn::grid::hasBound(method));
    if (r.bound) {
        // A lower bound has to hold for the optimum itself, which is stricter than holding for the
        // best labelling found.
        EXPECT_LE(*r.bound, optimum + 1e-6);
    }
    // Even a problem with a single pixel counts at least one step. A solve asked for zero
    // iterations therefore cannot be checked with this helper.
    EXPECT_GT(r.iterations, 0u);
    EXPECT_GE(r.seconds, 0.0);
}

// Runs 2 weight settings x 4 kinds x 3 seeds = 24 problems through the six methods. The methods
// are held to the shared invariants here, not to reaching the optimum, since several of them are
// approximate on a grid with cycles.
TEST(GridSolve, EveryMethodAndKindAgainstExhaustiveSearch) {
    for (const bool weighted : {false, true}) {
        for (const Kind& kind : kinds(3)) {
            for (unsigned seed = 1; seed <= 3; ++seed) {
                const Problem problem = makeProblem(3, 3, 3, seed, kind, weighted);
                // Found once per problem, outside the loop over methods, because the enumeration
                // does not depend on the method.
                const double optimum = optimumOf(problem);
                for (Method method : kAllMethods) {
                    SCOPED_TRACE(std::string(kind.name) + " / " + kovarn::grid::methodName(method) +
                                 " / seed " + std::to_string(seed) +
                                 (weighted ? " / edge weights" : ""));
                    expectConsistent(problem, method, solve(problem, method), optimum);
                }
            }
        }
    }
}

// Shapes without horizontal edges, without vertical edges or without any edge, and label sets that
// leave no choice, where loops over neighbours or label pairs have nothing to do.
TEST(GridSolve, DegenerateShapesAndOneLabel) {
    const struct {
        std::size_t w, h, labels;
    } shapes[] = {{1, 1, 1}, {1, 1, 3}, {1, 5, 2}, {5, 1, 3}, {2, 2, 1}};
    for (const auto& shape : shapes) {
        for (const Kind& kind : kinds(shape.labels)) {
            // Edge weights are passed just where both directions have edges, which among these
            // shapes is the 2 x 2 grid.
            const Problem problem =
                makeProblem(shape.w, shape.h, shape.labels, 9, kind, shape.w > 1 && shape.h > 1);
            const double optimum = optimumOf(problem);
            for (Method method : kAllMethods) {
                SCOPED_TRACE(std::to_string(shape.w) + " x " + std::to_string(shape.h) + " x " +
                             std::to_string(shape.labels) + " / " + kind.name + " / " +
                             kovarn::grid::methodName(method));
                const Result r = solve(problem, method);
                expectConsistent(problem, method, r, optimum);
                // With one pixel there is no edge, so the cheapest label is the answer; with one
                // label there is a single labelling. No method has an excuse to miss the optimum
                // here, so it is demanded of them all.
                if (shape.w * shape.h == 1 || shape.labels == 1) {
                    EXPECT_NEAR(r.bestEnergy, optimum, 1e-9);
                }
            }
        }
    }
}

TEST(GridSolve, ExactWhereTheMethodIsExact) {
    // Sized for three labels. The two-label problem below may still take entry 0, because Potts
    // holds no table whose size depends on the label count.
    const std::vector<Kind> all = kinds(3);
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Two labels with a non-negative Potts term: one expansion move is a minimum cut.
        const Problem binary = makeProblem(3, 3, 2, seed, all[0], true);
        EXPECT_NEAR(solve(binary, Method::EXPANSION).bestEnergy, optimumOf(binary), 1e-5);
        EXPECT_NEAR(solve(binary, Method::SWAP).bestEnergy, optimumOf(binary), 1e-5);
        // A chain is a tree: TRW-S and BP reach the optimum, and the TRW-S bound meets it.
        for (const Kind& kind : all) {
            SCOPED_TRACE(kind.name);
            // One column of six pixels: five vertical edges, no horizontal ones and 3^6 = 729
            // labellings to enumerate.
            const Problem chain = makeProblem(1, 6, 3, seed, kind, true);
            const double optimum = optimumOf(chain);
            const Result trws = solve(chain, Method::TRWS);
            EXPECT_NEAR(trws.bestEnergy, optimum, 1e-5);
            // The bound is dereferenced without a test, relying on TRW-S reporting one. Bound and
            // energy meeting at the optimum is what proves the labelling optimal.
            EXPECT_NEAR(*trws.bound, optimum, 1e-5);
            EXPECT_NEAR(solve(chain, Method::BPS).bestEnergy, optimum, 1e-5);
        }
    }
}

// Compares two routes to the same algorithms rather than a route with the optimum: 4 x 3 pixels
// with 4 labels would mean 4^12, about 16.8 million labellings.
TEST(GridSolve, SameEnergyAsTheAdapterOnTheSameModel) {
    using Adapter = kovarn::external::MRFLIB<kovarn_test::Model>;
    const struct {
        Method method;
        Adapter::InferenceType type;
    } pairs[] = {
        {Method::ICM, Adapter::ICM}, {Method::TRWS, Adapter::TRWS}, {Method::BPS, Adapter::BPS}};
    for (const Kind& kind : kinds(4)) {
        Problem problem = makeProblem(4, 3, 4, 7, kind, true);
        // Can be built before the initial labels are set, since the starting point is no part of
        // the energy.
        const kovarn_test::Model gm = modelOf(problem);
        // The adapter starts from label 0 everywhere; the grid API from the cheapest labels.
        problem.setInitialLabels(std::vector<int>(problem.pixels(), 0));
        for (const auto& pair : pairs) {
            SCOPED_TRACE(std::string(kind.name) + " / " + kovarn::grid::methodName(pair.method));
            Options options;
            // Must equal the 10 given to the adapter below. The energies compared are those of the
            // final labellings, so a different number of steps could end in different places.
            options.iterations = 10;
            const Result r = solve(problem, pair.method, options);
            Adapter::Parameter parameter(pair.type, Adapter::TABLES, 10);
            Adapter adapter(gm, parameter);
            ASSERT_EQ(adapter.infer(), kovarn::NORMAL);
            // The adapter works on a model with float tables while the grid problem keeps doubles,
            // hence the wider margin.
            EXPECT_NEAR(r.energy, adapter.value(), 1e-4);
        }
    }
}

// The bridge's reproducers as grid problems and through the adapter: a chain of three as a row
// and as a column, a table 0.009 off Potts, costs beyond the float maximum. Every method's energy
// is its labelling's, its bound no higher than the optimum by enumeration.
TEST(GridSolve, ReproducersAgainstEnumeration) {
    // The optimum is written out by hand, so this test does not lean on the enumeration helper or
    // on the float model.
    struct Case {
        const char* name;
        std::size_t width;
        std::size_t height;
        std::vector<double> unary;
        Smoothness smoothness;
        double optimum;
    };
    // Cost pairs (0, 10), (1.5, 0), (0, 0.1) for three pixels. With a Potts cost of 1, labels 0,
    // 1, 1 cost 0 + 0 + 0.1 + 1 = 1.1, while 0, 0, 0 costs 1.5 and 0, 1, 0 costs 2.
    const std::vector<double> chain = {0.0, 10.0, 1.5, 0.0, 0.0, 0.1};
    // On the 2 x 2 grid with its four edges, label 1 everywhere costs 4 * 0.005 + 4 * 999.991 =
    // 3999.984 and label 0 everywhere costs 4000. Taking the table for plain Potts would lose the
    // 0.009 per edge that decides between them.
    const std::vector<double> square = {0.0, 0.005, 0.0, 0.005, 0.0, 0.005, 0.0, 0.005};
    // Each entry fits a float, whose maximum is about 3.4e38, but the best labelling, label 1
    // everywhere, sums to 4e38 and does not.
    const std::vector<double> big = {3e38, 1e38, 3e38, 1e38, 3e38, 1e38, 3e38, 1e38};
    const Case cases[] = {
        {"chain row", 3, 1, chain, Smoothness::potts(), 1.1},
        {"chain column", 1, 3, chain, Smoothness::potts(), 1.1},
        {"near potts", 2, 2, square, Smoothness::table({1000.0, 1001.0, 1001.0, 999.991}),
         3999.984},
        {"float max", 2, 2, big, Smoothness::potts(), 4e38},
    };
    for (const Case& c : cases) {
        Problem problem(c.width, c.height, 2, c.unary.data(), Layout::LabelFastest);
        problem.setSmoothness(c.smoothness, 1.0);
        for (const Method method : kAllMethods) {
            SCOPED_TRACE(std::string(c.name) + " / " + kovarn::grid::methodName(method));
            // Relative to the optimum, because the cases span from 1.1 to 4e38. At 4e38
            // neighbouring doubles lie far more than 1 apart, so a fixed small margin would be no
            // margin at all.
            const double slack = 1e-12 * c.optimum;
            // The condition picks out the "float max" case. Max-product refuses it with an
            // exception, so there is no result to check and the loop moves on.
            if (method == Method::MAXPRODBP && c.optimum > 1e38) {
                EXPECT_THROW(solve(problem, method), InvalidArgument);
                continue;
            }
            const Result r = solve(problem, method);
            // Compared exactly: the reported energy must be the very number that evaluating the
            // labelling gives, even where a margin would hide a difference.
            EXPECT_EQ(r.bestEnergy, problem.energy(r.bestLabels));
            EXPECT_GE(r.bestEnergy, c.optimum - slack);
            if (r.bound) {
                EXPECT_LE(*r.bound, c.optimum + slack);
            }
            // TRW-S must reach the optimum in all four cases, including the two 2 x 2 grids, which
            // contain a cycle. The other methods must merely not claim an energy below it.
            if (method == Method::TRWS) {
                EXPECT_NEAR(r.bestEnergy, c.optimum, slack);
                EXPECT_TRUE(r.converged);
            }
        }
        // The adapter on the same model (in double): TRW-S reaches the optimum there too.
        kovarn_test::DoubleModel gm =
            kovarn_test::makeDoubleModel(std::vector<std::size_t>(c.width * c.height, 2));
        for (std::size_t p = 0; p < c.width * c.height; ++p) {
            kovarn_test::addFactor(gm, {p}, {c.unary[2 * p], c.unary[2 * p + 1]});
        }
        for (std::size_t p = 0; p < c.width * c.height; ++p) {
            // Pixel p has a right neighbour unless it ends its row: for width 3, p = 2 gives 3 % 3
            // = 0. With width 1 the remainder is 0 for all pixels, which leaves the downward
            // edges.
            const bool right = (p + 1) % c.width != 0;
            const bool down = p + c.width < c.width * c.height;
            // A neighbour outside the grid is replaced by p itself, and the loop skips that entry;
            // otherwise it would add a factor joining a pixel to itself.
            for (const std::size_t q : {right ? p + 1 : p, down ? p + c.width : p}) {
                if (q == p) {
                    continue;
                }
                // The table lists the first label fastest, as in the float model. The global
                // weight is 1 here, so the pair costs go in unscaled.
                kovarn_test::addFactor(gm, {p, q},
                                       {problem.pairCost(0, 0), problem.pairCost(1, 0),
                                        problem.pairCost(0, 1), problem.pairCost(1, 1)});
            }
        }
        using Adapter = kovarn::external::MRFLIB<kovarn_test::DoubleModel>;
        Adapter adapter(gm, Adapter::Parameter(Adapter::TRWS, Adapter::TABLES, 10));
        ASSERT_EQ(adapter.infer(), kovarn::NORMAL);
        std::vector<std::size_t> x;
        adapter.arg(x);
        EXPECT_NEAR(gm.evaluate(x), c.optimum, 1e-12 * c.optimum) << c.name;
        // Scaling the optimum upwards gives slack in the right direction because the four optima
        // are positive.
        EXPECT_LE(adapter.bound(), c.optimum * (1.0 + 1e-12)) << c.name;
    }
}

// Stores the same costs in three arrangements and expects the problem to present them identically,
// in label-fastest order.
TEST(GridSolve, LayoutsAndStridesReadTheSameCosts) {
    const std::size_t w = 3, h = 2, labels = 4;
    const std::vector<double> hwl = randomCosts(w * h * labels, 5);
    std::vector<double> lhw(hwl.size());
    for (std::size_t p = 0; p < w * h; ++p) {
        // One plane of w * h pixels per label. For the 3 x 2 grid, label 2 of pixel 4 moves from 4
        // * 4 + 2 = 18 to 2 * 6 + 4 = 16.
        for (std::size_t l = 0; l < labels; ++l) lhw[l * w * h + p] = hwl[p * labels + l];
    }
    const Problem a(w, h, labels, hwl.data(), Layout::LabelFastest);
    const Problem b(w, h, labels, lhw.data(), Layout::PixelFastest);
    // (W, H, L) with the width fastest, read backwards from its last element.
    std::vector<double> whl(hwl.size());
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            for (std::size_t l = 0; l < labels; ++l) {
                // Mirrors the position: the first cost (x = 0, y = 0, label 0) goes to index 23 of
                // 24, and the last one (x = 2, y = 1, label 3), at 2 + 3 * (1 + 2 * 3) = 23, goes
                // to index 0.
                whl[whl.size() - 1 - (x + w * (y + h * l))] = hwl[(x + w * y) * labels + l];
            }
        }
    }
    // Signed copies are needed because the strides are negated; negating a std::size_t would wrap
    // to a huge positive number.
    const std::ptrdiff_t sw = static_cast<std::ptrdiff_t>(w), sh = static_cast<std::ptrdiff_t>(h);
    // The pointer names the element for x = 0, y = 0, label 0, which here is the last in memory,
    // and the strides -1, -3, -6 walk back from it to the first.
    const Problem c(w, h, labels, whl.data() + whl.size() - 1,
                    kovarn::grid::Strides{-1, -sw, -sw * sh});
    EXPECT_EQ(valuesOf(a), hwl);
    EXPECT_EQ(valuesOf(b), hwl);
    EXPECT_EQ(valuesOf(c), hwl);
    EXPECT_FALSE(a.borrowsCosts());
}

// Runs f, which must throw E whose text contains every one of parts.
template<class E, class F>
void expectThrow(F&& f, const std::vector<std::string>& parts) {
    // An exception of another type passes through this helper to the calling test, so a wrong type
    // is not mistaken for the expected refusal.
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        // Checks the parts one by one and prints the whole message with each part not found, so
        // one run shows everything a changed message lacks.
        for (const std::string& part : parts) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
                << "\"" << e.what() << "\" lacks \"" << part << "\"";
        }
    }
}

// A borrowing problem reads the caller's array itself when it is laid out as the engine reads
// it (strides along a single element do not matter), and copies any other layout; either way
// the values, their checks and the solves are those of the copying constructors.
TEST(GridSolve, BorrowsCostsInTheEngineLayoutAndCopiesOthers) {
    struct Case {
        std::size_t w, h, labels;
        bool pixelFastest;           // the array holds one plane per label
        kovarn::grid::Strides extra; // added to the strides of the array's layout
        bool borrows;
        const char* name;
    };
    const Case cases[] = {
        {3, 2, 4, false, {0, 0, 0}, true, "label fastest"},
        {3, 2, 4, true, {0, 0, 0}, false, "pixel fastest"},
        {1, 3, 4, false, {7, 0, 0}, true, "one column, any column stride"},
        {3, 1, 4, false, {0, 5, 0}, true, "one row, any row stride"},
        {3, 2, 1, false, {0, 0, 9}, true, "one label, any label stride"},
        {3, 2, 4, false, {0, 3, 0}, false, "padded rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> hwl = randomCosts(c.w * c.h * c.labels, 11);
        // The array as the case lays it out, large enough for its strides.
        const Layout layout = c.pixelFastest ? Layout::PixelFastest : Layout::LabelFastest;
        const auto w = static_cast<std::ptrdiff_t>(c.w);
        const auto l = static_cast<std::ptrdiff_t>(c.labels);
        // Strides count elements, not bytes: how far to move for the next x, the next y and the
        // next label.
        kovarn::grid::Strides s = c.pixelFastest
            ? kovarn::grid::Strides{1, w, w * static_cast<std::ptrdiff_t>(c.h)}
            : kovarn::grid::Strides{l, l * w, 1};
        s.x += c.extra.x;
        s.y += c.extra.y;
        s.label += c.extra.label;
        // The length is the offset of the last cost plus one. For "padded rows" the strides are 4,
        // 15 and 1, giving 8 + 15 + 3 + 1 = 27 elements for 24 costs. The three left over stay
        // NaN, so reading a gap would be refused as a cost or show up in the comparison.
        std::vector<double> array(
            static_cast<std::size_t>(
                (s.x * (w - 1) + s.y * (static_cast<std::ptrdiff_t>(c.h) - 1) + s.label * (l - 1)) +
                1),
            std::nan(""));
        for (std::size_t y = 0; y < c.h; ++y) {
            for (std::size_t x = 0; x < c.w; ++x) {
                for (std::size_t k = 0; k < c.labels; ++k) {
                    array[static_cast<std::size_t>(s.x * static_cast<std::ptrdiff_t>(x) +
                                                   s.y * static_cast<std::ptrdiff_t>(y) +
                                                   s.label * static_cast<std::ptrdiff_t>(k))] =
                        hwl[(x + c.w * y) * c.labels + k];
                }
            }
        }
        const Problem copied(c.w, c.h, c.labels, array.data(), s);
        // A borrowing problem keeps a pointer into array, so array has to outlive it and its
        // copies; here they share one loop body.
        Problem borrowed = Problem::borrowing(c.w, c.h, c.labels, array.data(), s);
        EXPECT_EQ(borrowed.borrowsCosts(), c.borrows);
        // Comparing addresses shows that the costs really are read in place, independently of what
        // borrowsCosts() reports.
        EXPECT_EQ(borrowed.unary().data() == array.data(), c.borrows);
        EXPECT_EQ(valuesOf(borrowed), hwl);
        EXPECT_EQ(borrowed.unaryMagnitude(), copied.unaryMagnitude());
        // A named layout implies tightly packed strides, so it describes this array just where
        // nothing was added to them.
        if (c.extra.x == 0 && c.extra.y == 0 && c.extra.label == 0) {
            EXPECT_EQ(Problem::borrowing(c.w, c.h, c.labels, array.data(), layout).borrowsCosts(),
                      c.borrows);
        }
        // A copy of a borrowing problem borrows the same array; of a copying one, copies.
        Problem other = borrowed;
        EXPECT_EQ(other.unary().data() == array.data(), c.borrows);
        EXPECT_EQ(valuesOf(other), hwl);
        // Equality is exact, as both problems hold the same numbers and reading them in place must
        // not change a single step.
        for (Method method : {Method::TRWS, Method::BPS}) {
            Options options;
            options.iterations = 3;
            const kovarn::grid::Result a = solve(copied, method, options);
            const kovarn::grid::Result b = solve(other, method, options);
            EXPECT_EQ(a.labels, b.labels);
            EXPECT_EQ(a.energy, b.energy);
            EXPECT_EQ(a.bound, b.bound);
        }
    }

    // Taken over: the vector's own buffer, its size checked.
    std::vector<double> costs = randomCosts(3 * 2 * 4, 12);
    // Copied before the move below, since costs must not be relied on for its contents afterwards.
    const std::vector<double> expected = costs;
    // Remembered before the move: finding the same address inside the problem shows that the
    // buffer changed hands without a copy.
    const double* buffer = costs.data();
    const Problem owner(3, 2, 4, std::move(costs));
    EXPECT_EQ(owner.unary().data(), buffer);
    EXPECT_FALSE(owner.borrowsCosts());
    EXPECT_EQ(valuesOf(owner), expected);
    expectThrow<InvalidArgument>([] { Problem(3, 2, 4, std::vector<double>(23, 0.0)); },
                                 {"unary", "24", "23"});

    // The checks of the copying constructors.
    std::vector<double> bad(3 * 2 * 4, 0.0);
    // Index (1 + 3 * 1) * 4 + 2 = 18 is x = 1, y = 1, label 2, the place the message has to name.
    bad[(1 + 3 * 1) * 4 + 2] = std::nan("");
    expectThrow<InvalidArgument>(
        [&] { Problem::borrowing(3, 2, 4, bad.data(), Layout::LabelFastest); },
        {"unary", "y=1", "x=1", "label=2", "nan"});
    expectThrow<InvalidArgument>([&] { Problem(3, 2, 4, bad); }, {"unary", "y=1", "x=1", "nan"});
    expectThrow<InvalidArgument>([] { Problem::borrowing(3, 2, 4, nullptr, Layout::LabelFastest); },
                                 {"unary", "no data"});
    // The data pointer is good here and the width is zero, so the refusal has to come from the
    // shape.
    expectThrow<InvalidArgument>(
        [&] { Problem::borrowing(0, 2, 4, bad.data(), Layout::LabelFastest); }, {"no pixels"});
}

// Runs a table of bad calls, each on a fresh problem, and checks both that the message names the
// culprit and that the problem looks as it did before the call.
TEST(GridSolve, RefusesInvalidInputNamingItAndLeavesTheProblemUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Kind potts = kinds(3)[0];
    // Builds a 2 x 2 problem with three labels in which one cost is replaced. The index (1 + 2 *
    // 1) * 3 + 2 = 11 is the last of the twelve, so the check has to scan to the end.
    auto withCost = [](double value) {
        std::vector<double> costs = randomCosts(2 * 2 * 3, 1);
        costs[(1 + 2 * 1) * 3 + 2] = value; // (y=1, x=1, label=2)
        return Problem(2, 2, 3, costs.data(), Layout::LabelFastest);
    };
    std::vector<double> asymmetric(9, 1.0);
    // Index 1 is entry (0, 1), now 2, while its mirror (1, 0) at index 3 stays 1.
    asymmetric[1] = 2.0;
    std::vector<double> tableWithNan(9, 1.0);
    // Index 4 = 1 * 3 + 1 is the diagonal entry (1, 1), so symmetry holds and the NaN itself has
    // to be what is reported.
    tableWithNan[4] = nan;
    // An action receives the fresh problem and must throw. Those that ignore it build a problem of
    // their own or call a free function; those whose error appears only in solve change a copy.
    const struct Case {
        std::function<void(Problem&)> act;
        std::vector<std::string> parts;
        const char* name;
    } cases[] = {
        {[&](Problem&) { withCost(nan); }, {"unary", "(y=1, x=1, label=2)", "nan"}, "NaN cost"},
        {[&](Problem&) { withCost(inf); }, {"unary", "(y=1, x=1, label=2)", "inf"}, "+inf cost"},
        {[&](Problem&) { withCost(-inf); }, {"unary", "-inf"}, "-inf cost"},
        {[](Problem&) { Problem(0, 2, 3, nullptr, Layout::LabelFastest); },
         {"unary", "no pixels"},
         "empty grid"},
        {[](Problem&) {
             double c = 0;
             Problem(1, 1, 0, &c, Layout::LabelFastest);
         },
         {"unary", "at least 1 label"},
         "no labels"},
        {[](Problem&) {
             double c = 0;
             // 2^32 pixels are claimed while the pointer leads to a single double, so the size has
             // to be refused before any cost is read.
             Problem(65536, 65536, 1, &c, Layout::LabelFastest);
         },
         {"unary", "pixels"},
         "too many pixels"},
        {[](Problem&) {
             double c = 0;
             // The pixel count, the largest std::size_t times 2, wraps around, so a plain
             // comparison of the product with a limit would not be enough.
             Problem(std::numeric_limits<std::size_t>::max(), 2, 1, &c, Layout::PixelFastest);
         },
         {"unary"},
         "overflowing size"},
        {[&](Problem& p) { p.setSmoothness(Smoothness::potts(), nan); },
         {"weight", "nan"},
         "NaN weight"},
        {[&](Problem& p) { p.setSmoothness(Smoothness::potts(), inf); },
         {"weight", "inf"},
         "infinite weight"},
        {[&](Problem& p) { p.setSmoothness(Smoothness::truncatedLinear(nan)); },
         {"pairwise", "truncation"},
         "NaN truncation"},
        {[&](Problem& p) { p.setSmoothness(Smoothness::truncatedQuadratic(-1.0)); },
         {"pairwise", "truncation"},
         "negative truncation"},
        {[&](Problem& p) {
             p.setSmoothness(Smoothness::table({0, 1, 1, 0}));
         },
         {"pairwise", "4 entries"},
         "table size"},
        {[&](Problem& p) { p.setSmoothness(Smoothness::table(asymmetric)); },
         {"pairwise", "not symmetric", "(0, 1)"},
         "asymmetric table"},
        {[&](Problem& p) { p.setSmoothness(Smoothness::table(tableWithNan)); },
         {"pairwise", "(1, 1)", "nan"},
         "NaN table entry"},
        {[&](Problem& p) {
             // A 2 x 2 grid has two edges in each direction; the horizontal weights are right and
             // one vertical weight is lacking.
             p.setEdgeWeights({1, 1}, {1});
         },
         {"edge_weights", "expected 2 horizontal and 2 vertical"},
         "weight shape"},
        {[&](Problem& p) {
             // With one horizontal edge per row, the second weight belongs to row y = 1 at x = 0.
             p.setEdgeWeights({1, -0.5}, {1, 1});
         },
         {"edge_weights", "horizontal", "(y=1, x=0)", ">= 0"},
         "negative edge weight"},
        {[&](Problem& p) {
             p.setEdgeWeights({1, 1}, {nan, 1});
         },
         {"edge_weights", "vertical", "nan"},
         "NaN edge weight"},
        {[&](Problem& p) {
             p.setInitialLabels({0, 1, 2});
         },
         {"init", "expected 4"},
         "init size"},
        {[&](Problem& p) {
             // Three labels are numbered 0 to 2, so 3 is the first beyond the end. Position 2 is x
             // = 0 + y = 1 times the width 2.
             p.setInitialLabels({0, 1, 3, 0});
         },
         {"init", "label 3", "(y=1, x=0)"},
         "init label too large"},
        {[&](Problem& p) {
             p.setInitialLabels({0, -1, 0, 0});
         },
         {"init", "label -1"},
         "negative init label"},
        {[&](Problem& p) {
             p.energy({0, 0, 0});
         },
         {"labels"},
         "energy of a short labelling"},
        {[&](Problem& p) {
             // The setter accepts a negative weight, because some methods can use one, and the
             // solve refuses it. Working on a copy keeps p's weight intact for the checks after
             // the call.
             Problem q = p;
             q.setSmoothness(Smoothness::truncatedLinear(2.0), -1.0);
             solve(q, Method::TRWS);
         },
         {"weight", "trws", "non-negative"},
         "negative truncated weight for TRW-S"},
        {[&](Problem& p) {
             Problem q = p;
             q.setSmoothness(Smoothness::truncatedQuadratic(2.0), -1.0);
             solve(q, Method::MAXPRODBP);
         },
         {"weight", "maxprodbp"},
         "negative truncated weight for BP"},
        {[&](Problem& p) {
             Options o;
             o.tolerance = -1.0;
             solve(p, Method::TRWS, o);
         },
         {"tol"},
         "negative tolerance"},
        {[&](Problem& p) {
             Options o;
             o.iterations = std::size_t(1) << 40;
             solve(p, Method::ICM, o);
         },
         {"max_iter"},
         "too many iterations"},
        {[&](Problem& p) {
             Problem q = p;
             // The weight is finite, so the setter takes it, but four edges at 1e308 add up beyond
             // the largest double, about 1.8e308. That is seen when the solve considers the sum.
             q.setSmoothness(Smoothness::potts(), 1e308);
             solve(q, Method::ICM);
         },
         {"unary", "sum", "inf"},
         "costs summing to infinity"},
        {[](Problem&) { kovarn::grid::methodFromName("graphcut"); },
         {"method", "graphcut", "trws"},
         "unknown method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so one action cannot influence the next.
        Problem problem = makeProblem(2, 2, 3, 1, potts);
        const std::vector<double> unary = valuesOf(problem);
        expectThrow<InvalidArgument>([&] { c.act(problem); }, c.parts);
        // A setter that stored its argument before checking it would show up in these comparisons,
        // although it threw the right exception.
        EXPECT_EQ(valuesOf(problem), unary);
        EXPECT_EQ(problem.weight(), potts.weight);
        EXPECT_EQ(problem.smoothness().kind(), Smoothness::Kind::Potts);
        EXPECT_FALSE(problem.hasEdgeWeights());
        EXPECT_FALSE(problem.initialLabels().has_value());
    }
}

TEST(GridSolve, CheckRefusesWhatSolveRefusesButLeavesMemoryToTheSolve) {
    Problem problem = makeProblem(3, 3, 3, 2, kinds(3)[1]);
    Options tight;
    // Zero is a real limit of no bytes, not a way of asking for no limit.
    tight.memoryLimit = 0;
    EXPECT_NO_THROW(kovarn::grid::check(problem, Method::TRWS, tight));
    EXPECT_THROW(solve(problem, Method::TRWS, tight), MemoryError);
    // The setter accepts the negative weight; whether it is usable depends on the method, which is
    // why check() refuses it for TRW-S and takes it for ICM on the same problem.
    problem.setSmoothness(Smoothness::truncatedLinear(2.0), -1.0);
    expectThrow<InvalidArgument>([&] { kovarn::grid::check(problem, Method::TRWS); }, {"weight"});
    EXPECT_NO_THROW(kovarn::grid::check(problem, Method::ICM));
}

TEST(GridSolve, NegativeWeightsWhereTheOptimiserTakesThem) {
    // ICM and the moves read tables; message passing takes a negative Potts weight as a table.
    Problem problem = makeProblem(3, 3, 3, 2, kinds(3)[1]);
    problem.setSmoothness(Smoothness::truncatedLinear(2.0), -0.5);
    // Taken after the weight is changed, since the model has the weight built into its tables. The
    // Potts part below computes its optimum again for the same reason.
    const double optimum = optimumOf(problem);
    for (Method method : {Method::ICM, Method::EXPANSION, Method::SWAP}) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        expectConsistent(problem, method, solve(problem, method), optimum);
    }
    problem.setSmoothness(Smoothness::potts(), -0.5);
    const double pottsOptimum = optimumOf(problem);
    // With Potts the six methods all take the negative weight, in contrast to the truncated kind
    // above, which is tried with three.
    for (Method method : kAllMethods) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        expectConsistent(problem, method, solve(problem, method), pottsOptimum);
    }
}

TEST(GridSolve, RefusesASolveThatNeedsMoreMemoryThanAllowed) {
    const Problem problem = makeProblem(8, 8, 4, 3, kinds(4)[1]);
    for (Method method : kAllMethods) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        const std::size_t need = kovarn::grid::estimateMemory(8, 8, 4, method);
        // A crude floor: whatever else a method allocates, the estimate must exceed one int per
        // pixel and label.
        EXPECT_GT(need, 8u * 8u * 4u * sizeof(int));
        Options options;
        // One byte below the estimate has to be refused and the estimate itself accepted, which
        // pins the limit as inclusive.
        options.memoryLimit = need - 1;
        // The refusal must come before any step is made; if the solve did start, this callback
        // would record a failure and stop it.
        options.progress = [](const kovarn::grid::Progress&) -> bool {
            ADD_FAILURE() << "solve started";
            return false;
        };
        expectThrow<MemoryError>([&] { solve(problem, method, options); },
                                 {kovarn::grid::methodName(method), std::to_string(need)});
        options.memoryLimit = need;
        // The callback from the refused run would fail the test as soon as a step was made, so it
        // is removed before the run that is meant to succeed.
        options.progress = nullptr;
        EXPECT_NO_THROW(solve(problem, method, options));
    }
    expectThrow<InvalidArgument>(
        [] {
            // 2^32 times 2^32 is 2^64, one more than a 64-bit size can hold, so the estimate has
            // to throw instead of returning a small wrapped number.
            kovarn::grid::estimateMemory(std::size_t(1) << 32, std::size_t(1) << 32, 2,
                                         Method::ICM);
        },
        {"overflows"});
    EXPECT_GT(kovarn::grid::availableMemory(), 0u);
}

// Without a limit of its own a solve is held to what the process may still allocate: here an
// address-space limit a little above what the process maps already.
TEST(GridSolveDeathTest, DefaultLimitIsTheMemoryAvailableToTheProcess) {
    const std::size_t side = 256, labels = 32;
    const std::vector<double> costs(side * side * labels, 1.0);
    const Problem problem(side, side, labels, costs.data(), Layout::LabelFastest);
    const std::size_t need = kovarn::grid::estimateMemory(side, side, labels, Method::TRWS);
    // The statement runs in a child process, so the lowered address-space limit cannot disturb the
    // other tests. It allows a quarter of the estimate on top of what is mapped, the first field
    // of statm times the page size. Exit status 0 means that MemoryError came and the available
    // memory was below the need, 2 that it was not below, and 1 that the solve went through.
    EXPECT_EXIT(
        {
            std::ifstream statm("/proc/self/statm");
            std::size_t pages = 0;
            statm >> pages;
            const std::size_t mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = mapped + need / 4;
            setrlimit(RLIMIT_AS, &limit);
            int status = 1;
            try {
                solve(problem, Method::TRWS);
            } catch (const MemoryError&) {
                status = kovarn::grid::availableMemory() < need ? 0 : 2;
            }
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GridSolve, ProgressSeesEveryStepAndCanStop) {
    const Problem problem = makeProblem(4, 4, 3, 4, kinds(3)[1]);
    for (Method method : kAllMethods) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        std::vector<std::size_t> steps;
        Options options;
        options.iterations = 5;
        // Returning true lets the solve go on. Steps are numbered from 1, so this goes on after
        // step 1 and asks for a stop after step 2, well before the five allowed.
        options.progress = [&](const kovarn::grid::Progress& p) {
            steps.push_back(p.step);
            EXPECT_EQ(p.bound.has_value(), kovarn::grid::hasBound(method));
            return p.step < 2;
        };
        const Result r = solve(problem, method, options);
        // Some methods may converge in the first step and so not reach the request to stop; both
        // endings are accepted, each with its own exact list of steps.
        if (r.stopped) {
            EXPECT_EQ(steps, (std::vector<std::size_t>{1, 2}));
            EXPECT_EQ(r.iterations, 2u);
        } else {
            // Only a method that converged at its first step stops on its own before.
            EXPECT_TRUE(r.converged);
            EXPECT_EQ(steps, (std::vector<std::size_t>{1}));
        }
        options.progress = [](const kovarn::grid::Progress&) -> bool {
            // An exception from the callback must reach the caller of solve as it is, not be
            // swallowed or turned into a stop.
            throw std::runtime_error("from the callback");
        };
        EXPECT_THROW(solve(problem, method, options), std::runtime_error);
    }
}

// A callback runs while its solve is still under way, so a second max-product solve started there
// could not simply wait for the first to finish. It must be refused at once, while another method
// may run inside.
TEST(GridSolve, MaxProductInsideAMaxProductCallbackIsRefused) {
    const Problem problem = makeProblem(3, 3, 3, 4, kinds(3)[0]);
    Options options;
    options.iterations = 2;
    std::size_t inner = 0;
    options.progress = [&](const kovarn::grid::Progress&) {
        expectThrow<InvalidArgument>([&] { solve(problem, Method::MAXPRODBP); }, {"maxprodbp"});
        // Counts the inner TRW-S solves that made progress; one callback per outer step makes two
        // in the end.
        inner += solve(problem, Method::TRWS).iterations > 0 ? 1 : 0;
        return true;
    };
    EXPECT_EQ(solve(problem, Method::MAXPRODBP, options).iterations, 2u);
    EXPECT_EQ(inner, 2u);
    // The lock and the flag are given back: a later solve runs.
    EXPECT_EQ(solve(problem, Method::MAXPRODBP).iterations, 100u);
}

TEST(GridSolve, StoppingRules) {
    const Problem problem = makeProblem(5, 4, 4, 6, kinds(4)[2]);
    Options options;
    options.iterations = 50;
    // Message passing without a tolerance runs every step; TRW-S stops at a loose gap.
    EXPECT_EQ(solve(problem, Method::BPS, options).iterations, 50u);
    EXPECT_FALSE(solve(problem, Method::MAXPRODBP, options).converged);
    // Two identical solves must stop at the same step, so the stopping decision does not depend on
    // leftovers of the first.
    EXPECT_EQ(solve(problem, Method::TRWS, options).iterations,
              solve(problem, Method::TRWS, options).iterations);
    // A tolerance this wide is met by the gap after the first step already, so the test sees TRW-S
    // stop through the tolerance and not through the step limit.
    options.tolerance = 10.0;
    const Result loose = solve(problem, Method::TRWS, options);
    EXPECT_TRUE(loose.converged);
    EXPECT_EQ(loose.iterations, 1u);
    // The local methods stop once a step changes nothing.
    options.tolerance = 0.0;
    for (Method method : {Method::ICM, Method::EXPANSION, Method::SWAP}) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        const Result r = solve(problem, method, options);
        EXPECT_TRUE(r.converged);
        EXPECT_LT(r.iterations, 50u);
        // These methods do not move to a worse labelling, so the last one is also the best one
        // seen.
        EXPECT_EQ(r.labels, r.bestLabels);
    }
}

TEST(GridSolve, StartsFromTheInitialLabelling) {
    Problem problem = makeProblem(3, 3, 3, 8, kinds(3)[3]);
    const kovarn_test::Model gm = modelOf(problem);
    // Enumerates directly instead of through the shared helper, because the optimal labelling is
    // needed here and not just its energy.
    kovarn::Bruteforce<kovarn_test::Model, kovarn::Minimizer> bf(gm);
    bf.infer();
    std::vector<std::size_t> best;
    bf.arg(best);
    // The model numbers its variables like the pixels, so its labelling fits as it stands apart
    // from the integer type.
    problem.setInitialLabels(std::vector<int>(best.begin(), best.end()));
    for (Method method : kAllMethods) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        // The optimum is the start, so the best labelling seen is optimal for every method, and
        // a local method never leaves it.
        const Result r = solve(problem, method);
        EXPECT_NEAR(r.bestEnergy, gm.evaluate(best), 1e-5);
        // Message passing works out labels from its messages and may leave the optimum in its
        // final labelling, so just the local methods must return the start unchanged.
        if (method == Method::ICM || method == Method::EXPANSION || method == Method::SWAP) {
            EXPECT_EQ(r.labels, *problem.initialLabels());
        }
    }
}

TEST(GridSolve, StartsFromEachPixelsCheapestLabelByDefault) {
    // Costs with ties, a minimum at the last label and one far from label 0; the start is the
    // labelling of the first best, so with no step made it is the result of every method.
    const std::vector<double> costs = {3, 1, 1, 4, 4, 4, 4, 4, 9, 8, 7, 0.5,
                                       2, 0, 5, 5, 6, 6, 6, 6, 1, 2, 0, 3};
    // The first minimum wins a tie: pixel 0 with 3, 1, 1, 4 gives label 1, and the constant pixels
    // 1 and 4 give label 0. Pixel 2 has its minimum 0.5 at label 3.
    const std::vector<int> cheapest = {1, 0, 3, 1, 0, 2};
    Problem problem(3, 2, 4, costs.data(), Layout::LabelFastest);
    problem.setSmoothness(Smoothness::potts(), 0.25);
    EXPECT_EQ(problem.cheapestLabels(), cheapest);
    Options none;
    // Zero iterations is a valid request that returns the starting labelling, which makes the
    // start visible from outside.
    none.iterations = 0;
    for (Method method : kAllMethods) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        const Result r = solve(problem, method, none);
        EXPECT_EQ(r.bestLabels, cheapest);
        EXPECT_EQ(r.labels, cheapest);
        EXPECT_DOUBLE_EQ(r.bestEnergy, problem.energy(cheapest));
        // The best labelling seen never costs more than the start.
        EXPECT_LE(solve(problem, method).bestEnergy, problem.energy(cheapest));
    }
    // A labelling given explicitly takes precedence over the cheapest labels, and clearing it
    // brings the default back.
    problem.setInitialLabels({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(solve(problem, Method::ICM, none).labels, std::vector<int>(6, 0));
    problem.clearInitialLabels();
    EXPECT_EQ(solve(problem, Method::ICM, none).labels, cheapest);
}

TEST(GridSolve, TimeLimitEndsTheSolveAfterAStep) {
    const Problem problem = makeProblem(40, 30, 8, 5, kinds(8)[1]);
    Options options;
    options.iterations = 1000000;
    // A limit of zero has passed at once, yet one step is still made, because for message passing
    // the clock is consulted after a step.
    options.timeLimit = 0.0;
    for (Method method : {Method::TRWS, Method::BPS, Method::MAXPRODBP}) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        const Result r = solve(problem, method, options);
        EXPECT_TRUE(r.timeLimitReached);
        EXPECT_EQ(r.iterations, 1u);
        EXPECT_FALSE(r.stopped);
    }
    options.timeLimit = 0.2;
    const Result r = solve(problem, Method::BPS, options);
    EXPECT_TRUE(r.timeLimitReached);
    EXPECT_GE(r.seconds, 0.2);
    // A generous ceiling: the limit may be overrun by the step in progress, and a slow machine
    // should not fail the test.
    EXPECT_LT(r.seconds, 5.0);
    options.timeLimit = -1.0;
    expectThrow<InvalidArgument>([&] { solve(problem, Method::BPS, options); }, {"time_limit"});
}

// The steps of the moves and of ICM are cut: an interrupt that fires at once leaves the start
// with no claim of convergence, one that throws ends the solve, and a swap sweep over the 4.5
// million label pairs of 3000 labels ends at the time limit with a consistent labelling.
TEST(GridSolve, InterruptAndTimeLimitCutTheStepsOfTheMovesAndIcm) {
    const Problem problem = makeProblem(6, 5, 6, 3, kinds(6)[0]);
    std::vector<int> start(problem.pixels());
    for (std::size_t p = 0; p < start.size(); ++p) {
        const double* u = problem.unary().data() + p * problem.labels();
        // std::min_element returns the first of equal minima, the same choice as the default
        // start, so ties cannot make the two labellings differ.
        start[p] = static_cast<int>(std::min_element(u, u + problem.labels()) - u);
    }
    for (const Method method : {Method::ICM, Method::EXPANSION, Method::SWAP}) {
        SCOPED_TRACE(kovarn::grid::methodName(method));
        Options options;
        options.interrupt = [] { return true; };
        const Result r = solve(problem, method, options);
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.converged);
        EXPECT_FALSE(r.timeLimitReached);
        // The step that was cut still counts, so the result says 1 although no label was changed.
        EXPECT_EQ(r.iterations, 1u);
        EXPECT_EQ(r.bestLabels, start);
        EXPECT_EQ(r.bestEnergy, problem.energy(start));
        options.interrupt = []() -> bool { throw std::runtime_error("interrupted"); };
        EXPECT_THROW(solve(problem, method, options), std::runtime_error);
    }
    const std::size_t labels = 3000;
    const std::vector<double> costs = randomCosts(8 * 8 * labels, 5);
    Problem many(8, 8, labels, costs.data(), Layout::LabelFastest);
    Options options;
    // Far too short for a full sweep over the label pairs, so the limit has to take effect inside
    // the first step; checking between steps would overrun it.
    options.timeLimit = 0.05;
    const Result r = solve(many, Method::SWAP, options);
    EXPECT_TRUE(r.timeLimitReached);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_LT(r.seconds, 1.0);
    // The margin grows with the energy, which is a sum over 64 pixels and their edges.
    EXPECT_NEAR(r.bestEnergy, many.energy(r.bestLabels), 1e-9 * std::fabs(r.bestEnergy));
}

TEST(GridSolve, MessagePassingOnSeveralThreadsGivesTheSameResult) {
    // 128 x 48 x 8: three threads at the most; 0 asks for every hardware thread.
    for (const Method method : {Method::TRWS, Method::BPS, Method::MAXPRODBP}) {
        // The forms are the MRF library's to test bit for bit; here the option's way there.
        for (const Kind& kind : {kinds(8)[1], kinds(8)[3]}) {
            SCOPED_TRACE(kovarn::grid::methodName(method) + std::string(" ") + kind.name);
            const Problem problem = makeProblem(128, 48, 8, 11, kind, true);
            Options options;
            options.iterations = 2;
            // The reference run leaves the thread count at its default; the runs below change
            // nothing but that option.
            const Result one = solve(problem, method, options);
            for (const std::size_t threads : {3u, 0u}) {
                options.threads = threads;
                const Result many = solve(problem, method, options);
                // Exact equality, floating-point energy and bound included: dividing the work
                // among threads must not alter the order of any sum that reaches the result.
                EXPECT_EQ(many.labels, one.labels);
                EXPECT_EQ(many.energy, one.energy);
                EXPECT_EQ(many.bound, one.bound);
                EXPECT_EQ(many.iterations, one.iterations);
            }
        }
    }
}

// Solves eight problems one after another and then at the same time, and expects the same results,
// so concurrent solves must not share random state or buffers.
TEST(GridSolve, SeedFixesTheMoveOrderAndThreadsAgreeWithSequentialSolves) {
    std::vector<Problem> problems;
    for (unsigned i = 0; i < 8; ++i)
        problems.push_back(makeProblem(12, 10, 5, 20 + i, kinds(5)[i % 4], i % 2 == 1));
    // Both outer vectors get their full size up front, so a thread appends to its own inner vector
    // and no two threads touch the same element. That is why no lock is needed.
    std::vector<std::vector<Result>> sequential(problems.size());
    Options options;
    options.seed = 42;
    options.iterations = 20;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        for (Method method : kAllMethods)
            sequential[i].push_back(solve(problems[i], method, options));
    }
    std::vector<std::vector<Result>> threaded(problems.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // problems and options are shared by reference and are just read until the join.
        threads.emplace_back([&, i] {
            for (Method method : kAllMethods)
                threaded[i].push_back(solve(problems[i], method, options));
        });
    }
    // The results may be read once all threads are joined; until then the inner vectors may still
    // be growing.
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < problems.size(); ++i) {
        for (std::size_t m = 0; m < std::size(kAllMethods); ++m) {
            SCOPED_TRACE(std::to_string(i) + " / " + kovarn::grid::methodName(kAllMethods[m]));
            EXPECT_EQ(threaded[i][m].labels, sequential[i][m].labels);
            EXPECT_EQ(threaded[i][m].energy, sequential[i][m].energy);
            EXPECT_EQ(threaded[i][m].iterations, sequential[i][m].iterations);
        }
    }
}

} // namespace
