// Chain and grid recognition and the path queries behind them.
#include "kovarn/graphicalmodel/graphviews/factorgraph.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <list>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"

#include "error_testing.hpp"
#include "model_testing.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Path = std::list<std::size_t>;
using Factors = std::vector<std::vector<std::size_t>>;

using kovarn_test::expectAssertion;
using kovarn_test::makeModel;

// The factors of a W x H 4-connected grid whose cell (x, y) holds variable cell[x + W * y]:
// for each cell in scalar order, the edge to the right and the edge down.
Factors gridFactors(std::size_t w, std::size_t h, const std::vector<std::size_t>& cell) {
    // For a 2 x 2 grid numbered 0 to 3 this gives {0, 1}, {0, 2}, {1, 3}, {2, 3}. A W x H grid
    // yields (W - 1) * H + W * (H - 1) factors, 12 for 3 x 3. Under other numberings a pair can
    // come out descending.
    Factors factors;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            if (x + 1 < w) {
                factors.push_back({cell[x + w * y], cell[x + 1 + w * y]});
            }
            if (y + 1 < h) {
                factors.push_back({cell[x + w * y], cell[x + w * (y + 1)]});
            }
        }
    }
    return factors;
}

std::vector<std::size_t> identity(std::size_t n) {
    std::vector<std::size_t> v(n);
    std::iota(v.begin(), v.end(), std::size_t(0));
    return v;
}

std::vector<std::size_t> toStd(const tensa::Vector<std::size_t>& v) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        out.push_back(v[i]);
    }
    return out;
}

std::vector<std::size_t> toStd(const Path& p) {
    return std::vector<std::size_t>(p.begin(), p.end());
}

// Checks that grid lays out every variable of gm once, with neighbouring cells joined by a
// factor and as many cell pairs as pairwise factors.
void expectValidLayout(const GM& gm, const tensa::Matrix<std::size_t>& grid) {
    // ASSERT leaves this helper alone, not the calling test, which goes on after a failure here.
    ASSERT_EQ(grid.dimension(), 2u);
    const std::size_t w = grid.shape(0);
    const std::size_t h = grid.shape(1);
    ASSERT_EQ(w * h, gm.numberOfVariables());
    // With as many cells as variables, no repeat among the cells means that no variable is missing
    // either.
    std::vector<bool> seen(gm.numberOfVariables(), false);
    std::size_t edges = 0;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t v = grid(x, y);
            ASSERT_LT(v, gm.numberOfVariables());
            EXPECT_FALSE(seen[v]) << "variable " << v << " twice";
            seen[v] = true;
            if (x + 1 < w) {
                EXPECT_TRUE(gm.variableVariableConnection(v, grid(x + 1, y))) << x << "," << y;
                ++edges;
            }
            if (y + 1 < h) {
                EXPECT_TRUE(gm.variableVariableConnection(v, grid(x, y + 1))) << x << "," << y;
                ++edges;
            }
        }
    }
    // The loop above shows that neighbouring cells are joined; equal counts then rule out
    // additional factors. A doubled edge in a 3 x 3 grid would give 13 pairwise factors against 12
    // cell pairs.
    std::size_t pairwise = 0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        pairwise += gm.numberOfVariables(f) == 2 ? 1 : 0;
    }
    EXPECT_EQ(edges, pairwise);
}

// Checks that gm is recognised as a w x h grid holding cells, cell (x, y) at x + w * y both
// by coordinates and in scalar order; what grid held before must not matter.
void expectGrid(const GM& gm, tensa::Matrix<std::size_t> grid, std::size_t w, std::size_t h,
                const std::vector<std::size_t>& cells) {
    // The matrix comes in by value, so a test can hand over one with any extents and content and
    // see it replaced.
    ASSERT_TRUE(gm.isGrid(grid));
    ASSERT_EQ(grid.shape(0), w);
    ASSERT_EQ(grid.shape(1), h);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            EXPECT_EQ(grid(x, y), cells[x + w * y]) << x << "," << y;
            // A single index runs through the first coordinate fastest: in a grid 3 wide, cell (1,
            // 1) is element 4.
            EXPECT_EQ(grid(x + w * y), cells[x + w * y]) << x << "," << y;
        }
    }
}

// A named model over n binary variables (as makeModel builds it), for tables of shapes that
// must be rejected.
struct Shape {
    const char* name;
    std::size_t n;
    Factors factors;
};

// Checks that none of shapes is recognised as a grid.
void expectNoGrid(const std::vector<Shape>& shapes) {
    for (const Shape& c : shapes) {
        SCOPED_TRACE(c.name);
        const GM gm = makeModel(c.n, c.factors);
        tensa::Matrix<std::size_t> grid;
        EXPECT_FALSE(gm.isGrid(grid));
    }
}

