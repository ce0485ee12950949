// Max-flow on 4-connected segmentation graphs of 256 x 256, 512 x 512 and 1024 x 1024 pixels
// (the seeded synthetic images of maxflow_graphs.h). Graph construction and maxflow are timed
// separately, and construction plus maxflow once with a new graph per call and once with one
// graph reset between calls, as the moves of a sweep use it. The counter "per_node" is the time
// per pixel.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "kovarn/mrf/graph.h"
#include "maxflow_graphs.h"

namespace {

using maxflow_bench::Problem;

const Problem& segmentationImage(int size) {
    static std::map<int, Problem> cache;
    auto found = cache.find(size);
    if (found == cache.end())
        found = cache.emplace(size, maxflow_bench::segmentationGrid(size, 2)).first;
    return found->second;
}

void perNode(benchmark::State& state, const Problem& p) {
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(p.nodes),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_GridConstruction(benchmark::State& state) {
    const Problem& p = segmentationImage(static_cast<int>(state.range(0)));
    std::vector<mrfLib::Graph::node_id> nodes(p.nodes);
    for (auto _ : state) {
        auto g = std::make_unique<mrfLib::Graph>(nullptr);
        maxflow_bench::buildGraph(*g, p, nodes);
        benchmark::DoNotOptimize(nodes.data());
        benchmark::ClobberMemory();
        state.PauseTiming(); // releasing the graph is not construction
        g.reset();
        state.ResumeTiming();
    }
    perNode(state, p);
}

void BM_GridMaxflow(benchmark::State& state) {
    const Problem& p = segmentationImage(static_cast<int>(state.range(0)));
    std::vector<mrfLib::Graph::node_id> nodes(p.nodes);
    double flow = 0;
    long sourceSide = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto g = std::make_unique<mrfLib::Graph>(nullptr);
        maxflow_bench::buildGraph(*g, p, nodes);
        state.ResumeTiming();
        flow = g->maxflow();
        benchmark::DoNotOptimize(flow);
        state.PauseTiming();
        sourceSide = 0;
        for (mrfLib::Graph::node_id id : nodes)
            sourceSide += g->what_segment(id) == mrfLib::Graph::SOURCE;
        g.reset();
        state.ResumeTiming();
    }
    perNode(state, p);
    state.counters["flow"] = flow;
    state.counters["source_fraction"] =
        static_cast<double>(sourceSide) / static_cast<double>(nodes.size());
}

// Construction and maxflow of one problem after another, in a new graph each time or (argument
// 1) in one graph reset between them.
void BM_GridBuildAndMaxflow(benchmark::State& state) {
    const Problem& p = segmentationImage(static_cast<int>(state.range(0)));
    const bool reuse = state.range(1) != 0;
    std::vector<mrfLib::Graph::node_id> nodes(p.nodes);
    auto g = std::make_unique<mrfLib::Graph>(nullptr);
    for (auto _ : state) {
        if (reuse)
            g->reset();
        else
            g = std::make_unique<mrfLib::Graph>(nullptr);
        maxflow_bench::buildGraph(*g, p, nodes);
        benchmark::DoNotOptimize(g->maxflow());
    }
    perNode(state, p);
}

BENCHMARK(BM_GridConstruction)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridMaxflow)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridBuildAndMaxflow)
    ->ArgsProduct({{256, 1024}, {0, 1}})
    ->ArgNames({"size", "reuse"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
