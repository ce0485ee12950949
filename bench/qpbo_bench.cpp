// Roof duality and fusion moves:
// - QPBO on a 512 x 512 binary grid with 0 %, 10 % and 50 % of the edges non-submodular (seeded
//   random tables), next to one max-flow of the submodular edges alone (the unaries and the
//   submodular tables in one graph of the compiled library); the counter "labelled" is the share
//   of variables QPBO labels;
// - on 40 seeded 4 x 3 grids with 3 labels and random unary and pairwise tables, ICM, the grid
//   engine's expansion (which truncates non-submodular moves), the fused AlphaExpansion and
//   Fusion, each from the all-zero labelling. Counters: "optimal" the share of models solved to
//   the exhaustive optimum, "energy" the mean energy reached, "excess" its mean excess over the
//   optimum; the time is that of all 40 models.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/external/alphaexpansion.hpp"
#include "kovarn/inference/external/mrflib.hpp"
#include "kovarn/inference/fusion.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/qpbo.hpp"
#include "kovarn/utilities/minimizer.hpp"

#include "kovarn/mrf/energy.h"

#include "grid_models.h"

namespace {

typedef kovarn::GraphicalModelType Model;

// A w x h grid, pixel p = x + w * y, with a random unary table per variable and a random table
// per edge: with two labels each edge is non-submodular with probability nonSubmodular.
struct Grid {
    std::unique_ptr<Model> model;
    // Binary grids: unaries (e0, e1) and, per edge, (p, q, a, b, c, d) for the baseline.
    std::vector<double> e0, e1;
    struct Edge {
        std::size_t p, q;
        double a, b, c, d;
    };
    std::vector<Edge> edges;

    Grid(std::size_t w, std::size_t h, std::size_t labels, double nonSubmodular, unsigned seed) {
        const std::vector<std::size_t> k(w * h, labels);
        model = std::make_unique<Model>(Model::SpaceType(k.begin(), k.end()));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> value(0.0, 4.0);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const std::size_t unaryShape[] = {labels};
        for (std::size_t p = 0; p < w * h; ++p) {
            Model::ExplicitFunctionType f(unaryShape, unaryShape + 1);
            for (std::size_t l = 0; l < labels; ++l) {
                f(l) = static_cast<float>(value(rng));
            }
            if (labels == 2) {
                e0.push_back(f(0));
                e1.push_back(f(1));
            }
            const auto id = model->addFunction(f);
            model->addFactor(id, &p, &p + 1);
        }
        const std::size_t pairShape[] = {labels, labels};
        auto add = [&](std::size_t p, std::size_t q) {
            Model::ExplicitFunctionType f(pairShape, pairShape + 2);
            for (std::size_t i = 0; i < labels * labels; ++i) {
                f(i) = static_cast<float>(value(rng));
            }
            if (labels == 2) {
                // Submodular: (1,1) at most (0,1) + (1,0) - (0,0); otherwise above it.
                const bool bad = unit(rng) < nonSubmodular;
                const float limit = f(0, 1) + f(1, 0) - f(0, 0);
                f(1, 1) = bad ? limit + 0.5f + f(1, 1) : limit - 0.5f - f(1, 1);
                edges.push_back(Edge{p, q, f(0, 0), f(0, 1), f(1, 0), f(1, 1)});
            }
            bench_grid::addPairFactor(*model, model->addFunction(f), p, q);
        };
        bench_grid::forEachNeighbourPair(w, h, false, add);
    }
};

const Grid& binaryGrid(int percent) {
    static std::vector<std::unique_ptr<Grid>> grids(101);
    if (!grids[percent]) {
        grids[percent] = std::make_unique<Grid>(512, 512, 2, percent / 100.0, 11u + percent);
    }
    return *grids[percent];
}

void BM_QPBO(benchmark::State& state) {
    const Grid& g = binaryGrid(static_cast<int>(state.range(0)));
    kovarn::QPBO<Model> qpbo(*g.model);
    for (auto _ : state) {
        qpbo.infer();
        benchmark::DoNotOptimize(qpbo.bound());
    }
    state.counters["labelled"] =
        static_cast<double>(qpbo.numberOfLabelled()) / g.model->numberOfVariables();
}

void BM_SubmodularPartMaxflow(benchmark::State& state) {
    const Grid& g = binaryGrid(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        mrfLib::Energy energy(nullptr);
        std::vector<mrfLib::Energy::Var> node(g.e0.size());
        for (std::size_t p = 0; p < g.e0.size(); ++p) {
            node[p] = energy.add_variable();
            energy.add_term1(node[p], g.e0[p], g.e1[p]);
        }
        for (const Grid::Edge& e : g.edges) {
            if (e.a + e.d <= e.b + e.c) {
                energy.add_term2(node[e.p], node[e.q], e.a, e.b, e.c, e.d);
            }
        }
        benchmark::DoNotOptimize(energy.minimize());
    }
}

BENCHMARK(BM_QPBO)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmodularPartMaxflow)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

constexpr std::size_t kSmallModels = 40;

struct Small {
    std::vector<std::unique_ptr<Grid>> grids;
    std::vector<double> optimum;
};

const Small& smallGrids() {
    static const Small s = [] {
        Small out;
        for (std::size_t i = 0; i < kSmallModels; ++i) {
            out.grids.push_back(std::make_unique<Grid>(4, 3, 3, 0.0, 1000u + i));
            kovarn::Bruteforce<Model, kovarn::Minimizer> exhaustive(*out.grids.back()->model);
            exhaustive.infer();
            out.optimum.push_back(exhaustive.value());
        }
        return out;
    }();
    return s;
}

enum Method { ICM, TRUNCATED_EXPANSION, FUSED_EXPANSION, FUSION };

double solve(const Model& gm, Method method) {
    switch (method) {
    case ICM: {
        kovarn::ICM<Model> icm(gm);
        icm.infer();
        return icm.value();
    }
    case TRUNCATED_EXPANSION: {
        typedef kovarn::external::MRFLIB<Model> Engine;
        Engine::Parameter parameter(Engine::EXPANSION, Engine::TABLES, 100);
        // A fixed label order, so that every run does the same work.
        parameter.labelOrderSeed_ = 0u;
        Engine engine(gm, parameter);
        engine.infer();
        return engine.value();
    }
    case FUSED_EXPANSION: {
        kovarn::AlphaExpansion<Model> expansion(gm);
        expansion.infer();
        return expansion.value();
    }
    default: {
        kovarn::Fusion<Model> fusion(gm);
        fusion.infer();
        return fusion.value();
    }
    }
}

void BM_RandomTableGrids(benchmark::State& state) {
    const Small& s = smallGrids();
    const Method method = static_cast<Method>(state.range(0));
    std::size_t optimal = 0;
    double excess = 0.0;
    double energy = 0.0;
    for (auto _ : state) {
        optimal = 0;
        excess = 0.0;
        energy = 0.0;
        for (std::size_t i = 0; i < kSmallModels; ++i) {
            const double e = solve(*s.grids[i]->model, method);
            energy += e;
            const double above = e - s.optimum[i];
            optimal += above <= 1e-5 * std::max(1.0, std::fabs(s.optimum[i])) ? 1 : 0;
            excess += above;
        }
    }
    state.counters["optimal"] = static_cast<double>(optimal) / kSmallModels;
    state.counters["excess"] = excess / kSmallModels;
    state.counters["energy"] = energy / kSmallModels;
}

BENCHMARK(BM_RandomTableGrids)
    ->ArgName("icm0_truncated1_fused2_fusion3")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
