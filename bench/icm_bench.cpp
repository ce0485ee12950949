// One ICM sweep over a 512 x 512 grid with 16 labels, from the all-zero labelling: once with
// an array data cost and the truncated linear smoothness cost (tabulated by ICM), once with
// both costs as callbacks computing the same values. The counter "per_pixel_label" is the
// time of one sweep divided by pixels x labels.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kovarn/mrf/ICM.h"

#include "sweeps.h"

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 512;
constexpr int kLabels = 16;
constexpr int kTruncation = 4;
constexpr double kLambda = 2.0;

// Pixel-major data costs, the same in every run.
const std::vector<double>& dataCosts() {
    static const std::vector<double> costs = [] {
        std::srand(12345);
        std::vector<double> d(static_cast<std::size_t>(kWidth) * kHeight * kLabels);
        for (double& c : d) c = std::rand() % 100;
        return d;
    }();
    return costs;
}

// Set before the callback benchmark runs, so that the callback is a plain array read.
const double* callbackCosts = nullptr;

double dataCallback(int pixel, int label) {
    return callbackCosts[static_cast<std::size_t>(pixel) * kLabels + label];
}

double smoothCallback(int, int, int label1, int label2) {
    const int d = label1 > label2 ? label1 - label2 : label2 - label1;
    return kLambda * (d < kTruncation ? d : kTruncation);
}

void runSweeps(benchmark::State& state, mrfLib::EnergyFunction* energy) {
    mrfLib::ICM icm(kWidth, kHeight, kLabels, energy);
    icm.initialize();
    bench_sweeps::timeOneSweep(state, icm);
    state.counters["per_pixel_label"] = benchmark::Counter(
        static_cast<double>(kWidth) * kHeight * kLabels,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["energy"] = icm.totalEnergy();
}

void BM_IcmSweepArrayTruncatedLinear(benchmark::State& state) {
    mrfLib::DataCost data(const_cast<double*>(dataCosts().data()));
    mrfLib::SmoothnessCost smooth(1, kTruncation, kLambda);
    mrfLib::EnergyFunction energy(&data, &smooth);
    runSweeps(state, &energy);
}
BENCHMARK(BM_IcmSweepArrayTruncatedLinear)->Unit(benchmark::kMillisecond);

void BM_IcmSweepCallbacks(benchmark::State& state) {
    callbackCosts = dataCosts().data();
    mrfLib::DataCost data(dataCallback);
    mrfLib::SmoothnessCost smooth(smoothCallback);
    mrfLib::EnergyFunction energy(&data, &smooth);
    runSweeps(state, &energy);
}
BENCHMARK(BM_IcmSweepCallbacks)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
