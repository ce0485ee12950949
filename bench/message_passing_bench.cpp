// Message passing: one iteration (optimize(1, t)) of TRWS, BPS and MaxProdBP on a 384 x 288 grid
// with 16 labels for truncated linear, truncated quadratic, a fixed label-pair table and a
// callback, and the table on 256 x 256 with 64 and 128 labels (the growth in labels). Each run
// reports its median time per iteration, the memory floor timed after every iteration (the
// streaming passes over the data and messages that an iteration's two sweeps must make), the
// median ratio of the two, x_floor, and the peak heap memory the optimiser holds, tracked by the
// operator new below. KOVARN_MRF_BASELINE=1 runs the optimisers' baseline instruction set.
//
// The threads runs (names with "threads") take one problem of 1000 x 1000 x 16 and, in every
// round, one iteration with 1, 2, 4, 8 and all hardware threads in turn, each followed by the
// memory floor on as many threads (each streaming its share of the pixels): ms_<t>t is the median
// time per iteration, speedup_<t>t the median ratio of the one-thread time to it in the same
// round, x_floor_<t>t the median ratio to the floor of the same threads; bytes_per_pixel_label is
// the optimiser's peak heap per pixel and label beyond the caller's cost array.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"

namespace {

// Live and peak bytes of everything allocated with new (threads free what the caller allocated).
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t kHeader = 16; // keeps the returned block aligned as malloc's

// Not inlined: GCC would take the size header in front of a block for an access out of bounds.
__attribute__((noinline)) void* trackedAlloc(std::size_t n) noexcept {
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) {
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = n;
    const std::size_t live = liveBytes += n;
    std::size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {}
    return static_cast<char*>(block) + kHeader;
}

__attribute__((noinline)) void trackedFree(void* p) noexcept {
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

enum Form { TRUNCATED_LINEAR, TRUNCATED_QUADRATIC, TABLE, CALLBACK };
const char* const kFormNames[] = {"truncated_linear", "truncated_quadratic", "table", "callback"};

struct Size {
    int width, height, labels;
};
// The stereo-sized grid of every form, and the two table sizes whose ratio gives the growth
// exponent in the number of labels.
constexpr Size kStereo{384, 288, 16};
constexpr Size kWide64{256, 256, 64};
constexpr Size kWide128{256, 256, 128};

// A stereo-like energy: absolute intensity differences of a random image pair as data costs,
// edge weights that fall at intensity edges, a truncated linear label-pair table.
struct Problem {
    Size size;
    std::vector<double> D, V, hWeights, vWeights;

    explicit Problem(Size s) : size(s) {
        const int pixels = s.width * s.height;
        const int n = s.labels;
        D.resize(static_cast<std::size_t>(pixels) * n);
        V.resize(static_cast<std::size_t>(n) * n);
        hWeights.resize(pixels);
        vWeights.resize(pixels);
        std::mt19937 rng(1);
        std::vector<int> left(pixels), right(pixels);
        for (int& v : left) v = static_cast<int>(rng() % 64);
        for (int& v : right) v = static_cast<int>(rng() % 64);
        for (int p = 0; p < pixels; ++p) {
            const int x = p % s.width;
            for (int l = 0; l < n; ++l) {
                const int q = x >= l ? p - l : p;
                D[static_cast<std::size_t>(p) * n + l] = std::abs(left[p] - right[q]);
            }
            hWeights[p] = x + 1 < s.width && std::abs(left[p] - left[p + 1]) > 32 ? 1.0 : 2.0;
            vWeights[p] =
                p + s.width < pixels && std::abs(left[p] - left[p + s.width]) > 32 ? 1.0 : 2.0;
        }
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b)
                V[static_cast<std::size_t>(a) * n + b] = std::min(std::abs(a - b), 4) * 10.0;
        }
    }
};

Problem& problem(Size s) {
    static std::map<int, std::unique_ptr<Problem>> instances;
    std::unique_ptr<Problem>& p = instances[s.width * 1000000 + s.height * 1000 + s.labels];
    if (!p) p = std::make_unique<Problem>(s);
    return *p;
}

