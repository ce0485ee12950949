// The MRF adapter end to end on a 128 x 128 grid with 8 labels and Potts pairwise factors:
// construction from the model (grid recognition, energy, optimiser), infer with 10 iterations
// and arg, for every energy form the model admits and for every optimiser of the rule table.
// Each optimiser also runs directly on precomputed data and table arrays, with the adapter's
// stopping rule; the table printed at the end gives each adapter time and its ratio to that.
// Run with --benchmark_repetitions=5 (or more) on a shared machine: the table takes medians.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/graphicalmodel/modelgenerators/syntheticmodelgenerator.hpp"
#include "kovarn/inference/external/mrflib.hpp"

#include "kovarn/mrf/mrf.h"

namespace {

typedef kovarn::GraphicalModelType Model;
typedef kovarn::external::MRFLIB<Model> Adapter;
typedef kovarn::SyntheticModelGenerator2<Model> Generator;

constexpr std::size_t kSize = 128;
constexpr std::size_t kLabels = 8;
constexpr std::size_t kIterations = 10;

// Random integer unary tables from 0 .. 7, one per variable, and one shared Potts table of
// weight 2. Integer costs keep every energy exact in float: the adapter's value check (1e-6)
// would otherwise fail on rounding alone at this size.
const Model& benchModel() {
    static const Model gm = [] {
        Generator::Parameter parameter;
        parameter.functionTypes_[0] = Generator::INTEGER_RANDOM;
        parameter.functionParameters_[0] = {0.0f, 8.0f};
        parameter.sharedFunctions_[0] = false;
        parameter.functionTypes_[1] = Generator::POTTS;
        parameter.functionParameters_[1] = {2.0f};
        return Generator().buildGrid(1, kSize, kSize, kLabels, parameter);
    }();
    return gm;
}

// Every optimiser of the adapter's rule table.
const auto& kRules = Adapter::inferenceRules();

struct Energy {
    const char* name;
    Adapter::EnergyType type;
};
// A Potts table is a truncated absolute and a truncated squared difference, so all five apply.
const Energy kEnergies[] = {{"VIEW", Adapter::VIEW},
                            {"TABLES", Adapter::TABLES},
                            {"TL1", Adapter::TL1},
                            {"TL2", Adapter::TL2},
                            {"WEIGHTEDTABLE", Adapter::WEIGHTEDTABLE}};

// Discards what the truncated energies print on construction.
class QuietStdout {
public:
    QuietStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietStdout() { std::cout.rdbuf(saved_); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

void adapterRun(benchmark::State& state, const Adapter::InferenceType inference,
                const Adapter::EnergyType energy) {
    const Model& gm = benchModel();
    const QuietStdout quiet;
    std::vector<std::size_t> labels;
    for (auto _ : state) {
        Adapter inf(gm, Adapter::Parameter(inference, energy, kIterations));
        inf.infer();
        inf.arg(labels);
        benchmark::DoNotOptimize(labels.data());
        benchmark::ClobberMemory();
    }
}

// The model's costs as the library's own arrays, built once outside the timing.
struct Arrays {
    std::vector<double> D;
    std::vector<double> V;
    std::vector<double> hCue;
    std::vector<double> vCue;
};

const Arrays& benchArrays() {
    static const Arrays arrays = [] {
        const Model& gm = benchModel();
        Arrays a;
        const std::size_t n = gm.numberOfVariables();
        a.D.assign(n * kLabels, 0.0);
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            if (gm.numberOfVariables(f) == 1) {
                const std::size_t v = gm.variableOfFactor(f, 0);
                for (std::size_t l = 0; l < kLabels; ++l) {
                    const std::size_t label[1] = {l};
                    a.D[v * kLabels + l] += gm[f](label);
                }
            }
        }
        a.V.assign(kLabels * kLabels, 0.0);
        for (std::size_t l1 = 0; l1 < kLabels; ++l1) {
            for (std::size_t l2 = 0; l2 < kLabels; ++l2) {
                a.V[l1 * kLabels + l2] = l1 == l2 ? 0.0 : 2.0;
            }
        }
        a.hCue.assign(n, 1.0);
        a.vCue.assign(n, 1.0);
        return a;
    }();
    return arrays;
}

// The optimiser alone on the arrays, stepping as the adapter does: single steps, the move-making
// types stopping once the energy no longer changes.
void directRun(benchmark::State& state, const Adapter::InferenceRule& rule) {
    Arrays a = benchArrays(); // the energy records take non-const pointers
    mrfLib::DataCost data(a.D.data());
    mrfLib::SmoothnessCost smoothness(a.V.data(), a.hCue.data(), a.vCue.data());
    mrfLib::EnergyFunction energy(&data, &smoothness);
    const bool untilStable = rule.stopping == Adapter::ENERGY_STEADY;
    const int size = static_cast<int>(kSize);
    std::vector<int> labels(kSize * kSize);
    for (auto _ : state) {
        const std::unique_ptr<mrfLib::MRF> mrf(
            rule.make(size, size, static_cast<int>(kLabels), &energy, std::nullopt));
        mrf->initialize();
        mrf->clearAnswer();
        float time = 0.0f;
        for (std::size_t i = 0; i < kIterations; ++i) {
            const float before = untilStable ? static_cast<float>(mrf->totalEnergy()) : 0.0f;
            mrf->optimize(1, time);
            if (untilStable && std::fabs(static_cast<double>(before) - mrf->totalEnergy()) < 1e-6) {
                break;
            }
        }
        for (std::size_t p = 0; p < labels.size(); ++p) {
            labels[p] = mrf->getLabel(static_cast<int>(p));
        }
        benchmark::DoNotOptimize(labels.data());
        benchmark::ClobberMemory();
    }
}

// Console output as usual, plus the real time of every run, for the ratio table: with
// --benchmark_repetitions=N the table gives the median of the N repetitions of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                runs_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void printTable() const {
        std::printf("\n%-10s %-14s %12s %12s %8s\n", "optimiser", "energy", "adapter ms",
                    "direct ms", "ratio");
        const std::map<std::string, double> milliseconds = medians();
        for (const Adapter::InferenceRule& o : kRules) {
            const auto direct = milliseconds.find(std::string("direct/") + o.name);
            for (const Energy& e : kEnergies) {
                const auto adapter =
                    milliseconds.find(std::string("adapter/") + o.name + "/" + e.name);
                if (adapter == milliseconds.end() || direct == milliseconds.end()) {
                    continue;
                }
                std::printf("%-10s %-14s %12.1f %12.1f %8.2f\n", o.name, e.name, adapter->second,
                            direct->second, adapter->second / direct->second);
            }
        }
    }

private:
    std::map<std::string, double> medians() const {
        std::map<std::string, double> result;
        for (const auto& [name, times] : runs_) {
            std::vector<double> sorted = times;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            result[name] = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
        }
        return result;
    }

    std::map<std::string, std::vector<double>> runs_;
};

} // namespace

int main(int argc, char** argv) {
    for (const Adapter::InferenceRule& o : kRules) {
        benchmark::RegisterBenchmark((std::string("direct/") + o.name).c_str(), directRun, o)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (const Energy& e : kEnergies) {
            benchmark::RegisterBenchmark((std::string("adapter/") + o.name + "/" + e.name).c_str(),
                                         adapterRun, o.type, e.type)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTable();
    benchmark::Shutdown();
    return 0;
}
