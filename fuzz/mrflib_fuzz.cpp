// Fuzz target for the MRF adapter: each input describes a small grid model (0 to 5 labels, every
// pairwise kind, NaN, infinities, 1e30 and the float maximum among the costs, broken grids,
// unequal label counts) and a parameter (every energy and inference type, including values
// outside the enumerations). A construction may refuse the model with an exception; once built,
// the run must not fail, and its labels, value and bound must agree with the model.
// Any disagreement aborts, which libFuzzer and the corpus replay report.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/graphicalmodel/space/discretespace.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/external/mrflib.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace {

typedef kovarn::GraphicalModelType Model;
typedef kovarn::external::MRFLIB<Model> Adapter;
typedef kovarn::ExplicitFunction<float, std::size_t, std::size_t> Table;

// Reads the input byte by byte; zeros once it is used up.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }
    // A cost: one of the special values, or a multiple of 1/8 in [-16, 16).
    float cost() {
        static const float special[] = {0.0f,
                                        1.0f,
                                        -1.0f,
                                        0.5f,
                                        std::numeric_limits<float>::quiet_NaN(),
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        1e30f,
                                        -1e30f,
                                        std::numeric_limits<float>::max(),
                                        -std::numeric_limits<float>::max(),
                                        1e-30f,
                                        100.0f,
                                        3.0f,
                                        -10.5f,
                                        16777216.0f};
        const std::uint8_t b = next();
        return b < 16 ? special[b] : static_cast<float>(static_cast<int>(b) - 128) / 8.0f;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

enum PairKind { POTTS, LINEAR, QUADRATIC, SHARED, RANDOM, RANDOM_SYMMETRIC, NUMBER_OF_KINDS };

struct Instance {
    Model model;
    Adapter::Parameter parameter;
    PairKind kind;
    bool nonNegativePotts; // two-label Potts with non-negative weights on an unbroken grid
};

void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "mrflib_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

Instance build(Bytes& in) {
    const std::size_t width = in.next() % 4 + 1;
    const std::size_t height = in.next() % 4 + 1;
    const std::size_t L = in.next() % 6;
    const std::uint8_t flags = in.next();
    const PairKind kind = static_cast<PairKind>(in.next() % NUMBER_OF_KINDS);
    const std::size_t n = width * height;
    std::vector<std::size_t> labels(n, L);
    if (flags & 1) {
        // Unequal label counts; reads are sequenced so that every compiler reads the same way.
        const std::size_t v = in.next() % n;
        labels[v] = in.next() % 6;
    }
    const kovarn::DiscreteSpace<std::size_t, std::size_t> space(labels.begin(), labels.end());
    Model gm(space);

    const auto table = [&](const std::vector<std::size_t>& vars, auto value) {
        std::vector<std::size_t> shape;
        for (const std::size_t v : vars) {
            shape.push_back(gm.numberOfLabels(v));
        }
        Table t(shape.begin(), shape.end(), 0.0f);
        for (std::size_t i = 0; i < t.size(); ++i) {
            const std::size_t a = i % shape[0];
            const std::size_t b = shape.size() > 1 ? i / shape[0] % shape[1] : 0;
            t(i) = value(a, b);
        }
        return gm.addFunction(t);
    };

    if (!(flags & 2)) {
        for (std::size_t v = 0; v < n; ++v) {
            const std::vector<std::size_t> vars = {v};
            gm.addFactor(table(vars, [&](std::size_t, std::size_t) { return in.cost(); }),
                         vars.begin(), vars.end());
        }
    }
    // One shared table for SHARED, and the parameters of the formula kinds.
    const float w = in.cost();
    const float t = in.cost();
    std::vector<float> shared(36);
    for (float& value : shared) {
        value = in.cost();
    }
    bool nonNegative = w >= 0.0f;
    Model::FunctionIdentifier sharedId;
    bool haveShared = false;
    const auto addPair = [&](std::size_t v0, std::size_t v1) {
        const std::vector<std::size_t> vars = {v0 < v1 ? v0 : v1, v0 < v1 ? v1 : v0};
        const auto d = [](std::size_t a, std::size_t b) {
            return static_cast<float>(a > b ? a - b : b - a);
        };
        Model::FunctionIdentifier id;
        switch (kind) {
        case POTTS: {
            const float edge = in.cost();
            nonNegative = nonNegative && edge >= 0.0f;
            id = table(vars, [&](std::size_t a, std::size_t b) { return a == b ? 0.0f : edge; });
            break;
        }
        case LINEAR:
            id = table(vars,
                       [&](std::size_t a, std::size_t b) { return std::fmin(w * d(a, b), t); });
            break;
        case QUADRATIC:
            id = table(vars, [&](std::size_t a, std::size_t b) {
                return std::fmin(w * d(a, b) * d(a, b), t);
            });
            break;
        case SHARED:
            if (!haveShared || gm.numberOfLabels(vars[0]) != L || gm.numberOfLabels(vars[1]) != L) {
                // Symmetric with flag 128: the adapter hands such a table over once.
                id = table(vars, [&](std::size_t a, std::size_t b) {
                    return (flags & 128) && a > b ? shared[6 * b + a] : shared[6 * a + b];
                });
                haveShared = haveShared ||
                    (gm.numberOfLabels(vars[0]) == L && gm.numberOfLabels(vars[1]) == L);
                if (haveShared) {
                    sharedId = id;
                }
            } else {
                id = sharedId;
            }
            break;
        case RANDOM_SYMMETRIC:
            id = table(vars, [&](std::size_t a, std::size_t b) {
                return a <= b ? shared[6 * a + b] : shared[6 * b + a];
            });
            break;
        default:
            id = table(vars, [&](std::size_t, std::size_t) { return in.cost(); });
            break;
        }
        gm.addFactor(id, vars.begin(), vars.end());
    };
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t p = x + width * y;
            if (x + 1 < width && !((flags & 4) && p == 0)) {
                addPair(p, p + 1);
            }
            if (y + 1 < height) {
                addPair(p, p + width);
            }
        }
    }
    if ((flags & 8) && width > 1 && height > 1) {
        addPair(0, width + 1); // a diagonal: no longer a 4-connected grid
    }
    if ((flags & 16) && n >= 3) {
        const std::vector<std::size_t> vars = {0, 1, 2};
        gm.addFactor(table(vars, [&](std::size_t, std::size_t) { return in.cost(); }), vars.begin(),
                     vars.end());
    }

    const auto inference = static_cast<Adapter::InferenceType>(in.next() % 7);
    const auto energy = static_cast<Adapter::EnergyType>(in.next() % 6);
    const std::size_t iterations = in.next() % 6;
    Adapter::Parameter parameter(inference, energy, iterations);
    if (flags & 32) {
        parameter.trwsTolerance_ = 0.1;
    }
    if (flags & 64) {
        parameter.labelOrderSeed_ = in.next();
    }
    const bool unbroken = (flags & (1 | 4 | 8 | 16)) == 0;
    return {std::move(gm), parameter, kind, kind == POTTS && L == 2 && nonNegative && unbroken};
}

