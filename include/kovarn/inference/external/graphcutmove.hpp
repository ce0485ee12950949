#pragma once
// GraphCutMoves: the part alpha-expansion and alpha-beta swap share. It checks a model once
// (order at most 2, one label count, values the optimisers can use, degrees the max-flow takes),
// holds it as a PairwiseModel and the current labelling with its energy, and runs binary moves:
// each active variable chooses between two labels, the move's energy is minimised by a minimum
// cut (a term that is not submodular is adjusted by Energy::add_term2, so the cut is then only
// an approximation), and the result is kept only when its true energy is lower, so the energy
// never rises. Labels are tried in increasing order, or shuffled per sweep by an instance-local
// generator when a seed is given. GraphCutInference is the interface both optimisers share.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/minimizer.hpp"

#include "kovarn/mrf/energy.h"

namespace kovarn {
namespace detail_graphcut {

// The largest number of neighbours a variable may have: the max-flow's arcs per node.
constexpr std::size_t kMaxNeighbours = 1024;

class GraphCutMoves {
public:
    // Throws RuntimeError, before any graph is built, if the variables have different label
    // counts, a factor holds a value that is not finite or has order 3 or more, or a variable has
    // more than kMaxNeighbours neighbours.
    template<class GM>
    GraphCutMoves(const GM& gm, const std::string& algorithm, const std::optional<unsigned> seed)
        : model_((check(gm, algorithm), gm), algorithm), labels_(gm.numberOfVariables(), 0),
          seed_(seed), generator_(seed ? *seed : 0u) {
        for (std::size_t v = 0; v < model_.numberOfVariables(); ++v) {
            if (model_.degree(v) > kMaxNeighbours) {
                std::ostringstream out;
                out << algorithm << ": variable " << v << " has " << model_.degree(v)
                    << " neighbours; the max-flow takes at most " << kMaxNeighbours;
                throw RuntimeError(out.str());
            }
        }
        energy_ = model_.energy(labels_);
        numberOfLabels_ = gm.numberOfVariables() == 0 ? 0 : gm.numberOfLabels(0);
    }

    std::size_t numberOfLabels() const { return numberOfLabels_; }
    const std::vector<std::size_t>& labels() const { return labels_; }
    double energy() const { return energy_; }

    // Throws std::runtime_error (assertion) if a label is out of range; nothing changes then.
    template<class ITERATOR>
    void setLabels(ITERATOR begin) {
        std::vector<std::size_t> x(begin, begin + labels_.size());
        for (std::size_t v = 0; v < x.size(); ++v) {
            KOVARN_ASSERT(x[v] < numberOfLabels_);
        }
        labels_ = x;
        energy_ = model_.energy(labels_);
    }

    // The order in which a sweep visits the items 0 .. n - 1.
    std::vector<std::size_t> order(const std::size_t n) {
        std::vector<std::size_t> o(n);
        for (std::size_t i = 0; i < n; ++i) {
            o[i] = i;
        }
        if (seed_) {
            std::shuffle(o.begin(), o.end(), generator_);
        }
        return o;
    }

