// Reading speed of UAI model files: a 1000 x 1000 grid with 4 labels (one unary factor per
// pixel and one pairwise factor per edge, about 3 million factors) read from a file in the
// current folder (in the page cache after it is written), next to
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

#include "grid_models.h"

namespace {

// Heap accounting, on only in the memory benchmark so that the timed runs pay nothing for it.
std::atomic<bool> counting{false};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

} // namespace

// GCC takes the free below for a mismatch with operator new, which it replaces here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation carries its size in front (0 when it was made while not counting), so
// that the live total can be kept.
void* operator new(std::size_t size) {
    void* block = std::malloc(size + 16);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const bool counted = counting.load(std::memory_order_relaxed);
    *static_cast<std::size_t*>(block) = counted ? size : 0;
    if (counted) {
        const std::size_t live = liveBytes += size;
        std::size_t peak = peakBytes.load();
        while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {}
    }
    return static_cast<char*>(block) + 16;
}

void operator delete(void* p) noexcept {
    if (p != nullptr) {
        void* block = static_cast<char*>(p) - 16;
        const std::size_t size = *static_cast<std::size_t*>(block);
        if (size != 0) {
            liveBytes -= size;
        }
        std::free(block);
    }
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

#pragma GCC diagnostic pop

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
    bench_grid::forEachNeighbourPair(width, height, false, [&](std::size_t p, std::size_t q) {
        out << "2 " << p << ' ' << q << '\n';
    });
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

// The grid's file in the current folder, written once and removed at exit.
const std::string& gridFile() {
    struct File {
        std::string name = "kovarn_uai_bench_grid.uai";
        File() {
            std::ofstream out(name, std::ios::binary);
            out << gridText(1000, 1000, 4);
        }
        ~File() { std::remove(name.c_str()); }
    };
    static const File file;
    return file.name;
}

void BM_ReadGridModel(benchmark::State& state) {
    const std::string& text = gridText(1000, 1000, 4);
    std::size_t factors = 0;
    for (auto _ : state) {
        {
            const kovarn::uai::Model gm = kovarn::uai::readModel(gridFile());
            factors = gm.numberOfFactors();
            state.PauseTiming(); // the model's destruction is not reading
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["factors"] = static_cast<double>(factors);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadGridModel)->Unit(benchmark::kMillisecond)->Iterations(3);

// Heap bytes per factor: at the peak of a read (the reader holds a piece of the file's text,
// not the whole) and kept by the read model.
void BM_ReadGridModelMemory(benchmark::State& state) {
    double peakPerFactor = 0.0, keptPerFactor = 0.0;
    for (auto _ : state) {
        counting = true;
        const std::size_t before = liveBytes.load();
        peakBytes = before;
        {
            const kovarn::uai::Model gm = kovarn::uai::readModel(gridFile());
            const double factors = static_cast<double>(gm.numberOfFactors());
            keptPerFactor = static_cast<double>(liveBytes.load() - before) / factors;
            peakPerFactor = static_cast<double>(peakBytes.load() - before) / factors;
        }
        counting = false;
    }
    state.counters["peak_B_per_factor"] = peakPerFactor;
    state.counters["model_B_per_factor"] = keptPerFactor;
}
BENCHMARK(BM_ReadGridModelMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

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