// The path search written out plainly: Dijkstra's algorithm over an unsorted open list, the
// first entry of smallest distance taken first, membership by scanning the list.
bool referenceShortestPath(const GM& gm, std::size_t s, std::size_t t, Path& path,
                           const Path& allowed) {
    // Stands for two things: a distance not reached yet, and a missing predecessor, which marks
    // the start of the path.
    const std::size_t infinity = std::numeric_limits<std::size_t>::max();
    const std::size_t n = gm.numberOfVariables();
    std::vector<std::size_t> local2actual;
    std::map<std::size_t, std::size_t> actual2local;
    // An empty list and one as long as the number of variables both mean no restriction; the
    // content of a full-length list is not looked at.
    if (allowed.empty() || allowed.size() == n) {
        for (std::size_t v = 0; v < n; ++v) {
            local2actual.push_back(v);
            actual2local[v] = v;
        }
    } else {
        for (const std::size_t v : allowed) {
            // For a repeated variable the map keeps the first local index. {1, 2, 1} gives 1 -> 0
            // and 2 -> 1; local index 2 is then never reached and stays at infinity.
            actual2local.emplace(v, local2actual.size());
            local2actual.push_back(v);
        }
    }
    const std::size_t m = local2actual.size();
    std::vector<std::size_t> distance(m, infinity);
    std::vector<std::size_t> previous(m, infinity);
    std::list<std::size_t> open;
    for (std::size_t i = 0; i < m; ++i) {
        open.push_back(i);
    }
    // s and t must be among the allowed variables. The map's operator[] would otherwise insert
    // local index 0 and the search would start from the wrong variable without notice.
    distance[actual2local[s]] = 0;
    while (!open.empty()) {
        auto best = open.begin();
        for (auto it = open.begin(); it != open.end(); ++it) {
            // The strict comparison keeps the first of several equal entries. Erasing preserves
            // the order of the list, so ties go to the lowest local index. This settles which of
            // several shortest paths comes out, and with it the result that the library's search
            // is compared with.
            if (distance[*it] < distance[*best]) {
                best = it;
            }
        }
        const std::size_t u = *best;
        // The nearest open entry is unreached, so the rest, t included, cannot be reached. The
        // path has not been touched yet.
        if (distance[u] == infinity) {
            return false;
        }
        if (local2actual[u] == t) {
            break;
        }
        open.erase(best);
        const std::size_t variable = local2actual[u];
        // One hop leads to any variable that shares a factor, so a third-order factor joins all
        // three of its variables directly.
        for (std::size_t k = 0; k < gm.numberOfFactors(variable); ++k) {
            const std::size_t f = gm.factorOfVariable(variable, k);
            for (std::size_t j = 0; j < gm.numberOfVariables(f); ++j) {
                const auto local = actual2local.find(gm.variableOfFactor(f, j));
                if (local == actual2local.end()) {
                    continue;
                }
                const std::size_t v = local->second;
                // u has left the open list already, which also keeps a factor's own entry for u
                // from being updated.
                if (std::find(open.begin(), open.end(), v) != open.end() &&
                    distance[u] + 1 < distance[v]) {
                    distance[v] = distance[u] + 1;
                    previous[v] = u;
                }
            }
        }
    }
    // Walks back from t and puts each variable in front, so earlier content of the path ends up
    // behind the new one. The start has no predecessor and is added after the loop; with s equal
    // to t the loop does not run and the result is s alone.
    std::size_t current = actual2local[t];
    while (previous[current] != infinity) {
        path.push_front(local2actual[current]);
        current = previous[current];
    }
    path.push_front(s);
    return true;
}

