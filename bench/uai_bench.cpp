// Reading speed of UAI model files: a 1000 x 1000 grid with 4 labels (one unary factor per
// pixel and one pairwise factor per edge, about 3 million factors) read from a file in the
// current folder (in the page cache after the first run), next to
// converting every token of the same text with std::from_chars alone. Counters: MB/s, and the
// peak and the kept heap bytes per factor of the read model (counted by operator new below).
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "kovarn/io/uai.hpp"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

} // namespace

// Every allocation carries its size in front, so that the live total can be kept.
void* operator new(std::size_t size) {
    void* block = std::malloc(size + 16);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = liveBytes += size;
    std::size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {}
    return static_cast<char*>(block) + 16;
}

void operator delete(void* p) noexcept {
    if (p != nullptr) {
        void* block = static_cast<char*>(p) - 16;
        liveBytes -= *static_cast<std::size_t*>(block);
        std::free(block);
    }
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// The model file of a width x height grid with the given labels and random potentials.
const std::string& gridText(std::size_t width, std::size_t height, std::size_t labels) {
    static std::string text;
    if (!text.empty()) {
        return text;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> potential(0.01, 1.0);
    std::ostringstream out;
    const std::size_t n = width * height;
    const std::size_t edges = (width - 1) * height + width * (height - 1);
    out << "MARKOV\n" << n << '\n';
    for (std::size_t v = 0; v < n; ++v) {
        out << labels << (v + 1 == n ? '\n' : ' ');
    }
    out << n + edges << '\n';
    for (std::size_t v = 0; v < n; ++v) {
        out << "1 " << v << '\n';
    }
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t v = x + width * y;
            if (x + 1 < width) {
                out << "2 " << v << ' ' << v + 1 << '\n';
            }
            if (y + 1 < height) {
                out << "2 " << v << ' ' << v + width << '\n';
            }
        }
    }
    auto table = [&](std::size_t size) {
        out << '\n' << size << '\n';
        for (std::size_t i = 0; i < size; ++i) {
            out << potential(rng) << (i + 1 == size ? '\n' : ' ');
        }
    };
    for (std::size_t v = 0; v < n; ++v) {
        table(labels);
    }
    for (std::size_t e = 0; e < edges; ++e) {
        table(labels * labels);
    }
    text = out.str();
    return text;
}

void BM_ReadGridModel(benchmark::State& state) {
    const std::string& text = gridText(1000, 1000, 4);
    std::size_t factors = 0;
    double peakPerFactor = 0.0, keptPerFactor = 0.0;
    const std::string path = "kovarn_uai_bench_grid.uai";
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    for (auto _ : state) {
        const std::size_t before = liveBytes.load();
        peakBytes = before;
        {
            const kovarn::uai::Model gm = kovarn::uai::readModel(path);
            factors = gm.numberOfFactors();
            keptPerFactor = static_cast<double>(liveBytes.load() - before) / factors;
            benchmark::DoNotOptimize(&gm);
            state.PauseTiming();
        }
        state.ResumeTiming();
        // The file's text held by the reader counts towards the peak; subtract it.
        peakPerFactor = static_cast<double>(peakBytes.load() - before - text.size()) / factors;
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["factors"] = static_cast<double>(factors);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["peak_B_per_factor"] = peakPerFactor;
    state.counters["model_B_per_factor"] = keptPerFactor;
}
BENCHMARK(BM_ReadGridModel)->Unit(benchmark::kMillisecond)->Iterations(3);

// Only the number conversions: every token of the same text through std::from_chars.
void BM_FromCharsSameText(benchmark::State& state) {
    const std::string& text = gridText(1000, 1000, 4);
    for (auto _ : state) {
        double sum = 0.0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            while (p < end && (*p == ' ' || *p == '\n')) {
                ++p;
            }
            const char* q = p;
            while (q < end && *q != ' ' && *q != '\n') {
                ++q;
            }
            double value = 0.0;
            std::from_chars(p, q, value);
            sum += value;
            p = q;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FromCharsSameText)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
