// Element access of the owning arrays, the reads the grid layout and the value tables make:
// the two-coordinate read of a 512 x 512 Matrix<size_t>, the indexed read of a Vector<size_t>
// of 512^2 entries, and the scalar-index and coordinate-pointer reads of a float Tensa of shape
// (64, 64, 64). Every read is bounds-checked; the counter "per_element" is the time of one read.

#include <benchmark/benchmark.h>

#include <cstddef>

#include "kovarn/arrays/matrix.hpp"
#include "kovarn/arrays/tensa.hpp"
#include "kovarn/arrays/vector.hpp"

namespace {

void setPerElement(benchmark::State& state, const std::size_t elements) {
    state.counters["per_element"] = benchmark::Counter(
        static_cast<double>(elements),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MatrixTwoCoordinates(benchmark::State& state) {
    const std::size_t n = 512;
    tensa::Matrix<std::size_t> matrix(n, n, 1);
    for (auto _ : state) {
        std::size_t sum = 0;
        for (std::size_t y = 0; y < n; ++y) {
            for (std::size_t x = 0; x < n; ++x) {
                sum += matrix(x, y);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    setPerElement(state, n * n);
}

void BM_VectorIndex(benchmark::State& state) {
    const std::size_t n = 512 * 512;
    tensa::Vector<std::size_t> vector(n, 1);
    for (auto _ : state) {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += vector[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    setPerElement(state, n);
}

void BM_TensaScalarIndex(benchmark::State& state) {
    const std::size_t shape[] = {64, 64, 64};
    tensa::Tensa<float> table(shape, shape + 3, 1.0f);
    const std::size_t n = table.size();
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sum += table(i);
        }
        benchmark::DoNotOptimize(sum);
    }
    setPerElement(state, n);
}

void BM_TensaCoordinates(benchmark::State& state) {
    const std::size_t shape[] = {64, 64, 64};
    tensa::Tensa<float> table(shape, shape + 3, 1.0f);
    for (auto _ : state) {
        float sum = 0.0f;
        std::size_t c[3];
        for (c[2] = 0; c[2] < shape[2]; ++c[2]) {
            for (c[1] = 0; c[1] < shape[1]; ++c[1]) {
                for (c[0] = 0; c[0] < shape[0]; ++c[0]) {
                    sum += table(c);
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    setPerElement(state, table.size());
}

BENCHMARK(BM_MatrixTwoCoordinates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TensaScalarIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TensaCoordinates)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
