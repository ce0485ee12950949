// The grid API against the MRF library's optimiser run directly on the same arrays: a
// 384 x 288 image with 16 labels, truncated linear smoothness (truncation 4, weight 2) and
// random data costs, 10 TRW-S iterations (and 10 ICM sweeps, 2 expansion sweeps). The direct run
// makes the same single steps and reads the same energy and bound after each, so the difference
// is what the API adds: checks, the energy arrays, best-labelling bookkeeping.
// Also 8 problems on 8 threads against the same 8 one after the other.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "kovarn/grid/solve.hpp"

#include "kovarn/mrf/GCoptimization.h"
#include "kovarn/mrf/ICM.h"
#include "kovarn/mrf/TRW-S.h"
#include "kovarn/mrf/mrf.h"

namespace {

constexpr int kWidth = 384;
constexpr int kHeight = 288;
constexpr int kLabels = 16;
constexpr double kTruncation = 4.0;
constexpr double kWeight = 2.0;

std::vector<double> costs(unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> cost(0.0, 10.0);
    std::vector<double> d(static_cast<std::size_t>(kWidth) * kHeight * kLabels);
    for (double& c : d) c = cost(generator);
    return d;
}

kovarn::grid::Problem problem(unsigned seed) {
    const std::vector<double> d = costs(seed);
    kovarn::grid::Problem p(kWidth, kHeight, kLabels, d.data(), kovarn::grid::Layout::LabelFastest);
    p.setSmoothness(kovarn::grid::Smoothness::truncatedLinear(kTruncation), kWeight);
    // The direct runs start from label 0: so does the API here, for the same work.
    p.setInitialLabels(std::vector<int>(p.pixels(), 0));
    return p;
}

void BM_GridSolve(benchmark::State& state, kovarn::grid::Method method, std::size_t iterations) {
    const kovarn::grid::Problem p = problem(1);
    kovarn::grid::Options options;
    options.iterations = iterations;
    for (auto _ : state) {
        const kovarn::grid::Result r = kovarn::grid::solve(p, method, options);
        benchmark::DoNotOptimize(r.energy);
    }
}

// The optimiser alone, single steps with the energy (and bound) read after each; ICM stops
// once a sweep does not lower the energy, as the API does.
template<class Optimiser>
void BM_Direct(benchmark::State& state) {
    const auto iterations = static_cast<std::size_t>(state.range(0));
    const bool local = std::is_same<Optimiser, mrfLib::ICM>::value;
    std::vector<double> d = costs(1);
    for (auto _ : state) {
        mrfLib::DataCost data(d.data());
        mrfLib::SmoothnessCost smoothness(1, kTruncation, kWeight);
        mrfLib::EnergyFunction energy(&data, &smoothness);
        Optimiser mrf(kWidth, kHeight, kLabels, &energy);
        mrf.initialize();
        mrf.clearAnswer();
        double e = mrf.totalEnergy();
        for (std::size_t i = 0; i < iterations; ++i) {
            float seconds = 0.0f;
            mrf.optimize(1, seconds);
            const double before = e;
            e = mrf.totalEnergy();
            benchmark::DoNotOptimize(mrf.lowerBound());
            if (local && !(e < before)) break;
        }
        benchmark::DoNotOptimize(e);
    }
}

void BM_DirectExpansion(benchmark::State& state, std::size_t sweeps) {
    std::vector<double> d = costs(1);
    std::vector<int> order(kLabels);
    std::iota(order.begin(), order.end(), 0);
    for (auto _ : state) {
        mrfLib::DataCost data(d.data());
        mrfLib::SmoothnessCost smoothness(1, kTruncation, kWeight);
        mrfLib::EnergyFunction energy(&data, &smoothness);
        mrfLib::Expansion mrf(kWidth, kHeight, kLabels, &energy);
        mrf.initialize();
        mrf.clearAnswer();
        std::mt19937 generator(0);
        double e = mrf.totalEnergy();
        for (std::size_t i = 0; i < sweeps; ++i) {
            const double before = e;
            std::shuffle(order.begin(), order.end(), generator);
            for (int alpha : order) e = mrf.alpha_expansion(alpha);
            if (!(e < before)) break;
        }
        benchmark::DoNotOptimize(e);
    }
}

// 8 TRW-S solves of 10 iterations, on `threads` threads.
void BM_EightProblems(benchmark::State& state) {
    const std::size_t threads = static_cast<std::size_t>(state.range(0));
    std::vector<kovarn::grid::Problem> problems;
    for (unsigned i = 0; i < 8; ++i) problems.push_back(problem(10 + i));
    kovarn::grid::Options options;
    options.iterations = 10;
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (std::size_t i = t; i < problems.size(); i += threads) {
                    benchmark::DoNotOptimize(
                        kovarn::grid::solve(problems[i], kovarn::grid::Method::TRWS, options)
                            .energy);
                }
            });
        }
        for (std::thread& thread : pool) thread.join();
    }
}

BENCHMARK_CAPTURE(BM_GridSolve, trws, kovarn::grid::Method::TRWS, 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Direct, mrfLib::TRWS)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GridSolve, icm, kovarn::grid::Method::ICM, 10)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Direct, mrfLib::ICM)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GridSolve, expansion, kovarn::grid::Method::EXPANSION, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirectExpansion, sweeps, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightProblems)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
