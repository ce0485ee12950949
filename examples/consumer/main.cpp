// A user's project on the installed package: denoises a 6 x 4 binary image by building a grid
// model of unary and Potts terms and minimising it with TRW-S through the MRF adapter.
#include <cstddef>
#include <cstdio>
#include <vector>

#include "kovarn/inference/external/mrflib.hpp"
#include "kovarn/kovarn.hpp"
#include "kovarn/mrf/mrf.h"

// The MRF headers are installed under kovarn/mrf only: no short name on the include path.
#if __has_include("graph.h") || __has_include("mrf.h") || __has_include("allocation_hook.h")
#error "a short MRF header name is on the include path"
#endif

typedef kovarn::GraphicalModelType Model;
typedef kovarn::ExplicitFunction<float, std::size_t, std::size_t> Table;
typedef kovarn::external::MRFLIB<Model> Adapter;

int main() {
    const std::size_t width = 6, height = 4;
    // A noisy picture: the right half is white, with one flipped pixel on each side.
    const int noisy[height][width] = {
        {0, 0, 0, 1, 1, 1}, {0, 1, 0, 1, 1, 1}, {0, 0, 0, 1, 0, 1}, {0, 0, 0, 1, 1, 1}};

    // Variable x + width * y for pixel (x, y), two labels each.
    const std::vector<std::size_t> labels(width * height, 2);
    Model gm(kovarn::DiscreteSpace<std::size_t, std::size_t>(labels.begin(), labels.end()));

    // Unary terms: disagreeing with the observed pixel costs 1.
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t shape[1] = {2};
            Table unary(shape, shape + 1, 0.0f);
            unary(1 - noisy[y][x]) = 1.0f;
            const std::size_t vars[1] = {x + width * y};
            gm.addFactor(gm.addFunction(unary), vars, vars + 1);
        }
    }
    // One Potts table shared by every edge of the 4-connected grid.
    const std::size_t shape[2] = {2, 2};
    Table potts(shape, shape + 2, 0.0f);
    potts(0, 1) = potts(1, 0) = 0.8f;
    const auto pottsId = gm.addFunction(potts);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t p = x + width * y;
            if (x + 1 < width) {
                const std::size_t vars[2] = {p, p + 1};
                gm.addFactor(pottsId, vars, vars + 2);
            }
            if (y + 1 < height) {
                const std::size_t vars[2] = {p, p + width};
                gm.addFactor(pottsId, vars, vars + 2);
            }
        }
    }

    Adapter trws(gm, Adapter::Parameter(Adapter::TRWS, Adapter::TABLES, 10));
    if (trws.infer() != kovarn::NORMAL) {
        return 1;
    }
    std::vector<std::size_t> result;
    trws.arg(result);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::printf("%zu", result[x + width * y]);
        }
        std::printf("\n");
    }
    std::printf("energy %g, lower bound %g\n", trws.value(), trws.bound());

    // The flipped pixels are restored and the bound proves the labelling optimal.
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            if (result[x + width * y] != (x < 3 ? 0u : 1u)) {
                return 1;
            }
        }
    }
    return trws.value() - trws.bound() < 1e-5 ? 0 : 1;
}