double smoothCallback(int p1, int p2, int l1, int l2) {
    const Problem& pb = problem(kStereo);
    const int p = std::min(p1, p2);
    const bool horizontal = std::abs(p1 - p2) == 1;
    const double w = horizontal ? pb.hWeights[p] : pb.vWeights[p];
    return w * pb.V[l1 * kStereo.labels + l2];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The memory floor of one iteration: the streaming passes its two sweeps cannot avoid, each
// reading the data costs and reading and writing the message store once (doubles for the
// sequential passers, in raster order and back; floats and four messages per pixel for max-product
// BP).
template<class Value>
class MemoryFloor {
public:
    MemoryFloor(const Problem& pb, int messagesPerPixel)
        : n_(static_cast<std::size_t>(pb.size.labels)), messagesPerPixel_(messagesPerPixel),
          data_(pb.D.begin(), pb.D.end()), messages_(pb.D.size() * messagesPerPixel, Value(0)) {}

    // Seconds of one run of both passes; with several threads each makes them over its share of
    // the pixels.
    double run(int threads = 1) {
        const std::size_t pixels = data_.size() / n_;
        auto passes = [&](std::size_t first, std::size_t last) {
            for (std::size_t p = first; p < last; ++p) touch(p);
            for (std::size_t p = last; p-- > first;) touch(p);
        };
        const auto start = std::chrono::steady_clock::now();
        if (threads <= 1) {
            passes(0, pixels);
        } else {
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back(passes, pixels * t / threads, pixels * (t + 1) / threads);
            }
            for (std::thread& thread : pool) thread.join();
        }
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    void touch(std::size_t p) {
        const Value* d = data_.data() + p * n_;
        Value* m = messages_.data() + p * n_ * messagesPerPixel_;
        for (int k = 0; k < messagesPerPixel_; ++k, m += n_) {
            for (std::size_t l = 0; l < n_; ++l) m[l] = m[l] * Value(0.5) + d[l];
        }
    }

    std::size_t n_;
    int messagesPerPixel_;
    std::vector<Value> data_, messages_;
};

// Median seconds per iteration of each benchmark, for the label-growth exponent printed at the end.
std::map<std::string, double>& medians() {
    static std::map<std::string, double> instance;
    return instance;
}

template<class Optimiser>
void oneIteration(benchmark::State& state, const std::string& name, Size size, Form form) {
    Problem& pb = problem(size);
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

    // The floor runs right after each iteration, so that the load of the shared host weighs on
    // both alike; the ratio is the median of the per-iteration ratios.
    const bool floats = std::is_same<Optimiser, MaxProdBP>::value;
    // The floor of the other kind runs on a one-pixel problem and is never timed.
    MemoryFloor<float> floatFloor(floats ? pb : problem({1, 1, 1}), 4);
    MemoryFloor<double> doubleFloor(floats ? problem({1, 1, 1}) : pb, 2);
    auto floorRun = [&] { return floats ? floatFloor.run() : doubleFloor.run(); };

    const std::size_t baseline = liveBytes;
    peakBytes = liveBytes.load();
    std::vector<double> seconds, floors, ratios;
    {
        Optimiser opt(size.width, size.height, size.labels, &energy);
        opt.initialize();
        opt.clearAnswer();
        float t;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            opt.optimize(1, t);
            benchmark::DoNotOptimize(opt.getAnswerPtr()[0]);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            state.PauseTiming();
            floors.push_back(floorRun());
            ratios.push_back(seconds.back() / floors.back());
            state.ResumeTiming();
        }
    }
    state.counters["peak_MiB"] = static_cast<double>(peakBytes - baseline) / (1024.0 * 1024.0);

    const double perIteration = median(seconds);
    medians()[name] = perIteration;
    state.counters["median_ms"] = perIteration * 1e3;
    state.counters["floor_ms"] = median(floors) * 1e3;
    state.counters["x_floor"] = median(ratios);
    const double cells = static_cast<double>(size.width) * size.height * size.labels;
    state.counters["ns_per_pixel_label"] = perIteration * 1e9 / cells;
}

constexpr Size kLarge{1000, 1000, 16};

std::vector<int> threadCounts() {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> counts{1, 2, 4, 8};
    if (all > 8) counts.push_back(all);
    return counts;
}

