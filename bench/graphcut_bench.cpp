// One alpha-expansion sweep and one alpha-beta swap sweep on a 384 x 288 grid with 16 labels,
// from the all-zero labelling, with Potts and with truncated linear smoothness. The data costs
// are seeded and stereo-like: a piecewise-constant label map (horizontal bands of slanted
// blocks) observed through noise, cost min(|observed - label|, 8). The label order is fixed so
// that every run does the same work. The counter "energy" is the energy after the sweep.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "kovarn/mrf/GCoptimization.h"

#include "sweeps.h"

namespace {

constexpr int kWidth = 384;
constexpr int kHeight = 288;
constexpr int kLabels = 16;
constexpr double kLambda = 4.0;

const std::vector<double>& dataCosts() {
    static const std::vector<double> costs = [] {
        std::mt19937 rng(2718u);
        std::normal_distribution<double> noise(0.0, 1.5);
        std::vector<double> d(static_cast<std::size_t>(kWidth) * kHeight * kLabels);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const int truth = ((x / 48) * 5 + (y / 36) * 3) % kLabels;
                const double observed = truth + noise(rng);
                const std::size_t p =
                    static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * kWidth;
                for (int l = 0; l < kLabels; ++l)
                    d[p * kLabels + l] = std::fmin(std::fabs(observed - l), 8.0);
            }
        }
        return d;
    }();
    return costs;
}

std::vector<double>& pottsTable() {
    static std::vector<double> V = [] {
        std::vector<double> v(kLabels * kLabels);
        for (int a = 0; a < kLabels; ++a)
            for (int b = 0; b < kLabels; ++b) v[a * kLabels + b] = a == b ? 0.0 : kLambda;
        return v;
    }();
    return V;
}

template<class Optimiser>
void runSweep(benchmark::State& state, bool potts) {
    mrfLib::DataCost data(const_cast<double*>(dataCosts().data()));
    mrfLib::SmoothnessCost pottsCost(pottsTable().data(), nullptr, nullptr);
    pottsCost.m_hasEdgeWeights = false;
    mrfLib::SmoothnessCost truncatedCost(1, 4.0, kLambda / 2);
    mrfLib::EnergyFunction energy(&data, potts ? &pottsCost : &truncatedCost);
    Optimiser g(kWidth, kHeight, kLabels, &energy);
    g.initialize();
    bool randomOrder = false;
    g.setParameters(1, &randomOrder);
    bench_sweeps::timeOneSweep(state, g);
    state.counters["energy"] = g.totalEnergy();
}

void BM_ExpansionSweepPotts(benchmark::State& state) { runSweep<mrfLib::Expansion>(state, true); }
void BM_ExpansionSweepTruncatedLinear(benchmark::State& state) {
    runSweep<mrfLib::Expansion>(state, false);
}
void BM_SwapSweepPotts(benchmark::State& state) { runSweep<mrfLib::Swap>(state, true); }
void BM_SwapSweepTruncatedLinear(benchmark::State& state) { runSweep<mrfLib::Swap>(state, false); }

BENCHMARK(BM_ExpansionSweepPotts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpansionSweepTruncatedLinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapSweepPotts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapSweepTruncatedLinear)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
