// The compiled part of the Python package: numpy arrays in, the grid API and the factor-graph
// model out. The package's Python layer checks shapes and types and names the arguments; the
// values are checked here, by the grid API. Solves release the GIL; every step takes it back
// briefly to run the caller's callback and to notice Ctrl-C.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "interruptible.hpp"
#include "io/output.hpp"
#include "kovarn/grid/maxflow.hpp"
#include "kovarn/grid/solve.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/error.hpp"
#include "methods.hpp"
#include "uaifile.hpp"

namespace py = pybind11;

namespace {

using kovarn::grid::InvalidArgument;
// Arrays the Python layer hands over: C order, converted when they are not.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using IndexMatrix = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The smoothness named by the Python layer: "potts", "linear", "quadratic" or "table".
kovarn::grid::Smoothness smoothnessOf(const std::string& kind, double truncation,
                                      const std::optional<DoubleArray>& table) {
    if (kind == "potts") return kovarn::grid::Smoothness::potts();
    if (kind == "linear") return kovarn::grid::Smoothness::truncatedLinear(truncation);
    if (kind == "quadratic") return kovarn::grid::Smoothness::truncatedQuadratic(truncation);
    if (kind == "table" && table) {
        return kovarn::grid::Smoothness::table(
            std::vector<double>(table->data(), table->data() + table->size()));
    }
    throw InvalidArgument("pairwise: unknown kind \"" + kind + "\"");
}

std::vector<double> valuesOf(const DoubleArray& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
}

// A problem on an (H, W, L) float64 array of any strides (whole multiples of 8 bytes). With
// `borrow`, a C-order array is read in place, not copied: it outlives the problem, which lives
// within one call.
kovarn::grid::Problem problemOf(const py::array_t<double>& unary, const std::string& kind,
                                double truncation, const std::optional<DoubleArray>& table,
                                double weight, const std::optional<DoubleArray>& horizontal,
                                const std::optional<DoubleArray>& vertical, bool borrow = true) {
    const auto element = static_cast<py::ssize_t>(sizeof(double));
    const kovarn::grid::Strides strides{unary.strides(1) / element, unary.strides(0) / element,
                                        unary.strides(2) / element};
    const auto width = static_cast<std::size_t>(unary.shape(1));
    const auto height = static_cast<std::size_t>(unary.shape(0));
    const auto labels = static_cast<std::size_t>(unary.shape(2));
    kovarn::grid::Problem problem = borrow
        ? kovarn::grid::Problem::borrowing(width, height, labels, unary.data(), strides)
        : kovarn::grid::Problem(width, height, labels, unary.data(), strides);
    problem.setSmoothness(smoothnessOf(kind, truncation, table), weight);
    if (horizontal && vertical) problem.setEdgeWeights(valuesOf(*horizontal), valuesOf(*vertical));
    return problem;
}

// Why a solve ended, as the results report it: "callback" (it answered False), "interrupt"
// (Ctrl-C), "error" (the callback raised), "time_limit", "converged" (the method's own rule or
// the gap) or "max_iter" (every step was made).
py::str stopReason(kovarn_python::Steps::Stop stop, bool converged, bool timeLimitReached) {
    using Stop = kovarn_python::Steps::Stop;
    switch (stop) {
    case Stop::CALLBACK:
        return py::str("callback");
    case Stop::INTERRUPT:
        return py::str("interrupt");
    case Stop::ERROR:
        return py::str("error");
    case Stop::NONE:
        break;
    }
    if (timeLimitReached) return py::str("time_limit");
    return py::str(converged ? "converged" : "max_iter");
}

// A checked problem with its method and options, from the arguments of solve_grid.
struct Prepared {
    kovarn::grid::Problem problem;
    kovarn::grid::Method method;
    kovarn::grid::Options options;
};

Prepared prepare(const py::array_t<double>& unary, const std::string& kind, double truncation,
                 const std::optional<DoubleArray>& table, double weight,
                 const std::optional<DoubleArray>& horizontal,
                 const std::optional<DoubleArray>& vertical, const std::string& method,
                 std::size_t maxIter, double tol, const std::optional<IntArray>& init,
                 std::uint32_t seed, const std::optional<std::size_t>& maxMemory,
                 const std::optional<double>& timeLimit, std::size_t threads) {
    const kovarn::grid::Method m = kovarn::grid::methodFromName(method);
    // The solve runs with the GIL released, so another thread may write to the caller's array
    // meanwhile. Message passing and ICM tolerate that; the moves' max-flow needs the costs it
    // checked, so they get a copy.
    const bool borrow = m != kovarn::grid::Method::EXPANSION && m != kovarn::grid::Method::SWAP;
    Prepared p{problemOf(unary, kind, truncation, table, weight, horizontal, vertical, borrow), m,
               kovarn::grid::Options()};
    if (init) {
        p.problem.setInitialLabels(std::vector<int>(init->data(), init->data() + init->size()));
    }
    p.options.iterations = maxIter;
    p.options.tolerance = tol;
    p.options.seed = seed;
    p.options.memoryLimit = maxMemory;
    p.options.timeLimit = timeLimit;
    p.options.threads = threads;
    return p;
}

void checkGrid(const py::array_t<double>& unary, const std::string& kind, double truncation,
               const std::optional<DoubleArray>& table, double weight,
               const std::optional<DoubleArray>& horizontal,
               const std::optional<DoubleArray>& vertical, const std::string& method,
               std::size_t maxIter, double tol, const std::optional<IntArray>& init,
               std::uint32_t seed, const std::optional<double>& timeLimit, std::size_t threads) {
    const Prepared p = prepare(unary, kind, truncation, table, weight, horizontal, vertical, method,
                               maxIter, tol, init, seed, std::nullopt, timeLimit, threads);
    kovarn::grid::check(p.problem, p.method, p.options);
}

py::dict solveGrid(const py::array_t<double>& unary, const std::string& kind, double truncation,
                   const std::optional<DoubleArray>& table, double weight,
                   const std::optional<DoubleArray>& horizontal,
                   const std::optional<DoubleArray>& vertical, const std::string& method,
                   std::size_t maxIter, double tol, const std::optional<IntArray>& init,
                   const py::object& callback, std::uint32_t seed,
                   const std::optional<std::size_t>& maxMemory,
                   const std::optional<double>& timeLimit, std::size_t threads) {
    // Checking (and, for other layouts, copying) the costs reads the arrays' buffers only: no GIL
    // needed.
    std::optional<Prepared> prepared;
    {
        py::gil_scoped_release released;
        prepared.emplace(prepare(unary, kind, truncation, table, weight, horizontal, vertical,
                                 method, maxIter, tol, init, seed, maxMemory, timeLimit, threads));
    }
    kovarn::grid::Options& options = prepared->options;
    kovarn_python::Steps steps(callback);
    options.progress = steps.hook<kovarn::grid::Progress>();
    // Ctrl-C within the steps that can be cut (moves, ICM).
    options.interrupt = steps.interruptCheck();
    kovarn::grid::Result r;
    {
        py::gil_scoped_release released;
        r = kovarn::grid::solve(prepared->problem, prepared->method, options);
    }
    py::array_t<std::int32_t> labels({unary.shape(0), unary.shape(1)});
    std::copy(r.bestLabels.begin(), r.bestLabels.end(), labels.mutable_data());
    py::dict out;
    out["labels"] = labels;
    out["energy"] = r.bestEnergy;
    out["bound"] = r.bound ? py::object(py::float_(*r.bound)) : py::none();
    out["iterations"] = r.iterations;
    out["converged"] = r.converged;
    out["seconds"] = r.seconds;
    out["method"] = kovarn::grid::methodName(prepared->method);
    out["stop_reason"] = stopReason(steps.stop(), r.converged, r.timeLimitReached);
    steps.raiseKept(out);
    return out;
}

double gridEnergy(const IntArray& labels, const py::array_t<double>& unary, const std::string& kind,
                  double truncation, const std::optional<DoubleArray>& table, double weight,
                  const std::optional<DoubleArray>& horizontal,
                  const std::optional<DoubleArray>& vertical) {
    const kovarn::grid::Problem problem =
        problemOf(unary, kind, truncation, table, weight, horizontal, vertical);
    return problem.energy(std::vector<int>(labels.data(), labels.data() + labels.size()));
}

// The (L, L) table s(a, b) of a grid problem's smoothness, before the weights, checked as
// grid_energy checks its arguments.
py::array_t<double> gridPairTable(const py::array_t<double>& unary, const std::string& kind,
                                  double truncation, const std::optional<DoubleArray>& table,
                                  double weight, const std::optional<DoubleArray>& horizontal,
                                  const std::optional<DoubleArray>& vertical) {
    const kovarn::grid::Problem problem =
        problemOf(unary, kind, truncation, table, weight, horizontal, vertical);
    const auto labels = static_cast<py::ssize_t>(problem.labels());
    py::array_t<double> out({labels, labels});
    double* data = out.mutable_data();
    for (int a = 0; a < labels; ++a) {
        for (int b = 0; b < labels; ++b) data[a * labels + b] = problem.pairCost(a, b);
    }
    return out;
}

// The sides of a cut as a bool array of the shape of `like`.
py::array_t<bool> segmentsOf(const kovarn::grid::Cut& cut, const DoubleArray& like) {
    py::array_t<bool> segments(std::vector<py::ssize_t>(like.shape(), like.shape() + like.ndim()));
    bool* out = segments.mutable_data();
    for (std::size_t p = 0; p < cut.sourceSide.size(); ++p) out[p] = cut.sourceSide[p];
    return segments;
}

py::tuple maxflowGrid(const DoubleArray& source, const DoubleArray& sink, const DoubleArray& right,
                      const DoubleArray& down, const std::optional<std::size_t>& maxMemory) {
    const auto h = static_cast<std::size_t>(source.shape(0));
    const auto w = static_cast<std::size_t>(source.shape(1));
    // One call without steps: it runs on a thread of its own, owning copies of the capacities,
    // so that Ctrl-C ends the wait at once.
    const kovarn::grid::Cut cut = kovarn_python::interruptibly<kovarn::grid::Cut>(
        [w, h, s = valuesOf(source), t = valuesOf(sink), r = valuesOf(right), d = valuesOf(down),
         maxMemory] { return kovarn::grid::maxflowGrid(w, h, s, t, r, d, maxMemory); });
    return py::make_tuple(segmentsOf(cut, source), cut.flow);
}

// A (D, H, W) volume with edges (D, H, W, neighbours / 2) by forward neighbour; interruptible as
// maxflowGrid.
py::tuple maxflowVolume(const DoubleArray& source, const DoubleArray& sink,
                        const DoubleArray& edges, int neighbours,
                        const std::optional<std::size_t>& maxMemory) {
    const auto d = static_cast<std::size_t>(source.shape(0));
    const auto h = static_cast<std::size_t>(source.shape(1));
    const auto w = static_cast<std::size_t>(source.shape(2));
    const kovarn::grid::Cut cut = kovarn_python::interruptibly<kovarn::grid::Cut>(
        [w, h, d, neighbours, s = valuesOf(source), t = valuesOf(sink), e = valuesOf(edges),
         maxMemory] {
            return kovarn::grid::maxflowGrid3d(w, h, d, neighbours, s, t, e, maxMemory);
        });
    return py::make_tuple(segmentsOf(cut, source), cut.flow);
}

// The map between a model and the model it is conditioned to; see Model::condition.
struct Conditioning {
    kovarn::Conditioned<kovarn::uai::Model> conditioned;