    // Active variable v chooses between choice(v).first (cut value 0) and choice(v).second
    // (value 1); inactive(v) tells which variables keep their label. True when the energy fell.
    template<class INACTIVE, class CHOICE>
    bool move(INACTIVE inactive, CHOICE choice) {
        const std::size_t n = model_.numberOfVariables();
        mrfLib::Energy energy(nullptr);
        std::vector<mrfLib::Energy::Var> node(n, nullptr);
        std::vector<double> e0(n, 0.0);
        std::vector<double> e1(n, 0.0);
        bool any = false;
        for (std::size_t v = 0; v < n; ++v) {
            if (!inactive(v)) {
                node[v] = energy.add_variable();
                e0[v] = model_.unary(v)[choice(v).first];
                e1[v] = model_.unary(v)[choice(v).second];
                any = true;
            }
        }
        if (!any) {
            return false;
        }
        for (const detail_pairwise::Edge& e : model_.edges()) {
            const detail_pairwise::Table& t = model_.tableOf(e);
            const bool u = node[e.u] != nullptr;
            const bool v = node[e.v] != nullptr;
            if (u && v) {
                const auto a = choice(e.u);
                const auto b = choice(e.v);
                energy.add_term2(node[e.u], node[e.v], t(a.first, b.first), t(a.first, b.second),
                                 t(a.second, b.first), t(a.second, b.second));
            } else if (u) {
                e0[e.u] += t(choice(e.u).first, labels_[e.v]);
                e1[e.u] += t(choice(e.u).second, labels_[e.v]);
            } else if (v) {
                e0[e.v] += t(labels_[e.u], choice(e.v).first);
                e1[e.v] += t(labels_[e.u], choice(e.v).second);
            }
        }
        for (std::size_t v = 0; v < n; ++v) {
            if (node[v] != nullptr) {
                energy.add_term1(node[v], e0[v], e1[v]);
            }
        }
        energy.minimize();
        std::vector<std::size_t> x = labels_;
        for (std::size_t v = 0; v < n; ++v) {
            if (node[v] != nullptr) {
                x[v] = energy.get_var(node[v]) == 0 ? choice(v).first : choice(v).second;
            }
        }
        const double e = model_.energy(x);
        if (e < energy_) {
            energy_ = e;
            labels_ = x;
            return true;
        }
        return false;
    }

private:
    template<class GM>
    static void check(const GM& gm, const std::string& algorithm) {
        for (std::size_t v = 1; v < gm.numberOfVariables(); ++v) {
            if (gm.numberOfLabels(v) != gm.numberOfLabels(0)) {
                std::ostringstream out;
                out << algorithm << ": variable " << v << " has " << gm.numberOfLabels(v)
                    << " labels and variable 0 has " << gm.numberOfLabels(0)
                    << "; every variable must have the same number of labels";
                throw RuntimeError(out.str());
            }
        }
        checkFiniteValues(gm, algorithm);
    }

    detail_pairwise::PairwiseModel model_;
    std::vector<std::size_t> labels_;
    double energy_ = 0.0;
    std::size_t numberOfLabels_ = 0;
    std::optional<unsigned> seed_;
    std::mt19937 generator_;
};

// The inference interface of a move optimiser; DERIVED provides bool sweep() (true when a move
// lowered the energy), which runs one move per label or label pair.
template<class GM, class DERIVED>
class GraphCutInference : public InferenceBase<GM, Minimizer, DERIVED> {
    typedef InferenceBase<GM, Minimizer, DERIVED> Base;
    friend Base;

public:
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 1000,
                           const std::optional<unsigned> seed = std::nullopt)
            : maxIterations_(maxIterations), seed_(seed) {}
        // Largest number of sweeps one infer() makes.
        std::size_t maxIterations_;
        // Empty: labels (or label pairs) in increasing order; otherwise the seed of the shuffle.
        std::optional<unsigned> seed_;
    };

    std::string name() const override { return name_; }

    // Reads one label per variable. Throws std::runtime_error (assertion) if a label is out of
    // range; the labelling is then unchanged.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        moves_.setLabels(begin);
    }

private:
    // A step is one sweep of DERIVED (one move per label or label pair); it continues from the
    // current labelling and is the last once it lowers nothing.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<std::size_t>& currentLabels() const { return moves_.labels(); }
    bool step() { return static_cast<DERIVED&>(*this).sweep(); }

protected:
    // Starts from the all-zero labelling; throws RuntimeError as GraphCutMoves does.
    GraphCutInference(const GM& gm, const Parameter& parameter, const std::string& name)
        : Base(gm), parameter_(parameter), name_(name), moves_(gm, name, parameter.seed_) {}

    Parameter parameter_;
    std::string name_;
    GraphCutMoves moves_;
};

} // namespace detail_graphcut
} // namespace kovarn