// The grid recognition written out plainly, as a test oracle: the same phases over the plain
// path search above and twoHopConnected, with a scan for corners and paths built on lists.
bool referenceIsGrid(const GM& gm, tensa::Matrix<std::size_t>& grid) {
    const std::size_t n = gm.numberOfVariables();
    if (n == 0 || !gm.maxFactorOrder(2)) {
        return false;
    }
    if (n == 1) {
        grid = tensa::Matrix<std::size_t>(1, 1, 0);
        return true;
    }
    tensa::Vector<std::size_t> chain;
    if (gm.isChain(chain)) {
        // A chain becomes a grid of first extent 1, laid out along the second coordinate. The
        // degree search below could not find it, as the ends of a chain have one neighbour.
        grid = tensa::Matrix<std::size_t>(1, n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            grid(0, i) = chain[i];
        }
        return true;
    }
    std::vector<std::size_t> corners;
    Path border;
    for (std::size_t v = 0; v < n; ++v) {
        // Counts pairwise factors alone, so unary factors do not disturb the classification: 2
        // marks a corner, 3 a side, 4 the inside.
        const std::size_t degree = gm.numberOfNthOrderFactorsOfVariable(v, 2);
        // A fifth corner or a fifth pairwise factor ends the search. Degrees 0 and 1 pass here
        // unlisted; the comparison of the extents with n and the final scan have to catch them.
        if (degree >= 5 || (degree == 2 && corners.size() == 4)) {
            return false;
        }
        if (degree == 2) {
            corners.push_back(v);
        }
        if (degree == 2 || degree == 3) {
            border.push_back(v);
        }
    }
    if (corners.size() < 4) {
        return false;
    }
    Path P[4];
    for (std::size_t k = 1; k < 4; ++k) {
        // Restricting the search to corners and sides keeps the paths from cutting through the
        // inside.
        if (!referenceShortestPath(gm, corners[0], corners[k], P[k], border)) {
            return false;
        }
    }
    // The corner with the longest path is taken as the opposite one. In a 3 x 4 grid the paths
    // from corner 0 hold 3, 4 and 6 variables, so the third wins; on a tie the lower index stays.
    std::size_t f = 1;
    for (std::size_t k = 2; k < 4; ++k) {
        f = P[k].size() > P[f].size() ? k : f;
    }
    std::vector<std::size_t> adjacent;
    std::vector<Path> Q;
    // The two remaining corners adjoin corner 0. They are visited by ascending index, so the one
    // with the smaller variable settles the first extent of the layout.
    for (std::size_t k = 1; k < 4; ++k) {
        if (k != f) {
            adjacent.push_back(k);
            Q.emplace_back();
            if (!referenceShortestPath(gm, corners[k], corners[f], Q.back(), border)) {
                return false;
            }
        }
    }
    // By their use below, left runs along the first coordinate at y = 0 and top along the second
    // at x = 0. right and bottom start where these two end and meet in the opposite corner.
    const std::vector<std::size_t> left = toStd(P[adjacent[0]]);
    const std::vector<std::size_t> top = toStd(P[adjacent[1]]);
    const std::vector<std::size_t> right = toStd(Q[0]);
    const std::vector<std::size_t> bottom = toStd(Q[1]);
    const std::size_t d0 = left.size();
    const std::size_t d1 = top.size();
    // Up to this point a refusal leaves the matrix as it was passed in. Later refusals leave it
    // partly filled, and outcomeOf compares that content as well.
    if (d0 != bottom.size() || d1 != right.size() || d0 * d1 != n) {
        return false;
    }
    grid = tensa::Matrix<std::size_t>(d0, d1, 0);
    // The four sides overlap in the corners alone, where both paths hold the same corner variable,
    // so the order of these loops does not matter.
    for (std::size_t i = 0; i < d0; ++i) {
        grid(i, 0) = left[i];
    }
    for (std::size_t j = 0; j < d1; ++j) {
        grid(0, j) = top[j];
    }
    for (std::size_t j = 0; j < d1; ++j) {
        grid(d0 - 1, j) = right[j];
    }
    for (std::size_t i = 0; i < d0; ++i) {
        grid(i, d1 - 1) = bottom[i];
    }
    std::vector<std::size_t> oneHopVariables;
    // The cell to the left and the cell above must be known before (x, y); the sides supply the
    // first ones and this loop order the others. Their common neighbours are the diagonal cell and
    // the wanted one. In a 3 x 3 grid numbered row by row, cell (1, 1) lies between 3 and 1, which
    // share 0 and 4; 0 is already placed at (0, 0), so 4 is taken.
    for (std::size_t x = 1; x + 1 < d0; ++x) {
        for (std::size_t y = 1; y + 1 < d1; ++y) {
            if (!gm.twoHopConnected(grid(x - 1, y), grid(x, y - 1), oneHopVariables) ||
                oneHopVariables.size() < 2) {
                return false;
            }
            // More than two common neighbours raise an assertion instead of a refusal. That
            // outcome counts too: isGrid has to fail the same condition on the same model.
            KOVARN_ASSERT(oneHopVariables.size() == 2);
            grid(x, y) =
                oneHopVariables[0] == grid(x - 1, y - 1) ? oneHopVariables[1] : oneHopVariables[0];
        }
    }
    // Local steps can place a variable twice while leaving another out. As the matrix has n cells,
    // no repeat means that all variables are placed.
    std::vector<bool> seen(n, false);
    for (std::size_t k = 0; k < n; ++k) {
        if (seen[grid(k)]) {
            return false;
        }
        seen[grid(k)] = true;
    }
    return true;
}

// What a recognition does to a model: its answer or the assertion it fails, and the matrix it
// leaves (partly filled ones included), written out for comparison.
template<class RECOGNISE>
std::string outcomeOf(const GM& gm, RECOGNISE recognise) {
    // The odd extents and the value 777 make an untouched matrix visible: a refusal before the
    // layout starts reads "no grid, matrix 1 x 2: 777 777".
    tensa::Matrix<std::size_t> grid(1, 2, 777);
    std::string outcome;
    try {
        outcome = recognise(gm, grid) ? "grid" : "no grid";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // Cuts the message off before the file name, since the same condition stands in this test
        // and in the library. If the phrase is absent, the whole message is kept.
        outcome = "throws " + what.substr(0, what.find(" failed in file "));
    }
    outcome += ", matrix";
    // An empty matrix is reported without extents.
    if (grid.size() == 0) {
        return outcome + " empty";
    }
    outcome += " " + std::to_string(grid.shape(0)) + " x " + std::to_string(grid.shape(1)) + ":";
    for (std::size_t k = 0; k < grid.size(); ++k) {
        outcome += " " + std::to_string(grid(k));
    }
    return outcome;
}

// Checks that isGrid gives what the plain recognition gives; returns that outcome.
std::string expectSameAsReference(const GM& gm) {
    // Both runs get a fresh matrix of their own from outcomeOf, so neither sees what the other
    // left behind.
    const std::string expected = outcomeOf(gm, referenceIsGrid);
    EXPECT_EQ(outcomeOf(gm, [](const GM& m, tensa::Matrix<std::size_t>& g) { return m.isGrid(g); }),
              expected);
    return expected;
}