    // The labelling of the whole model of a labelling of the reduced one.
    std::vector<std::size_t> expand(const std::vector<std::size_t>& labels) const {
        if (labels.size() != conditioned.variableOf.size()) {
            throw InvalidArgument("labels: expected " +
                                  std::to_string(conditioned.variableOf.size()) + " labels");
        }
        return conditioned.expand(labels);
    }

    // The labelling of the reduced model of a labelling of the whole one; None when it
    // contradicts the observations.
    std::optional<std::vector<std::size_t>> reduce(const std::vector<std::size_t>& labels) const {
        std::vector<std::size_t> reduced;
        if (labels.size() != conditioned.fixed.size() || !conditioned.reduce(labels, reduced)) {
            return std::nullopt;
        }
        return reduced;
    }
};

// A general factor graph over variables with their own label counts, values in double; factors
// are tables over sorted variables, first variable fastest (the Python layer sorts and
// transposes).
class Model {
public:
    using GM = kovarn::uai::Model;

    explicit Model(const std::vector<std::size_t>& labels)
        : gm_(GM::SpaceType(labels.begin(), labels.end())) {}
    explicit Model(GM gm) : gm_(std::move(gm)) {}

    std::size_t numberOfVariables() const { return gm_.numberOfVariables(); }
    std::size_t numberOfLabels(std::size_t v) const { return gm_.numberOfLabels(v); }
    std::size_t numberOfFactors() const { return gm_.numberOfFactors(); }

