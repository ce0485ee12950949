#pragma once
// The timing loop of the one-sweep benchmarks of the MRF library's optimisers: every iteration
// starts from the all-zero labelling, set outside the timing, and times one optimize(1) call.

#include <benchmark/benchmark.h>

namespace bench_sweeps {

template<class OPTIMISER>
void timeOneSweep(benchmark::State& state, OPTIMISER& optimiser) {
    float seconds = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        optimiser.clearAnswer();
        state.ResumeTiming();
        optimiser.optimize(1, seconds);
        benchmark::DoNotOptimize(optimiser.getAnswerPtr());
        benchmark::ClobberMemory();
    }
}

} // namespace bench_sweeps
