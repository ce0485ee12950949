// The model library's own optimisers on grid models built as factor graphs:
// - one TRWS iteration on a 256 x 256 grid with 16 labels and one shared truncated-linear table,
//   next to one iteration of the grid engine's TRW-S given the same table (FIXED_MATRIX, O(K^2)
//   messages) and given its truncation parameters (linear-time messages); and the two
//   interleaved, one iteration each per round: native_over_engine is the median ratio of the
//   native iteration to the grid engine's (truncation parameters), bounds_agree whether both
//   bounds match to 1e-6 relative (the native bound is a float) after the last round;
// - one BeliefPropagation iteration on the same model;
// - AlphaExpansion to convergence on a 128 x 128 grid, 16 labels, 8-connected Potts;
// - the cost of one iteration (TRWS, BP, ICM) or sweep (expansion, swap) from 64^2 to 512^2,
//   reported per factor, which stays flat when the cost grows linearly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/external/alphabetaswap.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/trws.hpp"

#include "kovarn/mrf/TRW-S.h"

#include "grid_models.h"

namespace {

typedef kovarn::GraphicalModelType Model;

constexpr std::size_t kLabels = 16;

// A w x h grid, pixel p = x + w * y, with random integer data costs in [0, 20] and one shared
// pairwise table: truncated linear 10 * min(|a - b|, 4), or Potts 10 * [a != b]. The data costs
// are also returned pixel-major for the grid engine.
struct Grid {
    std::unique_ptr<Model> model;
    std::vector<double> data;
    std::vector<double> table;
    std::size_t factors = 0;