    std::vector<std::size_t> numbersOfLabels() const {
        std::vector<std::size_t> labels(gm_.numberOfVariables());
        for (std::size_t v = 0; v < labels.size(); ++v) labels[v] = gm_.numberOfLabels(v);
        return labels;
    }

    std::size_t largestOrder() const {
        std::size_t order = 0;
        for (std::size_t f = 0; f < gm_.numberOfFactors(); ++f) {
            order = std::max(order, gm_[f].numberOfVariables());
        }
        return order;
    }

    // Factors in bulk. Row f of rows lists the variables of factor f (distinct, any order); its
    // table is tables[tableOf[f]], or without tableOf tables[f] (tables[0] when there is one),
    // axis i for the variable of column i, C order. The model keeps every scope increasing and
    // its table first variable fastest; factors that name one table with their variables in the
    // same order share one stored table. Everything is checked before anything is added, so a
    // refused call leaves the model as it was; the messages name the argument `tableName` and,
    // when `numbered`, the factor. Refused (RuntimeError) while a solve of this model runs in
    // another thread: the solve reads the model with the GIL released.
    void addFactors(const IndexMatrix& rows, const DoubleArray& tables,
                    const std::optional<IndexArray>& tableOf, const std::string& tableName,
                    bool numbered) {
        if (solving_ > 0) {
            throw std::runtime_error("add_factors: the model is being solved in another thread; "
                                     "add factors before or after the solve");
        }
        if (rows.ndim() != 2 || tables.ndim() != rows.shape(1) + 1 ||
            (tableOf && (tableOf->ndim() != 1 || tableOf->shape(0) != rows.shape(0))) ||
            (!tableOf && tables.shape(0) != 1 && tables.shape(0) != rows.shape(0))) {
            throw InvalidArgument("add_factors: expected rows (F, k), tables (G, L1, ..., Lk) and "
                                  "(F,) table indices");
        }
        const auto factors = static_cast<std::size_t>(rows.shape(0));
        const auto order = static_cast<std::size_t>(rows.shape(1));
        const auto count = static_cast<std::size_t>(tables.shape(0));
        std::size_t size = 1;
        for (std::size_t i = 0; i < order; ++i)
            size *= static_cast<std::size_t>(tables.shape(1 + i));
        const std::int64_t* row = rows.data();
        const std::size_t n = gm_.numberOfVariables();
        const auto tableOfFactor = [&](std::size_t f) -> std::size_t {
            if (tableOf) return static_cast<std::size_t>(tableOf->data()[f]);
            return count == 1 ? 0 : f;
        };
        const auto at = [&](std::size_t f) {
            return numbered ? "factor " + std::to_string(f) + ": " : std::string();
        };
        const auto listed = [&](std::size_t f) {
            std::string text = "[";
            for (std::size_t i = 0; i < order; ++i) {
                text += (i ? ", " : "") + std::to_string(row[f * order + i]);
            }
            return text + "]";
        };
        const auto shaped = [&](std::size_t f, bool ofVariables) {
            std::string text = "(";
            for (std::size_t i = 0; i < order; ++i) {
                const std::size_t extent = ofVariables
                    ? gm_.numberOfLabels(static_cast<std::size_t>(row[f * order + i]))
                    : static_cast<std::size_t>(tables.shape(1 + i));
                text += (i ? ", " : "") + std::to_string(extent);
            }
            return text + (order == 1 ? ",)" : ")");
        };
        std::vector<bool> checked(count, false);
        // The factors per variable, counted when the batch is large enough to pay for it.
        const bool counted = factors * order >= n / 4;
        std::vector<std::size_t> degree(counted ? n : 0, 0);
        for (std::size_t f = 0; f < factors; ++f) {
            const std::int64_t* vs = row + f * order;
            const std::size_t g = tableOfFactor(f);
            if (g >= count) {
                throw InvalidArgument("add_factors: factor " + std::to_string(f) +
                                      " names no table");
            }
            for (std::size_t i = 0; i < order; ++i) {
                if (vs[i] < 0 || static_cast<std::size_t>(vs[i]) >= n) {
                    throw InvalidArgument("variables: " + at(f) + "variable " +
                                          std::to_string(vs[i]) + " is not in [0, " +
                                          std::to_string(n) + ")");
                }
                for (std::size_t j = 0; j < i; ++j) {
                    if (vs[j] == vs[i]) {
                        throw InvalidArgument("variables: " + at(f) +
                                              "a variable is listed twice in " + listed(f));
                    }
                }
            }
            for (std::size_t i = 0; i < order; ++i) {
                if (gm_.numberOfLabels(static_cast<std::size_t>(vs[i])) !=
                    static_cast<std::size_t>(tables.shape(1 + i))) {
                    throw InvalidArgument(tableName + ": " + at(f) + "expected shape " +
                                          shaped(f, true) + " for variables " + listed(f) +
                                          ", got " + shaped(f, false));
                }
            }
            if (!checked[g]) {
                const double* values = tables.data() + g * size;
                if (!std::all_of(values, values + size,
                                 [](double x) { return std::isfinite(x); })) {
                    // A table all factors share is no single factor's fault.
                    throw InvalidArgument(tableName + ": " + (count > 1 ? at(f) : "") +
                                          "values must be finite");
                }
                checked[g] = true;
            }
            if (counted) {
                for (std::size_t i = 0; i < order; ++i) ++degree[static_cast<std::size_t>(vs[i])];
            }
        }
        // Room for a batch larger than the model at once; smaller ones grow the storage
        // geometrically, as one factor at a time does.
        if (factors > gm_.numberOfFactors()) gm_.reserveFactors(gm_.numberOfFactors() + factors);
        for (std::size_t v = 0; v < degree.size(); ++v) {
            const std::size_t has = gm_.numberOfFactors(v);
            if (degree[v] > has) gm_.reserveFactorsOfVariable(v, has + degree[v]);
        }
        // Tables that several factors may name are stored once for each order of the rows'
        // variables: increasing (the common case), or any other.
        const bool sharing = tableOf || count == 1;
        std::vector<std::optional<GM::FunctionIdentifier>> increasing(sharing ? count : 0);
        std::map<std::pair<std::size_t, std::vector<std::size_t>>,
                 std::optional<GM::FunctionIdentifier>>
            other;
        std::vector<std::size_t> sorting(order), scope(order), shape(order), strides(order),
            labels(order);
        for (std::size_t f = 0; f < factors; ++f) {
            const std::int64_t* vs = row + f * order;
            for (std::size_t i = 0; i < order; ++i) sorting[i] = i;
            std::sort(sorting.begin(), sorting.end(),
                      [vs](std::size_t a, std::size_t b) { return vs[a] < vs[b]; });
            const std::size_t g = tableOfFactor(f);
            const bool sorted = std::is_sorted(vs, vs + order);
            std::optional<GM::FunctionIdentifier>* known = nullptr;
            if (sharing && sorted) {
                known = &increasing[g];
            } else if (sharing) {
                known = &other.try_emplace(std::make_pair(g, sorting)).first->second;
            }
            if (known == nullptr || !*known) {
                // Axis sorting[j] of the caller's table is axis j of the stored one.
                std::size_t stride = 1;
                for (std::size_t i = order; i-- > 0;) {
                    strides[i] = stride;
                    stride *= static_cast<std::size_t>(tables.shape(1 + i));
                }
                for (std::size_t j = 0; j < order; ++j) {
                    shape[j] = static_cast<std::size_t>(tables.shape(1 + sorting[j]));
                }
                GM::ExplicitFunctionType table(shape.begin(), shape.end());
                const double* values = tables.data() + g * size;
                labels.assign(order, 0);
                std::size_t offset = 0;
                for (std::size_t t = 0; t < size; ++t) {
                    table(t) = values[offset];
                    for (std::size_t j = 0; j < order; ++j) {
                        const std::size_t axis = sorting[j];
                        if (++labels[j] < shape[j]) {
                            offset += strides[axis];
                            break;
                        }
                        offset -= (labels[j] - 1) * strides[axis];
                        labels[j] = 0;
                    }
                }
                const GM::FunctionIdentifier id = gm_.addFunction(std::move(table));
                if (known == nullptr) {
                    addFactorOf(id, vs, sorting, scope);
                    continue;
                }
                *known = id;
            }
            addFactorOf(**known, vs, sorting, scope);
        }
    }