// The numberings of a W x H grid's cells that the comparison runs over.
std::vector<std::pair<std::string, std::vector<std::size_t>>> numberings(std::size_t w,
                                                                         std::size_t h,
                                                                         std::mt19937& random) {
    std::vector<std::size_t> columns(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            // With w = 3 and h = 2, cell (1, 0) holds variable 2 and cell (0, 1) variable 1.
            columns[x + w * y] = y + h * x;
        }
    }
    std::vector<std::size_t> reversed = identity(w * h);
    std::reverse(reversed.begin(), reversed.end());
    std::vector<std::size_t> shuffled = identity(w * h);
    // The generator comes in by reference, so successive calls continue its sequence and give
    // different shuffles.
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    return {{"row by row", identity(w * h)},
            {"column by column", columns},
            {"reversed", reversed},
            {"shuffled", shuffled}};
}

// Small edits that turn a grid into a near-grid: most must be refused, some still are grids,
// some fail an assertion; each must come out as the plain recognition has it.
Factors edited(Factors factors, std::size_t n, std::mt19937& random, std::size_t edits) {
    for (std::size_t e = 0; e < edits; ++e) {
        // n is a divisor here and must not be 0. v and w may coincide.
        const std::size_t v = random() % n;
        const std::size_t w = random() % n;
        switch (random() % 6) {
        case 0:
            // A 1 x 1 grid has no factors, and a remainder by 0 is undefined, so this edit and the
            // others that pick a factor do nothing on an empty list.
            if (!factors.empty()) {
                factors.erase(factors.begin() + static_cast<long>(random() % factors.size()));
            }
            break;
        case 1:
            // This can join distant cells, double an existing edge, or, when v equals w, pair a
            // variable with itself.
            factors.push_back({v, w});
            break;
        case 2:
            if (!factors.empty()) {
                factors.push_back(factors[random() % factors.size()]);
            }
            break;
        case 3:
            factors.push_back({v});
            break;
        case 4:
            // A pairwise factor over one variable: it counts towards the degree without adding a
            // neighbour.
            factors.push_back({v, v});
            break;
        default:
            if (!factors.empty()) {
                // Move one end of an edge.
                std::vector<std::size_t>& f = factors[random() % factors.size()];
                // After an earlier edit the chosen factor can be a unary one, in which case it
                // moves to variable w as a whole.
                f.back() = w;
            }
            break;
        }
    }
    return factors;
}

TEST(IsGrid, AgreesWithThePlainRecognitionOnGridsOfEveryShape) {
    // The fixed seed repeats the run with the same standard library. The standard does not
    // prescribe what std::shuffle returns, so another library can give other numberings.
    std::mt19937 random(977u);
    // Starting at 1 includes the single variable and the chains, which take their own branches in
    // the recognition.
    for (std::size_t w = 1; w <= 7; ++w) {
        for (std::size_t h = 1; h <= 7; ++h) {
            for (const auto& numbering : numberings(w, h, random)) {
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", " +
                             numbering.first);
                Factors factors = gridFactors(w, h, numbering.second);
                std::shuffle(factors.begin(), factors.end(), random);
                // The first five characters with their comma tell "grid," from "no grid" and from
                // a failed assertion. The models further down are held against the reference
                // alone.
                EXPECT_EQ(expectSameAsReference(makeModel(w * h, factors)).substr(0, 5), "grid,");
                // With unary factors, an isolated variable, a variable with a unary factor only.
                Factors unaries = factors;
                for (std::size_t v = 0; v < w * h; v += 2) {
                    unaries.push_back({v});
                }
                expectSameAsReference(makeModel(w * h, unaries));
                // Variables are numbered from 0, so the additional one is w * h. It has no factor
                // here and a unary one in the last comparison.
                expectSameAsReference(makeModel(w * h + 1, factors));
                unaries.push_back({w * h});
                expectSameAsReference(makeModel(w * h + 1, unaries));
            }
        }
    }
}