    Grid(std::size_t w, std::size_t h, bool potts, bool diagonals) {
        const std::vector<std::size_t> labels(w * h, kLabels);
        model = std::make_unique<Model>(Model::SpaceType(labels.begin(), labels.end()));
        std::mt19937 rng(7);
        data.resize(w * h * kLabels);
        const std::size_t unaryShape[] = {kLabels};
        for (std::size_t p = 0; p < w * h; ++p) {
            Model::ExplicitFunctionType f(unaryShape, unaryShape + 1);
            for (std::size_t l = 0; l < kLabels; ++l) {
                data[p * kLabels + l] = static_cast<double>(rng() % 21);
                f(l) = static_cast<float>(data[p * kLabels + l]);
            }
            const auto id = model->addFunction(f);
            model->addFactor(id, &p, &p + 1);
        }
        const std::size_t pairShape[] = {kLabels, kLabels};
        Model::ExplicitFunctionType pair(pairShape, pairShape + 2);
        table.resize(kLabels * kLabels);
        for (std::size_t b = 0; b < kLabels; ++b) {
            for (std::size_t a = 0; a < kLabels; ++a) {
                const std::size_t d = a > b ? a - b : b - a;
                const double value = potts ? (d == 0 ? 0.0 : 10.0) : 10.0 * std::min<double>(d, 4);
                table[a + kLabels * b] = value;
                pair(a, b) = static_cast<float>(value);
            }
        }
        const auto id = model->addFunction(pair);
        bench_grid::forEachNeighbourPair(w, h, diagonals, [&](std::size_t p, std::size_t q) {
            bench_grid::addPairFactor(*model, id, p, q);
        });
        factors = model->numberOfFactors();
    }
};

Grid& grid256() {
    static Grid g(256, 256, false, false);
    return g;
}

void perFactor(benchmark::State& state, std::size_t factors) {
    state.counters["per_factor"] = benchmark::Counter(
        static_cast<double>(factors),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One call of infer() = one iteration (or sweep); the optimiser persists across calls.
template<class INF>
void oneStep(benchmark::State& state, const Grid& g) {
    typename INF::Parameter parameter;
    parameter.maxIterations_ = 1;
    INF inf(*g.model, parameter);
    for (auto _ : state) {
        inf.infer();
        benchmark::DoNotOptimize(inf.bound());
    }
    perFactor(state, g.factors);
}

template<class INF>
void stepOf256(benchmark::State& state) {
    oneStep<INF>(state, grid256());
}

void TrwsOf256(benchmark::State& state) {
    kovarn::TRWS<Model>::Parameter parameter(1, -1.0);
    kovarn::TRWS<Model> inf(*grid256().model, parameter);
    for (auto _ : state) {
        inf.infer();
        benchmark::DoNotOptimize(inf.bound());
    }
    perFactor(state, grid256().factors);
    // One message of K doubles per edge, shared by its two directions.
    state.counters["message_bytes_per_directed_edge_label"] = sizeof(double) / 2.0;
}

// The grid engine on the same energy; range(0) = 0: the shared table, 1: truncation parameters.
void GridEngineTrwsOf256(benchmark::State& state) {
    Grid& g = grid256();
    std::vector<double> ones(256 * 256, 1.0);
    mrfLib::DataCost data(g.data.data());
    std::unique_ptr<mrfLib::SmoothnessCost> smooth;
    if (state.range(0) == 0) {
        smooth = std::make_unique<mrfLib::SmoothnessCost>(g.table.data(), ones.data(), ones.data());
    } else {
        smooth = std::make_unique<mrfLib::SmoothnessCost>(1, 4.0, 10.0);
    }
    mrfLib::EnergyFunction energy(&data, smooth.get());
    mrfLib::TRWS trws(256, 256, static_cast<int>(kLabels), &energy);
    trws.initialize();
    trws.clearAnswer();
    float t;
    for (auto _ : state) {
        trws.optimize(1, t);
        benchmark::DoNotOptimize(trws.lowerBound());
    }
    perFactor(state, g.factors);
}

// The native TRWS and the grid engine (truncation parameters) one iteration each, in turn.
void NativeAgainstGridEngine(benchmark::State& state) {
    Grid& g = grid256();
    mrfLib::DataCost data(g.data.data());
    mrfLib::SmoothnessCost smooth(1, 4.0, 10.0);
    mrfLib::EnergyFunction energy(&data, &smooth);
    mrfLib::TRWS engine(256, 256, static_cast<int>(kLabels), &energy);
    engine.initialize();
    engine.clearAnswer();
    // The decomposition into rows and columns, as the grid engine weighs its beliefs.
    kovarn::TRWS<Model>::Parameter parameter(1, -1.0);
    parameter.nodeWeight_ = 0.5;
    kovarn::TRWS<Model> native(*g.model, parameter);
    auto seconds = [](auto run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> ratios;
    float t;
    for (auto _ : state) {
        const double a = seconds([&] { native.infer(); });
        const double b = seconds([&] { engine.optimize(1, t); });
        ratios.push_back(a / b);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["native_over_engine"] = ratios[ratios.size() / 2];
    const double x = native.bound();
    const double y = engine.lowerBound();
    state.counters["bounds_agree"] = std::fabs(x - y) <= 1e-6 * std::max(1.0, std::fabs(y));
}

void ExpansionToConvergence(benchmark::State& state) {
    static const Grid g(128, 128, true, true);
    std::size_t sweeps = 0;
    for (auto _ : state) {
        kovarn::AlphaExpansion<Model> inf(*g.model);
        kovarn::TimingVisitor<kovarn::AlphaExpansion<Model>> visitor(
            0, std::numeric_limits<double>::infinity(), -1.0);
        inf.infer(visitor);
        sweeps = visitor.steps().size();
        benchmark::DoNotOptimize(inf.value());
    }
    state.counters["sweeps"] = static_cast<double>(sweeps);
}

// range(0) is the side of the grid.
template<class INF>
void Scaling(benchmark::State& state) {
    const std::size_t side = static_cast<std::size_t>(state.range(0));
    const Grid g(side, side, false, false);
    oneStep<INF>(state, g);
}

} // namespace

BENCHMARK(TrwsOf256)->Unit(benchmark::kMillisecond);
BENCHMARK(GridEngineTrwsOf256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(NativeAgainstGridEngine)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(stepOf256<kovarn::BeliefPropagation<Model>>)->Unit(benchmark::kMillisecond);
BENCHMARK(ExpansionToConvergence)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Scaling<kovarn::TRWS<Model>>)
    ->RangeMultiplier(2)
    ->Range(64, 512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Scaling<kovarn::BeliefPropagation<Model>>)
    ->RangeMultiplier(2)
    ->Range(64, 512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Scaling<kovarn::ICM<Model>>)
    ->RangeMultiplier(2)
    ->Range(64, 512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Scaling<kovarn::AlphaExpansion<Model>>)
    ->RangeMultiplier(2)
    ->Range(64, 512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Scaling<kovarn::AlphaBetaSwap<Model>>)
    ->RangeMultiplier(2)
    ->Range(64, 256)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