    // The variables of factor f, increasing.
    py::array_t<std::uint64_t> scope(std::size_t f) const {
        const auto& factor = gm_[checkedFactor(f)];
        py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(factor.numberOfVariables()));
        std::copy(factor.variableIndicesBegin(), factor.variableIndicesEnd(), out.mutable_data());
        return out;
    }

    // A copy of the table of factor f, one axis per variable of its scope in that order.
    py::array_t<double> table(std::size_t f) const {
        const auto& factor = gm_[checkedFactor(f)];
        const auto& values = gm_.functions<0>()[factor.functionIndex()];
        std::vector<py::ssize_t> shape, strides;
        py::ssize_t stride = sizeof(double);
        for (std::size_t i = 0; i < factor.numberOfVariables(); ++i) {
            shape.push_back(static_cast<py::ssize_t>(factor.numberOfLabels(i)));
            strides.push_back(stride);
            stride *= shape.back();
        }
        py::array_t<double> out(shape, strides);
        double* data = out.mutable_data();
        for (std::size_t i = 0; i < values.size(); ++i) data[i] = values(i);
        return out;
    }

    double evaluate(const std::vector<std::size_t>& labels) const {
        return kovarn_solve::energyOf(gm_, labels);
    }

    // The solve of the method table shared with the command-line solver: a dict of labels,
    // energy (in double, on the model), bound or None, optimum, iterations, the algorithm that
    // ran and whether the time limit stopped it. A model the method cannot take is a ValueError.
    py::dict solve(const std::string& method, std::size_t maxIter, std::uint32_t seed,
                   const std::optional<double>& timeLimit, const std::optional<double>& gap,
                   bool native, const py::object& callback,
                   const std::optional<std::vector<std::size_t>>& init, std::size_t threads) const {
        const auto start = std::chrono::steady_clock::now();
        kovarn_solve::Request request;
        request.algorithm = method;
        request.iterations = maxIter;
        request.seed = seed;
        request.timeLimit = timeLimit;
        request.gap = gap;
        request.native = native;
        request.threads = threads;
        request.start = init;
        request.caller = "method: ";
        kovarn_python::Steps steps(callback);
        request.progress = steps.hook<kovarn::Progress>();
        request.interrupt = steps.interruptCheck();
        // Counted with the GIL held, before it is released and after it is taken back.
        const Solving solving(*this);
        kovarn_solve::Outcome r;
        {
            py::gil_scoped_release released;
            try {
                r = kovarn_solve::solveModel(gm_, request);
            } catch (const kovarn_solve::NotApplicable& e) {
                throw InvalidArgument(e.what());
            }
        }
        py::dict out;
        out["labels"] = r.labels;
        out["energy"] = r.energy;
        out["bound"] = r.bound ? py::object(py::float_(*r.bound)) : py::none();
        out["optimum"] = r.optimum;
        out["iterations"] = r.iterations;
        out["algorithm"] = r.algorithm;
        out["time_limit_reached"] = r.timeLimitReached;
        out["converged"] = r.converged;
        out["seconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out["proven"] = r.proven ? py::object(py::float_(*r.proven)) : py::none();
        out["stop_reason"] = stopReason(steps.stop(), r.converged, r.timeLimitReached);
        steps.raiseKept(out);
        return out;
    }

    // The model as a UAI MARKOV file, in the log domain or as potentials.
    std::string uaiText(bool logDomain) const {
        std::ostringstream out;
        try {
            kovarn::uai::writeModel(
                out, gm_, logDomain ? kovarn::uai::Domain::LOG : kovarn::uai::Domain::POTENTIAL);
        } catch (const kovarn::RuntimeError& e) {
            throw InvalidArgument(kovarn_solve::Context::plain(e));
        }
        return out.str();
    }

    // A model from the text of a UAI file; `name` gives the messages and the domain (".LG": log).
    static Model fromUai(std::string text, const std::string& name) {
        try {
            return Model(kovarn::uai::readModelText(std::move(text), name));
        } catch (const kovarn::RuntimeError& e) {
            throw InvalidArgument(kovarn_solve::Context::plain(e));
        }
    }

    // A model read from a UAI file, gzip-compressed when its name ends in ".gz", as the
    // command-line solver reads it: the file's text is parsed in place into the model.
    static Model fromUaiFile(const std::string& path) {
        try {
            py::gil_scoped_release released;
            return Model(kovarn_uaifile::readModel(path));
        } catch (const kovarn::RuntimeError& e) {
            throw InvalidArgument(kovarn_solve::Context::plain(e));
        }
    }

    // The model conditioned on observed (variable, label) pairs, as kovarn-solve's -e conditions
    // it: the observed variables fixed and removed, every factor reduced to the others. Returns
    // the reduced model and the map back (Conditioning). Bad observations are a ValueError
    // naming `name` (the evidence file, or the argument).
    py::tuple condition(const std::string& name,
                        const std::vector<std::pair<std::size_t, std::size_t>>& observed) const {
        kovarn::uai::Evidence evidence;
        evidence.file = name;
        for (const auto& [variable, label] : observed) {
            evidence.observations.push_back({variable, label, 0});
        }
        return conditioned(evidence);
    }

    // The same for an evidence file (gzip-compressed when its name ends in ".gz").
    py::tuple conditionOnFile(const std::string& path) const {
        return conditioned(kovarn_uaifile::readEvidence(path));
    }

private:
    // The solves of this model running now.
    struct Solving {
        explicit Solving(const Model& m) : model(m) { ++model.solving_; }
        ~Solving() { --model.solving_; }
        Solving(const Solving&) = delete;
        Solving& operator=(const Solving&) = delete;
        const Model& model;
    };

    py::tuple conditioned(const kovarn::uai::Evidence& evidence) const {
        try {
            kovarn::Conditioned<GM> c = kovarn::uai::applyEvidence(gm_, evidence);
            Model reduced(std::move(c.model));
            return py::make_tuple(std::move(reduced), Conditioning{std::move(c)});
        } catch (const kovarn::RuntimeError& e) {
            throw InvalidArgument(kovarn_solve::Context::plain(e));
        }
    }

    // Adds a factor of the stored table id over the variables vs, increasing by sorting.
    void addFactorOf(const GM::FunctionIdentifier& id, const std::int64_t* vs,
                     const std::vector<std::size_t>& sorting, std::vector<std::size_t>& scope) {
        for (std::size_t j = 0; j < sorting.size(); ++j) {
            scope[j] = static_cast<std::size_t>(vs[sorting[j]]);
        }
        gm_.addFactor(id, scope.begin(), scope.end());
    }

    std::size_t checkedFactor(std::size_t f) const {
        if (f >= gm_.numberOfFactors()) {
            throw py::index_error("factor " + std::to_string(f) +
                                  " is out of range, the model has " +
                                  std::to_string(gm_.numberOfFactors()));
        }
        return f;
    }

    GM gm_;
    mutable int solving_ = 0;
};

} // namespace