TEST(IsGrid, AgreesWithThePlainRecognitionOnSmallModels) {
    const std::vector<std::size_t> nine = identity(9);
    // Adds factors to a 3 x 3 grid numbered row by row: the corners are 0, 2, 6 and 8, the centre
    // is 4.
    auto grid3 = [&](Factors extra) {
        Factors factors = gridFactors(3, 3, nine);
        factors.insert(factors.end(), extra.begin(), extra.end());
        return factors;
    };
    Factors twoGrids = gridFactors(3, 3, nine);
    // The second grid uses variables 9 to 17 and shares no factor with the first, so the model has
    // eight corners, and the fifth ends the search.
    for (const auto& f : gridFactors(3, 3, {9, 10, 11, 12, 13, 14, 15, 16, 17})) {
        twoGrids.push_back(f);
    }
    Factors torus;
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 0; x < 4; ++x) {
            // The remainders wrap the last column and row around to the first, which gives every
            // variable four neighbours and leaves no corner to start from.
            torus.push_back({x + 4 * y, (x + 1) % 4 + 4 * y});
            torus.push_back({x + 4 * y, x + 4 * ((y + 1) % 4)});
        }
    }
    // The reference decides the expected answer. "diagonal" lifts 1 and 3 to degree four, so they
    // no longer count as sides and corner 0 has no way out along the border. The crossing rung
    // lifts 0 and 5 to degree three, leaving 1 and 4 as the only corners. "corner-to-corner
    // factor" likewise leaves 2 and 6.
    const Shape cases[] = {
        {"lone variable", 1, {}},
        {"lone variables", 3, {}},
        {"pair and lone variable", 3, {{0, 1}}},
        {"chain 2 - 0 - 1", 3, {{0, 2}, {0, 1}}},
        {"chain with a pair on one variable", 3, {{0, 1}, {1, 1}, {1, 2}}},
        {"ring of four", 4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}},
        {"ring of five", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}},
        {"star", 4, {{0, 1}, {0, 2}, {0, 3}}},
        {"fifth neighbour", 9, grid3({{0, 4}})},
        {"third-order factor", 9, grid3({{0, 1, 2}})},
        {"corner-to-corner factor", 9, grid3({{0, 8}})},
        {"doubled edge", 9, grid3({{0, 1}})},
        {"diagonal", 9, grid3({{1, 3}})},
        {"two grids", 18, twoGrids},
        {"torus", 16, torus},
        {"ladder with a crossing rung",
         6,
         {{0, 1}, {2, 3}, {4, 5}, {0, 2}, {2, 4}, {1, 3}, {3, 5}, {0, 5}}},
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameAsReference(makeModel(c.n, c.factors));
    }
    // A 7 x 3 grid whose corner 4 has a pairwise factor over itself: the sides found from corner
    // 0 both start with variable 15, so the first inner cell asks for the common neighbours of
    // 15 and 15 (none: the answer is no, not a failed assertion).
    const GM selfPair =
        makeModel(21, {{17, 5},  {17, 6},  {5, 13}, {5, 19},  {13, 14}, {6, 19}, {6, 18}, {19, 14},
                       {19, 2},  {14, 12}, {18, 2}, {18, 11}, {2, 12},  {2, 1},  {12, 0}, {11, 1},
                       {11, 20}, {1, 0},   {1, 10}, {0, 16},  {20, 10}, {20, 9}, {10, 8}, {16, 15},
                       {9, 8},   {9, 4},   {8, 15}, {8, 7},   {15, 3},  {4, 7},  {7, 3},  {4, 4}});
    // Eight characters take in the comma, so the prefix is the whole answer.
    EXPECT_EQ(expectSameAsReference(selfPair).substr(0, 8), "no grid,");
}

TEST(IsGrid, AgreesWithThePlainRecognitionOnRandomNearGrids) {
    const unsigned seed = 20261221u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::map<std::string, int> kinds;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t w = 1 + random() % 7;
        const std::size_t h = 1 + random() % 7;
        const std::size_t n = w * h;
        std::vector<std::size_t> cells = identity(n);
        std::shuffle(cells.begin(), cells.end(), random);
        // Between none and three edits are made, so part of the rounds compare true grids.
        const Factors factors = edited(gridFactors(w, h, cells), n, random, random() % 4);
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string outcome = expectSameAsReference(makeModel(n, factors));
        // Counts by the text before the first comma, that is by the answer without the matrix.
        ++kinds[outcome.substr(0, outcome.find(','))];
    }
    // The edits reach every kind of answer.
    EXPECT_GT(kinds["grid"], 0);
    EXPECT_GT(kinds["no grid"], 0);
}