// The float rounding of summing the factor values at `labels`: the documented tolerance of the
// adapter's value check, 1e-6 or (factors + 2) * float epsilon * sum of absolute values.
double tolerance(const Model& gm, const std::vector<std::size_t>& labels, double* exact) {
    double magnitude = 0.0;
    double sum = 0.0;
    std::vector<std::size_t> factorLabels;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        factorLabels.clear();
        for (std::size_t j = 0; j < gm[f].numberOfVariables(); ++j) {
            factorLabels.push_back(labels[gm[f].variableIndex(j)]);
        }
        const double value = gm[f](factorLabels.begin());
        sum += value;
        magnitude += std::fabs(value);
    }
    *exact = sum;
    const double rounding = (static_cast<double>(gm.numberOfFactors()) + 2.0) *
        static_cast<double>(std::numeric_limits<float>::epsilon()) * magnitude;
    return std::fmax(1e-6, rounding);
}

// The rounding of sums in which every factor takes its largest absolute value: the optimisers'
// bounds and cuts combine costs of every labelling, so their error scales with the largest
// costs of the model (1e30 beside 0.5 leaves nothing of the 0.5), not with the labelling's.
double modelRounding(const Model& gm) {
    double magnitude = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& function = gm.functions<0>()[gm[f].functionIndex()];
        double largest = 0.0;
        for (std::size_t i = 0; i < function.size(); ++i) {
            largest = std::fmax(largest, std::fabs(static_cast<double>(function(i))));
        }
        magnitude += largest;
    }
    return (static_cast<double>(gm.numberOfFactors()) + 2.0) *
        static_cast<double>(std::numeric_limits<float>::epsilon()) * magnitude;
}

void check(const Instance& instance, Adapter& inf) {
    const Model& gm = instance.model;
    try {
        inf.infer();
    } catch (const std::exception& e) {
        fail("infer threw:", e.what());
    }
    std::vector<std::size_t> labels;
    inf.arg(labels);
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        if (labels[v] >= gm.numberOfLabels(v)) {
            fail("label out of range");
        }
    }
    double exact = 0.0;
    const double tol = tolerance(gm, labels, &exact);
    const double value = inf.value();
    std::ostringstream values;
    values.precision(9);
    values << "value " << value << " exact " << exact << " bound " << inf.bound() << " tolerance "
           << tol;
    if (!(std::fabs(value - exact) <= tol)) {
        fail("value differs from the model's energy:", values.str());
    }
    const double slack = std::fmax(tol, modelRounding(gm));
    if (!(static_cast<double>(inf.bound()) <= value + slack)) {
        fail("bound above value:", values.str());
    }
    const Adapter::InferenceType type = instance.parameter.inferenceType_;
    if (instance.nonNegativePotts && (type == Adapter::EXPANSION || type == Adapter::SWAP) &&
        instance.parameter.numberOfIterations_ > 0 && gm.numberOfVariables() <= 12) {
        kovarn::Bruteforce<Model, kovarn::Minimizer> bf(gm);
        bf.infer();
        std::vector<std::size_t> best;
        bf.arg(best);
        double optimum = 0.0;
        tolerance(gm, best, &optimum);
        if (!(value <= optimum + slack)) {
            values << " optimum " << optimum;
            fail("graph cut not exact on two-label Potts:", values.str());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    std::unique_ptr<const Instance> built;
    try {
        built.reset(new Instance(build(in)));
    } catch (const std::exception&) {
        return 0; // the model library refused the model itself
    }
    const Instance& instance = *built;
    // The truncated forms print their truncation and weight.
    std::ostringstream sink;
    std::streambuf* const saved = std::cout.rdbuf(sink.rdbuf());
    std::unique_ptr<Adapter> inf;
    try {
        inf.reset(new Adapter(instance.model, instance.parameter));
    } catch (const std::exception&) {
        // Refused: the documented errors of construction.
    }
    std::cout.rdbuf(saved);
    if (inf) {
        check(instance, *inf);
    }
    return 0;
}
