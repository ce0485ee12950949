// Max-flow on 4-connected segmentation graphs of 256 x 256, 512 x 512 and 1024 x 1024 pixels.
// The image is synthetic and seeded: smooth blobs on a smooth background plus Gaussian noise.
// Terminal capacities come from the squared distance of a pixel's intensity to the foreground
// and background means, neighbour capacities are contrast-sensitive. Graph construction and
// maxflow are timed separately; the counter "per_node" is the time per pixel.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "kovarn/mrf/graph.h"

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<double> source, sink; // terminal capacities per pixel
    std::vector<double> right, down;  // neighbour capacities per pixel (both directions)
};

const Image& segmentationImage(int size) {
    static std::map<int, Image> cache;
    auto found = cache.find(size);
    if (found != cache.end()) return found->second;

    Image& im = cache[size];
    im.width = im.height = size;
    const std::size_t n = static_cast<std::size_t>(size) * size;
    std::mt19937 rng(4242u + static_cast<unsigned>(size));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.12);

    // Blobs of a bright foreground on a slowly varying background.
    struct Blob {
        double x, y, r;
    };
    std::vector<Blob> blobs;
    for (int k = 0; k < 12; ++k) {
        blobs.push_back(
            {uniform(rng) * size, uniform(rng) * size, (0.05 + 0.15 * uniform(rng)) * size});
    }
    std::vector<double> intensity(n);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double v = 0.25 + 0.1 * std::sin(6.0 * x / size) * std::cos(4.0 * y / size);
            for (const Blob& b : blobs) {
                const double dx = x - b.x, dy = y - b.y;
                if (dx * dx + dy * dy < b.r * b.r) v = 0.7 + 0.05 * std::sin(10.0 * (x + y) / size);
            }
            intensity[static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * size] =
                v + noise(rng);
        }
    }

    const double foreground = 0.7, background = 0.25, scale = 100.0, lambda = 50.0;
    const double sigma2 = 2.0 * 0.1 * 0.1;
    im.source.resize(n);
    im.sink.resize(n);
    im.right.resize(n);
    im.down.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const double v = intensity[p];
        // Cutting the source link labels p background, so that link carries the background cost.
        im.source[p] = scale * (v - background) * (v - background);
        im.sink[p] = scale * (v - foreground) * (v - foreground);
        const int x = static_cast<int>(p % size), y = static_cast<int>(p / size);
        if (x + 1 < size) {
            const double d = v - intensity[p + 1];
            im.right[p] = lambda * std::exp(-d * d / sigma2);
        }
        if (y + 1 < size) {
            const double d = v - intensity[p + size];
            im.down[p] = lambda * std::exp(-d * d / sigma2);
        }
    }
    return im;
}

void build(mrfLib::Graph& g, const Image& im, std::vector<mrfLib::Graph::node_id>& nodes) {
    const int w = im.width;
    const std::size_t n = static_cast<std::size_t>(im.width) * im.height;
    for (std::size_t p = 0; p < n; ++p) {
        nodes[p] = g.add_node();
        g.add_tweights(nodes[p], im.source[p], im.sink[p]);
    }
    for (std::size_t p = 0; p < n; ++p) {
        const int x = static_cast<int>(p % w), y = static_cast<int>(p / w);
        if (x + 1 < w) g.add_edge(nodes[p], nodes[p + 1], im.right[p], im.right[p]);
        if (y + 1 < im.height) g.add_edge(nodes[p], nodes[p + w], im.down[p], im.down[p]);
    }
}

void perNode(benchmark::State& state, const Image& im) {
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(im.width) * im.height,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_GridConstruction(benchmark::State& state) {
    const Image& im = segmentationImage(static_cast<int>(state.range(0)));
    std::vector<mrfLib::Graph::node_id> nodes(static_cast<std::size_t>(im.width) * im.height);
    for (auto _ : state) {
        auto* g = new mrfLib::Graph(nullptr);
        build(*g, im, nodes);
        benchmark::DoNotOptimize(nodes.data());
        benchmark::ClobberMemory();
        state.PauseTiming(); // releasing the graph is not construction
        delete g;
        state.ResumeTiming();
    }
    perNode(state, im);
}

void BM_GridMaxflow(benchmark::State& state) {
    const Image& im = segmentationImage(static_cast<int>(state.range(0)));
    std::vector<mrfLib::Graph::node_id> nodes(static_cast<std::size_t>(im.width) * im.height);
    double flow = 0;
    long sourceSide = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* g = new mrfLib::Graph(nullptr);
        build(*g, im, nodes);
        state.ResumeTiming();
        flow = g->maxflow();
        benchmark::DoNotOptimize(flow);
        state.PauseTiming();
        sourceSide = 0;
        for (mrfLib::Graph::node_id id : nodes)
            sourceSide += g->what_segment(id) == mrfLib::Graph::SOURCE;
        delete g;
        state.ResumeTiming();
    }
    perNode(state, im);
    state.counters["flow"] = flow;
    state.counters["source_fraction"] =
        static_cast<double>(sourceSide) / static_cast<double>(nodes.size());
}

BENCHMARK(BM_GridConstruction)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridMaxflow)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