TEST(IsChain, LaysOutChainsFromTheSmallerEnd) {
    struct Case {
        const char* name;
        std::size_t n;
        Factors factors;
        std::vector<std::size_t> chain;
    };
    // The chain starts at the end with the smaller index. For {0, 2}, {0, 1} the ends are 1 and 2,
    // giving 1, 0, 2. In the scrambled case the ends are 2 and 3; the unary factors on 2 and 0
    // neither make an end nor break the chain.
    const Case cases[] = {
        {"single variable", 1, {}, {0}},
        {"single variable with a unary factor", 1, {{0}}, {0}},
        {"two variables", 2, {{0, 1}}, {0, 1}},
        {"in order", 3, {{0, 1}, {1, 2}}, {0, 1, 2}},
        {"ends 1 and 2", 3, {{0, 2}, {0, 1}}, {1, 0, 2}},
        {"scrambled with unaries",
         6,
         {{3, 0}, {0, 5}, {5, 1}, {2}, {1, 4}, {4, 2}, {0}},
         {2, 4, 1, 5, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GM gm = makeModel(c.n, c.factors);
        // Nine sevens go in, more than any of the chains is long, so the result must be resized as
        // well as overwritten.
        tensa::Vector<std::size_t> chain(9, 7);
        ASSERT_TRUE(gm.isChain(chain));
        EXPECT_EQ(toStd(chain), c.chain);
        // A chain is a grid one cell wide.
        expectGrid(gm, tensa::Matrix<std::size_t>(), 1, c.n, c.chain);
    }
}

TEST(IsChain, RejectsOtherShapes) {
    // Counting is not enough to tell a chain. "chain beside a ring" has two ends and five pairwise
    // factors on six variables, just as a chain of six would, but variables 3 to 5 cannot be
    // reached from an end. "branch inside" has two ends as well, while 1 and 2 have three
    // neighbours.
    const Shape cases[] = {
        {"no factors", 3, {}},
        {"star with three ends", 4, {{0, 1}, {0, 2}, {0, 3}}},
        {"ring", 4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}},
        {"chain beside a ring", 6, {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {3, 5}}},
        {"chain beside a lone variable", 4, {{0, 1}, {1, 2}}},
        {"doubled link", 3, {{0, 1}, {1, 2}, {1, 2}}},
        {"branch inside", 5, {{0, 1}, {1, 2}, {2, 3}, {1, 4}, {2, 4}}},
        {"third-order factor", 3, {{0, 1}, {1, 2}, {0, 1, 2}}},
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(c.name);
        const GM gm = makeModel(c.n, c.factors);
        tensa::Vector<std::size_t> chain;
        EXPECT_FALSE(gm.isChain(chain));
    }
}

TEST(IsGrid, RowByRowNumberingIsTheIdentityLayout) {
    std::mt19937 random(20261221u);
    // Extents start at 2 because a grid one cell wide is recognised as a chain.
    for (std::size_t w = 2; w <= 6; ++w) {
        for (std::size_t h = 2; h <= 6; ++h) {
            for (const bool unaries : {false, true}) {
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) +
                             (unaries ? " with unaries" : ""));
                Factors factors = gridFactors(w, h, identity(w * h));
                if (unaries) {
                    for (std::size_t v = 0; v < w * h; ++v) {
                        factors.push_back({v});
                    }
                }
                // The layout does not depend on the order in which factors were added.
                std::shuffle(factors.begin(), factors.end(), random);
                const GM gm = makeModel(w * h, factors);
                // The second smallest corner, w - 1, ends the row through corner 0, so the first
                // extent is w. The matrix holding 99 must be replaced entirely.
                expectGrid(gm, tensa::Matrix<std::size_t>(1, 1, 99), w, h, identity(w * h));
            }
        }
    }
}

TEST(IsGrid, ColumnByColumnNumberingSwapsTheExtents) {
    // Cell (x, y) of a W x H picture holds variable y + H * x.
    const std::size_t w = 5;
    const std::size_t h = 3;
    std::vector<std::size_t> cell(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            cell[x + w * y] = y + h * x;
        }
    }
    const GM gm = makeModel(w * h, gridFactors(w, h, cell));
    expectGrid(gm, tensa::Matrix<std::size_t>(), h, w, identity(w * h));
}

TEST(IsGrid, RingOfFourIsATwoByTwoGrid) {
    // All four variables are corners. From 0 the way to 2 takes three variables and the ways to 1
    // and 3 take two, so 2 lies opposite and 1 settles the first coordinate.
    const GM gm = makeModel(4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}});
    // Cells (0, 0), (1, 0), (0, 1), (1, 1).
    expectGrid(gm, tensa::Matrix<std::size_t>(), 2, 2, {0, 1, 3, 2});
}

TEST(IsGrid, RecognisesScrambledNumberings) {
    const unsigned seed = 4711u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 30; ++round) {
        const std::size_t w = 2 + random() % 6;
        const std::size_t h = 2 + random() % 6;
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", round " +
                     std::to_string(round));
        std::vector<std::size_t> cell = identity(w * h);
        std::shuffle(cell.begin(), cell.end(), random);
        const GM gm = makeModel(w * h, gridFactors(w, h, cell));
        tensa::Matrix<std::size_t> grid;
        ASSERT_TRUE(gm.isGrid(grid));
        expectValidLayout(gm, grid);
        // The numbering decides which side becomes the first coordinate, so the layout may be the
        // drawn grid or its transpose.
        EXPECT_TRUE((grid.shape(0) == w && grid.shape(1) == h) ||
                    (grid.shape(0) == h && grid.shape(1) == w));
        // The corner of smallest index is cell (0, 0).
        const std::size_t corners[] = {cell[0], cell[w - 1], cell[w * (h - 1)], cell[w * h - 1]};
        EXPECT_EQ(grid(0, 0), *std::min_element(corners, corners + 4));
    }
}

TEST(IsGrid, RejectsModelsThatAreNoGrid) {
    const std::vector<std::size_t> nine = identity(9);
    auto grid3 = [&](Factors extra) {
        Factors factors = gridFactors(3, 3, nine);
        factors.insert(factors.end(), extra.begin(), extra.end());
        return factors;
    };
    // The answers are fixed here, independent of the reference. Both the ring of five and the two
    // rings of four have more than four variables of degree two; the star has one variable of
    // degree three and three of degree one.
    expectNoGrid({
        {"no factors", 4, {}},
        {"fifth neighbour", 9, grid3({{0, 4}})},
        {"third-order factor", 9, grid3({{0, 1, 2}})},
        {"extra corner-to-corner factor", 9, grid3({{0, 8}})},
        {"ring of five", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}},
        {"two rings of four", 8, {{0, 1}, {1, 2}, {2, 3}, {0, 3}, {4, 5}, {5, 6}, {6, 7}, {4, 7}}},
        {"star", 4, {{0, 1}, {0, 2}, {0, 3}}},
    });
}