template<class Optimiser>
void threadScaling(benchmark::State& state, Form form) {
    Problem& pb = problem(kLarge);
    DataCost data(pb.D.data());
    SmoothnessCost smooth = form == TRUNCATED_LINEAR
        ? SmoothnessCost(1, 4.0, 10.0, pb.hWeights.data(), pb.vWeights.data())
        : form == TRUNCATED_QUADRATIC
        ? SmoothnessCost(2, 16.0, 2.0, pb.hWeights.data(), pb.vWeights.data())
        : SmoothnessCost(pb.V.data(), pb.hWeights.data(), pb.vWeights.data());
    EnergyFunction energy(&data, &smooth);
    const bool floats = std::is_same<Optimiser, MaxProdBP>::value;
    MemoryFloor<float> floatFloor(floats ? pb : problem({1, 1, 1}), 4);
    MemoryFloor<double> doubleFloor(floats ? problem({1, 1, 1}) : pb, 2);
    auto floorRun = [&](int t) { return floats ? floatFloor.run(t) : doubleFloor.run(t); };

    const std::vector<int> counts = threadCounts();
    std::map<int, std::vector<double>> seconds, speedups, ratios;
    const std::size_t baseline = liveBytes;
    peakBytes = liveBytes.load();
    {
        Optimiser opt(kLarge.width, kLarge.height, kLarge.labels, &energy);
        opt.initialize();
        opt.clearAnswer();
        float t;
        for (auto _ : state) {
            double one = 0;
            for (int threads : counts) {
                opt.setThreads(threads);
                const auto start = std::chrono::steady_clock::now();
                opt.optimize(1, t);
                benchmark::DoNotOptimize(opt.getAnswerPtr()[0]);
                const double s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (threads == 1) one = s;
                seconds[threads].push_back(s);
                speedups[threads].push_back(one / s);
                ratios[threads].push_back(s / floorRun(threads));
            }
        }
    }
    const double cells = static_cast<double>(kLarge.width) * kLarge.height * kLarge.labels;
    state.counters["bytes_per_pixel_label"] = static_cast<double>(peakBytes - baseline) / cells;
    for (int threads : counts) {
        const std::string suffix = "_" + std::to_string(threads) + "t";
        state.counters["ms" + suffix] = median(seconds[threads]) * 1e3;
        state.counters["speedup" + suffix] = median(speedups[threads]);
        state.counters["x_floor" + suffix] = median(ratios[threads]);
    }
}

std::string sizeName(Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
        std::to_string(s.labels);
}

template<class Optimiser>
void registerAll(const char* optimiser) {
    auto add = [&](Size size, Form form, int iterations) {
        const std::string name =
            std::string(optimiser) + "/" + kFormNames[form] + "/" + sizeName(size);
        benchmark::RegisterBenchmark(name.c_str(), &oneIteration<Optimiser>, name, size, form)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
    };
    for (int form = TRUNCATED_LINEAR; form <= CALLBACK; ++form) {
        add(kStereo, static_cast<Form>(form), 15);
    }
    add(kWide64, TABLE, 3);
    add(kWide128, TABLE, 3);
    for (Form form : {TRUNCATED_LINEAR, TRUNCATED_QUADRATIC, TABLE}) {
        const std::string name =
            std::string(optimiser) + "/threads/" + kFormNames[form] + "/" + sizeName(kLarge);
        benchmark::RegisterBenchmark(name.c_str(), &threadScaling<Optimiser>, form)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
}

} // namespace

int main(int argc, char** argv) {
    registerAll<TRWS>("TRWS");
    registerAll<BPS>("BPS");
    registerAll<MaxProdBP>("MaxProdBP");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Table cost grows as labels^e: e from the medians of the 64- and 128-label runs.
    for (const char* optimiser : {"TRWS", "BPS", "MaxProdBP"}) {
        const std::string prefix = std::string(optimiser) + "/table/";
        const auto small = medians().find(prefix + sizeName(kWide64));
        const auto large = medians().find(prefix + sizeName(kWide128));
        if (small != medians().end() && large != medians().end()) {
            std::printf("%s table: time grows as labels^%.2f from 64 to 128 labels\n", optimiser,
                        std::log2(large->second / small->second));
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident set size of the process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