PYBIND11_MODULE(_kovarn, m) {
    m.doc() = "Compiled core of the kovarn package; use the functions of kovarn itself.";
    // InvalidArgument is a std::invalid_argument: ValueError. MemoryError is a std::bad_alloc:
    // MemoryError with its own text.
    // The library's own errors that reach Python are ValueErrors without its internal prefix;
    // an output that cannot be written is an OSError naming the path.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const kovarn::RuntimeError& e) {
            PyErr_SetString(PyExc_ValueError, kovarn_solve::Context::plain(e).c_str());
        } catch (const kovarn_io::OutputError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });
    m.def(
        "write_file",
        [](const std::string& path, const std::string& text) {
            py::gil_scoped_release released;
            kovarn_io::writeOutput(path, text);
        },
        "Writes text to path safely: a link's target, a regular file replaced whole keeping its "
        "mode, a device or FIFO in place.");
    m.def("solve_grid", &solveGrid, "Solves a checked grid problem; see kovarn.solve_grid.");
    m.def("check_grid", &checkGrid,
          "Raises what solve_grid would raise before solving, MemoryError excepted.");
    m.def("grid_energy", &gridEnergy, "Energy of a labelling; see kovarn.grid_energy.");
    m.def("grid_pair_table", &gridPairTable,
          "The smoothness table of a grid problem; see kovarn.Model.from_grid.");
    m.def("maxflow_grid", &maxflowGrid, "Minimum cut of a grid; see kovarn.maxflow_grid.");
    m.def("maxflow_volume", &maxflowVolume,
          "Minimum cut of a volume with edges by direction; see kovarn.maxflow_grid.");
    m.def(
        "lattice_offsets",
        [](int neighbours) {
            std::vector<py::tuple> offsets;
            for (const kovarn::grid::Offset& o : kovarn::grid::latticeOffsets(neighbours)) {
                offsets.push_back(py::make_tuple(o.dz, o.dy, o.dx));
            }
            return offsets;
        },
        "Forward neighbour offsets (dz, dy, dx); see kovarn.lattice_offsets.");
    m.def(
        "estimate_memory",
        [](std::size_t h, std::size_t w, std::size_t l, const std::string& method) {
            return kovarn::grid::estimateMemory(w, h, l, kovarn::grid::methodFromName(method));
        },
        "Bytes a solve allocates; see kovarn.estimate_memory.");
    m.def("available_memory", &kovarn::grid::availableMemory,
          "Bytes this process may still allocate.");
    m.def(
        "grid_methods",
        [] {
            std::vector<std::string> names;
            for (const kovarn::grid::MethodTraits& t : kovarn::grid::methods()) {
                names.push_back(t.name);
            }
            return names;
        },
        "Names of the grid engine's methods, in the order of its method table.");
    m.def(
        "model_methods",
        [] {
            std::vector<std::pair<std::string, std::string>> rows;
            for (const kovarn_solve::AlgorithmRow& row : kovarn_solve::algorithmRows()) {
                rows.emplace_back(row.name, row.summary);
            }
            return rows;
        },
        "(name, summary) of every method of Model.solve, in the order of the method table.");
    py::class_<Model>(m, "Model", "Factor graph; see kovarn.Model.")
        .def(py::init<const std::vector<std::size_t>&>())
        .def("number_of_variables", &Model::numberOfVariables)
        .def("number_of_labels", &Model::numberOfLabels)
        .def("number_of_factors", &Model::numberOfFactors)
        .def("numbers_of_labels", &Model::numbersOfLabels)
        .def("largest_order", &Model::largestOrder)
        .def("add_factors", &Model::addFactors)
        .def("scope", &Model::scope)
        .def("table", &Model::table)
        .def("evaluate", &Model::evaluate)
        .def("solve", &Model::solve)
        .def("uai_text", &Model::uaiText)
        .def_static("from_uai", &Model::fromUai)
        .def_static("from_uai_file", &Model::fromUaiFile)
        .def("condition", &Model::condition)
        .def("condition_on_file", &Model::conditionOnFile);
    py::class_<Conditioning>(m, "Conditioning", "Map of a conditioned model; see Model.condition.")
        .def("expand", &Conditioning::expand)
        .def("reduce", &Conditioning::reduce);
}