// A variable outside the layout would have no pixel: such models are no grid.
TEST(IsGrid, RejectsGridsThatLeaveVariablesOut) {
    const std::vector<std::size_t> nine = identity(9);
    Factors withUnaryOnly = gridFactors(3, 3, nine);
    withUnaryOnly.push_back({9});
    Factors besidePair = gridFactors(2, 2, identity(4));
    // The ring alone would make a 2 x 2 grid, but its four cells do not cover the six variables.
    besidePair.push_back({4, 5});
    expectNoGrid({
        {"isolated variable", 10, gridFactors(3, 3, nine)},
        {"isolated variable first", 10, gridFactors(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
        {"variable with a unary factor only", 10, withUnaryOnly},
        {"ring of four beside a pair", 6, besidePair},
    });
}

TEST(IsGrid, SingleVariableIsAOneByOneGrid) {
    // The matrix goes in as 3 x 3 and must come back as 1 x 1.
    const GM gm = makeModel(1, {{0}});
    expectGrid(gm, tensa::Matrix<std::size_t>(3, 3, 5), 1, 1, {0});
}

TEST(IsGrid, ModelWithoutVariablesIsNeitherChainNorGrid) {
    // Moving from a model leaves it without variables, which is how this test gets an empty one.
    // The target keeps the pair and is recognised as a chain, hence as a grid.
    GM source = makeModel(2, {{0, 1}});
    const GM moved(std::move(source));
    tensa::Vector<std::size_t> chain;
    tensa::Matrix<std::size_t> grid;
    EXPECT_FALSE(source.isChain(chain)); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(source.isGrid(grid));
    EXPECT_TRUE(moved.isGrid(grid));
}

TEST(ShortestPath, FindsFewestHopsAndPrepends) {
    // 3 x 3 grid, row by row.
    const GM gm = makeModel(9, gridFactors(3, 3, identity(9)));
    // The 77 shows that the path is put in front of what the list holds. Several routes from 0 to
    // 8 take four hops; with ties going to the lower index, 2 reaches 5 before 4 does, so the
    // route runs along the top and down the right side.
    Path path = {77};
    ASSERT_TRUE(gm.shortestPath(0, 8, path));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{0, 1, 2, 5, 8, 77}));

    path.clear();
    ASSERT_TRUE(gm.shortestPath(6, 2, path));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{6, 3, 0, 1, 2}));

    // Restricted to the border without variable 1, the way round is long.
    const Path border = {0, 2, 3, 5, 6, 7, 8};
    path.clear();
    ASSERT_TRUE(gm.shortestPath(0, 2, path, border));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{0, 3, 6, 7, 8, 5, 2}));
    path.clear();
    ASSERT_TRUE(gm.shortestPath(0, 2, path));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{0, 1, 2}));

    // A full-length list means no restriction, whatever it holds.
    const Path full = {0, 0, 0, 0, 0, 0, 0, 0, 2};
    path.clear();
    ASSERT_TRUE(gm.shortestPath(0, 2, path, full));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ShortestPath, SourceEqualToTarget) {
    const GM gm = makeModel(3, {{0, 1}, {1, 2}});
    Path path;
    // The unrestricted search refuses a source equal to the target, while the restricted one
    // returns that variable alone. The list must be shorter than the number of variables to count
    // as a restriction, here two of three.
    expectAssertion([&] { gm.shortestPath(1, 1, path); }, "previous[t] != infinity");
    const Path allowed = {1, 2};
    ASSERT_TRUE(gm.shortestPath(1, 1, path, allowed));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{1}));
}

TEST(ShortestPath, UnreachableTargetLeavesThePath) {
    const GM gm = makeModel(5, {{0, 1}, {1, 2}, {3, 4}});
    Path path = {9, 8};
    EXPECT_FALSE(gm.shortestPath(0, 4, path));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{9, 8}));
    // Reachable only through a variable that is not allowed.
    const Path allowed = {0, 2};
    EXPECT_FALSE(gm.shortestPath(0, 2, path, allowed));
    EXPECT_EQ(toStd(path), (std::vector<std::size_t>{9, 8}));
}

TEST(ShortestPath, ChecksItsArguments) {
    const GM gm = makeModel(3, {{0, 1}, {1, 2}});
    Path path;
    expectAssertion([&] { gm.shortestPath(3, 0, path); }, "s < numberOfVariables()");
    expectAssertion([&] { gm.shortestPath(0, 3, path); }, "t < numberOfVariables()");
    expectAssertion(
        [&] {
            // The length counts repeats: four entries for three variables are too many, although
            // each entry is a valid index.
            gm.shortestPath(0, 1, path, Path{0, 1, 2, 0});
        },
        "allowedVariables.size() <= numberOfVariables()");
    expectAssertion(
        [&] {
            // The first restricted call lacks the source 0, the second the target 2. Both lists
            // are shorter than three, so their content matters.
            gm.shortestPath(0, 2, path, Path{1, 2});
        },
        "std::find(allowedVariables.begin(), allowedVariables.end(), s) != "
        "allowedVariables.end()");
    expectAssertion(
        [&] {
            gm.shortestPath(0, 2, path, Path{0, 1});
        },
        "std::find(allowedVariables.begin(), allowedVariables.end(), t) != "
        "allowedVariables.end()");
    EXPECT_TRUE(path.empty());
}

