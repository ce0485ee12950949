// Grid recognition (isGrid) on square 4-connected grid models of 64 x 64, 256 x 256 and
// 512 x 512 binary variables, numbered row by row, with one unary factor per variable and one
// Potts factor per edge (one shared table per order, as the synthetic generator builds them).
// Each model is built once; only isGrid is timed. The result is checked before timing.
// The counter "per_variable" is the time of one call divided by the number of variables.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"

#include "grid_models.h"

namespace {

typedef kovarn::GraphicalModelType Model;
typedef Model::ExplicitFunctionType Function;

std::unique_ptr<Model> buildGrid(const std::size_t size) {
    const std::size_t n = size * size;
    std::vector<std::size_t> labels(n, 2);
    std::unique_ptr<Model> gm(new Model(Model::SpaceType(labels.begin(), labels.end())));
    const std::size_t unaryShape[] = {2};
    Function unary(unaryShape, unaryShape + 1, 0.0f);
    unary(1) = 1.0f;
    const Model::FunctionIdentifier unaryId = gm->addFunction(unary);
    const std::size_t pairShape[] = {2, 2};
    Function potts(pairShape, pairShape + 2, 0.0f);
    potts(1, 0) = 1.0f;
    potts(0, 1) = 1.0f;
    const Model::FunctionIdentifier pottsId = gm->addFunction(potts);
    for (std::size_t v = 0; v < n; ++v) {
        gm->addFactor(unaryId, &v, &v + 1);
    }
    bench_grid::forEachNeighbourPair(size, size, false, [&](std::size_t p, std::size_t q) {
        bench_grid::addPairFactor(*gm, pottsId, p, q);
    });
    return gm;
}

const Model& gridModel(const std::size_t size) {
    static std::map<std::size_t, std::unique_ptr<Model>> models;
    std::unique_ptr<Model>& gm = models[size];
    if (!gm) {
        gm = buildGrid(size);
        tensa::Matrix<std::size_t> grid;
        bool ok = gm->isGrid(grid) && grid.shape(0) == size && grid.shape(1) == size;
        for (std::size_t i = 0; ok && i < size * size; ++i) {
            ok = grid(i) == i;
        }
        if (!ok) {
            std::fprintf(stderr, "isGrid does not recover the %zu x %zu grid\n", size, size);
            std::exit(1);
        }
    }
    return *gm;
}

void BM_IsGrid(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const Model& gm = gridModel(size);
    tensa::Matrix<std::size_t> grid;
    for (auto _ : state) {
        const bool isGrid = gm.isGrid(grid);
        benchmark::DoNotOptimize(isGrid);
        benchmark::ClobberMemory();
    }
    state.counters["variables"] = static_cast<double>(size * size);
    state.counters["per_variable"] = benchmark::Counter(
        static_cast<double>(size * size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_IsGrid)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
