// Benchmark aid for the Python benchmarks: runs the MRF library's TRW-S directly on a numpy
// array, with the single steps and energy and bound reads that kovarn.solve_grid makes, so that
// the two can be timed on the same arrays in one process. Not part of the package.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>

#include "kovarn/mrf/TRW-S.h"
#include "kovarn/mrf/mrf.h"

namespace py = pybind11;

namespace {

// (energy after the last step, wall-clock seconds) of `iterations` TRW-S steps on an (H, W, L)
// C-ordered float64 array with truncated linear smoothness.
py::tuple trws(py::array_t<double, py::array::c_style> unary, double truncation, double weight,
               int iterations) {
    const int h = static_cast<int>(unary.shape(0));
    const int w = static_cast<int>(unary.shape(1));
    const int labels = static_cast<int>(unary.shape(2));
    double energy = 0.0;
    double seconds = 0.0;
    {
        py::gil_scoped_release released;
        const auto start = std::chrono::steady_clock::now();
        mrfLib::DataCost data(unary.mutable_data());
        mrfLib::SmoothnessCost smoothness(1, truncation, weight);
        mrfLib::EnergyFunction function(&data, &smoothness);
        mrfLib::TRWS mrf(w, h, labels, &function);
        mrf.initialize();
        mrf.clearAnswer();
        for (int i = 0; i < iterations; ++i) {
            float t = 0.0f;
            mrf.optimize(1, t);
            energy = mrf.totalEnergy();
            volatile double bound = mrf.lowerBound();
            (void)bound;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return py::make_tuple(energy, seconds);
}

} // namespace

PYBIND11_MODULE(kovarn_bench_direct, m) {
    m.doc() = "The MRF library's TRW-S run directly, for timing against kovarn.solve_grid.";
    m.def("trws", &trws, "(energy, seconds) of TRW-S steps run directly on an (H, W, L) array.");
}