TEST(ShortestPath, AgreesWithThePlainSearchOnRandomGraphs) {
    const unsigned seed = 1234u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 2 + random() % 25;
        Factors factors;
        const std::size_t m = random() % (2 * n + 1);
        for (std::size_t k = 0; k < m; ++k) {
            // Factors have one to three variables and can name the same one more than once.
            const std::size_t order = 1 + random() % 3;
            std::vector<std::size_t> variables;
            for (std::size_t j = 0; j < order; ++j) {
                variables.push_back(random() % n);
            }
            factors.push_back(variables);
        }
        const GM gm = makeModel(n, factors);
        const std::size_t s = random() % n;
        std::size_t t = random() % n;
        Path allowed;
        // With two variables, s and t alone would make a full-length list, which lifts the
        // restriction.
        if (round % 2 == 1 && n >= 3) {
            // Restricted: s, t and a random selection, possibly with repeats.
            const std::size_t extra = random() % n;
            // Stops at n - 3 entries, so that adding s and t gives at most n - 1 and the list
            // stays a restriction. For n = 5 at most two are drawn, which makes four in all.
            for (std::size_t k = 0; k < extra && allowed.size() + 3 < n; ++k) {
                allowed.push_back(random() % n);
            }
            // The place matters: a variable's position in the list is its local index, and ties
            // between paths go by that index. The + 1 allows the end and keeps the divisor above
            // 0.
            allowed.insert(std::next(allowed.begin(), random() % (allowed.size() + 1)), s);
            allowed.insert(std::next(allowed.begin(), random() % (allowed.size() + 1)), t);
        } else if (t == s) {
            // n is at least 2, so the next variable, wrapping around, differs from s.
            t = (s + 1) % n; // the unrestricted search refuses s == t
        }
        SCOPED_TRACE("round " + std::to_string(round));
        // The 42 must stay behind a path that is found and remain alone when there is none.
        Path expected = {42};
        Path actual = {42};
        const bool expectedFound = referenceShortestPath(gm, s, t, expected, allowed);
        ASSERT_EQ(gm.shortestPath(s, t, actual, allowed), expectedFound);
        EXPECT_EQ(toStd(actual), toStd(expected));
    }
}

TEST(TwoHopConnected, CommonNeighboursInTheOrderOfTheFirstVariablesFactors) {
    const Factors forward = gridFactors(3, 3, identity(9));
    const GM gm = makeModel(9, forward);
    // Old content must be dropped, so the three fives may not show up in the result.
    std::vector<std::size_t> between = {5, 5, 5};
    ASSERT_TRUE(gm.twoHopConnected(0, 4, between));
    EXPECT_EQ(between, (std::vector<std::size_t>{1, 3}));
    // Among the factors of 8, {5, 8} was added before {7, 8}, hence 5 first.
    ASSERT_TRUE(gm.twoHopConnected(8, 4, between));
    EXPECT_EQ(between, (std::vector<std::size_t>{5, 7}));

    Factors backward(forward.rbegin(), forward.rend());
    // The last factor becomes the first, so variable 0 meets {0, 3} before {0, 1}, and the result
    // is reversed.
    const GM reversed = makeModel(9, backward);
    ASSERT_TRUE(reversed.twoHopConnected(0, 4, between));
    EXPECT_EQ(between, (std::vector<std::size_t>{3, 1}));

    EXPECT_FALSE(gm.twoHopConnected(0, 8, between));
    EXPECT_TRUE(between.empty());
    between.push_back(3);
    // A variable has no two-hop connection to itself, however many neighbours it has. The grid
    // recognition gets a plain refusal from this when both cells hold the same variable.
    EXPECT_FALSE(gm.twoHopConnected(4, 4, between));
    EXPECT_TRUE(between.empty());
    expectAssertion([&] { gm.twoHopConnected(9, 0, between); }, "variable1 < numberOfVariables()");
}

TEST(TwoHopConnected, CountsTheFirstVariableAndRepeats) {
    // Variable 0 is itself a neighbour of 1 (through the triple); each factor of 0 lists
    // every neighbour of 1 it holds.
    const GM gm = makeModel(4, {{0, 1, 2}, {0, 2}, {1, 3}});
    std::vector<std::size_t> between;
    ASSERT_TRUE(gm.twoHopConnected(0, 1, between));
    // The neighbours of 1 are 0, 2 and 3. Both factors of variable 0 hold 0 and 2, so the pair
    // appears twice, and the length is not a count of distinct variables.
    EXPECT_EQ(between, (std::vector<std::size_t>{0, 2, 0, 2}));
}

} // namespace
