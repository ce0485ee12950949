// Message passing on a stereo-sized problem: one iteration (optimize(1, t)) of TRWS, BPS and
// MaxProdBP on a 384 x 288 grid with 16 labels, for truncated linear, truncated quadratic, a fixed
// label-pair table and a callback. Reports the time per pixel and label (and per pixel and label
// squared for the table and callback forms, whose messages cost O(K^2)) and the peak heap memory
// the optimiser holds (its arrays, not the energy's), tracked by the operator new below.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"

namespace {

// Live and peak bytes of everything allocated with new, single-threaded.
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;
constexpr std::size_t kHeader = 16; // keeps the returned block aligned as malloc's

void* trackedAlloc(std::size_t n) noexcept {
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) {
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = n;
    liveBytes += n;
    peakBytes = std::max(peakBytes, liveBytes);
    return static_cast<char*>(block) + kHeader;
}

void trackedFree(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    void* block = static_cast<char*>(p) - kHeader;
    liveBytes -= *static_cast<std::size_t*>(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t n) {
    if (void* p = trackedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = trackedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return trackedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return trackedAlloc(n); }
void operator delete(void* p) noexcept { trackedFree(p); }
void operator delete[](void* p) noexcept { trackedFree(p); }
void operator delete(void* p, std::size_t) noexcept { trackedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { trackedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { trackedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { trackedFree(p); }

namespace {

using namespace mrfLib;

constexpr int kWidth = 384;
constexpr int kHeight = 288;
constexpr int kLabels = 16;
constexpr int kPixels = kWidth * kHeight;

enum Form { TRUNCATED_LINEAR, TRUNCATED_QUADRATIC, TABLE, CALLBACK };
const char* const kFormNames[] = {"truncated_linear", "truncated_quadratic", "table", "callback"};

// A stereo-like energy: absolute intensity differences of a random image pair as data costs,
// edge weights that fall at intensity edges.
struct Problem {
    std::vector<double> D, V, hWeights, vWeights;

    Problem() : D(kPixels * kLabels), V(kLabels * kLabels), hWeights(kPixels), vWeights(kPixels) {
        std::mt19937 rng(1);
        std::vector<int> left(kPixels), right(kPixels);
        for (int& v : left) v = static_cast<int>(rng() % 64);
        for (int& v : right) v = static_cast<int>(rng() % 64);
        for (int p = 0; p < kPixels; ++p) {
            const int x = p % kWidth;
            for (int l = 0; l < kLabels; ++l) {
                const int q = x >= l ? p - l : p;
                D[p * kLabels + l] = std::abs(left[p] - right[q]);
            }
            hWeights[p] = x + 1 < kWidth && std::abs(left[p] - left[p + 1]) > 32 ? 1.0 : 2.0;
            vWeights[p] =
                p + kWidth < kPixels && std::abs(left[p] - left[p + kWidth]) > 32 ? 1.0 : 2.0;
        }
        for (int a = 0; a < kLabels; ++a) {
            for (int b = 0; b < kLabels; ++b)
                V[a * kLabels + b] = std::min(std::abs(a - b), 4) * 10.0;
        }
    }
};

Problem& problem() {
    static Problem instance;
    return instance;
}

double smoothCallback(int p1, int p2, int l1, int l2) {
    const int p = std::min(p1, p2);
    const bool horizontal = std::abs(p1 - p2) == 1;
    const double w = horizontal ? problem().hWeights[p] : problem().vWeights[p];
    return w * problem().V[l1 * kLabels + l2];
}

template<class Optimiser>
void oneIteration(benchmark::State& state, Form form) {
    Problem& pb = problem();
    DataCost data(pb.D.data());
    std::unique_ptr<SmoothnessCost> smooth;
    switch (form) {
    case TRUNCATED_LINEAR:
        smooth =
            std::make_unique<SmoothnessCost>(1, 4.0, 10.0, pb.hWeights.data(), pb.vWeights.data());
        break;
    case TRUNCATED_QUADRATIC:
        smooth =
            std::make_unique<SmoothnessCost>(2, 16.0, 2.0, pb.hWeights.data(), pb.vWeights.data());
        break;
    case TABLE:
        smooth =
            std::make_unique<SmoothnessCost>(pb.V.data(), pb.hWeights.data(), pb.vWeights.data());
        break;
    case CALLBACK:
        smooth = std::make_unique<SmoothnessCost>(&smoothCallback);
        break;
    }
    EnergyFunction energy(&data, smooth.get());

    const std::size_t baseline = liveBytes;
    peakBytes = liveBytes;
    {
        Optimiser opt(kWidth, kHeight, kLabels, &energy);
        opt.initialize();
        opt.clearAnswer();
        float t;
        for (auto _ : state) {
            opt.optimize(1, t);
            benchmark::DoNotOptimize(opt.getAnswerPtr()[0]);
        }
    }
    state.counters["peak_MiB"] = static_cast<double>(peakBytes - baseline) / (1024.0 * 1024.0);

    using benchmark::Counter;
    const auto perItem = Counter::kIsIterationInvariantRate | Counter::kInvert;
    state.counters["per_pixel_label"] = Counter(static_cast<double>(kPixels) * kLabels, perItem);
    if (form == TABLE || form == CALLBACK) {
        state.counters["per_pixel_label2"] =
            Counter(static_cast<double>(kPixels) * kLabels * kLabels, perItem);
    }
}

template<class Optimiser>
void registerAll(const char* name) {
    for (int form = TRUNCATED_LINEAR; form <= CALLBACK; ++form) {
        benchmark::RegisterBenchmark((std::string(name) + "/" + kFormNames[form]).c_str(),
                                     &oneIteration<Optimiser>, static_cast<Form>(form))
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    problem();
    registerAll<TRWS>("TRWS");
    registerAll<BPS>("BPS");
    registerAll<MaxProdBP>("MaxProdBP");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident set size of the process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
