// The native TRWS with node weight 1/2 runs the grid engine's schedule on a 4-connected grid
// (rows and columns as chains, pixels in raster order): after the same number of iterations
// both report the same bound.
#include "kovarn/inference/trws.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "../random_models.hpp"
#include "kovarn/inference/external/mrflib.hpp"

namespace {

using kovarn_test::Model;
typedef kovarn::external::MRFLIB<Model> Grid;

TEST(TRWS, BoundMatchesTheGridEngine) {
    struct Case {
        std::size_t width;
        std::size_t height;
        std::size_t labels;
        kovarn_test::Tables tables;
    };
    const Case cases[] = {{3, 3, 3, kovarn_test::Tables::RANDOM},
                          {4, 4, 5, kovarn_test::Tables::TRUNCATED},
                          {5, 4, 3, kovarn_test::Tables::POTTS},
                          {6, 2, 5, kovarn_test::Tables::RANDOM},
                          {5, 3, 4, kovarn_test::Tables::TRUNCATED}};
    unsigned seed = 50;
    for (const Case& c : cases) {
        const kovarn_test::ModelCase mc = {"grid",
                                           c.width * c.height,
                                           kovarn_test::gridEdges(c.width, c.height, false),
                                           {c.labels},
                                           c.tables,
                                           false,
                                           {},
                                           ++seed};
        const Model gm = kovarn_test::buildModel(mc);
        for (const std::size_t iterations : {1u, 2u, 5u, 20u}) {
            SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " seed " << seed
                                              << " after " << iterations);
            Grid grid(gm, Grid::Parameter(Grid::TRWS, Grid::TABLES, iterations));
            grid.infer();
            kovarn::TRWS<Model>::Parameter parameter(iterations, -1.0);
            parameter.nodeWeight_ = 0.5;
            kovarn::TRWS<Model> native(gm, parameter);
            native.infer();
            const double b = grid.bound();
            // The native bound is the best over iterations; the grid engine's is the last one.
            EXPECT_NEAR(native.bound(), b, 1e-6 * std::max(std::fabs(b), 1.0));
        }
    }
}

} // namespace
