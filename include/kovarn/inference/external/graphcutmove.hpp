#pragma once
// GraphCutMoves: the part alpha-expansion and alpha-beta swap share. It checks a model once
// (order at most 2, one label count, values the optimisers can use, degrees the max-flow takes),
// holds it as a PairwiseModel and the current labelling with its energy, and runs moves: each
// move fuses the current labelling with a proposal (every variable keeps its label or takes the
// proposal's), solved by roof duality on the compiled max-flow. On a submodular move (metric
// tables for expansion, semi-metric for swap) that is the move's exact minimum; otherwise the
// variables it leaves undecided keep their labels. No term is truncated and no move raises the
// energy. Labels are tried in increasing order, or shuffled per sweep by an instance-local
// generator when a seed is given. GraphCutInference is the interface both optimisers share.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/fusion.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/interrupt.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {
namespace detail_graphcut {

// True when holds(t, k) for the table t of every factor of order 2 over two distinct variables,
// t(a, b) read in double and k the smaller label count; a function shared by factors is read once.
template<class GM, class CONDITION>
bool everyPairTable(const GM& gm, CONDITION holds) {
    std::set<std::pair<std::size_t, std::size_t>> seen;
    std::size_t labels[2];
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& factor = gm[f];
        if (factor.numberOfVariables() != 2 || factor.variableIndex(0) == factor.variableIndex(1) ||
            !seen.insert({factor.functionType(), factor.functionIndex()}).second) {
            continue;
        }
        auto t = [&](std::size_t a, std::size_t b) {
            labels[0] = a;
            labels[1] = b;
            return static_cast<double>(factor(labels));
        };
        if (!holds(t, std::min<std::size_t>(factor.numberOfLabels(0), factor.numberOfLabels(1)))) {
            return false;
        }
    }
    return true;
}

} // namespace detail_graphcut

// Whether every expansion move of gm is submodular, so that a max-flow solves it exactly without
// roof duality: t(a, b) + t(c, c) <= t(a, c) + t(c, b) for every table, labels a, b and c (for
// symmetric tables with a zero diagonal, the triangle inequality: metric tables). Order-2 factors
// only are read.
template<class GM>
bool expansionMovesAreSubmodular(const GM& gm) {
    return detail_graphcut::everyPairTable(gm, [](auto t, std::size_t k) {
        for (std::size_t c = 0; c < k; ++c) {
            for (std::size_t b = 0; b < k; ++b) {
                for (std::size_t a = 0; a < k; ++a) {
                    if (!(t(a, b) + t(c, c) <= t(a, c) + t(c, b))) {
                        return false;
                    }
                }
            }
        }
        return true;
    });
}

// Whether every swap move of gm is submodular: t(a, a) + t(b, b) <= t(a, b) + t(b, a) for every
// table and labels a and b (semi-metric tables). Order-2 factors only are read.
template<class GM>
bool swapMovesAreSubmodular(const GM& gm) {
    return detail_graphcut::everyPairTable(gm, [](auto t, std::size_t k) {
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t a = 0; a < k; ++a) {
                if (!(t(a, a) + t(b, b) <= t(a, b) + t(b, a))) {
                    return false;
                }
            }
        }
        return true;
    });
}

namespace detail_graphcut {

class GraphCutMoves {
public:
    // Throws RuntimeError, before any graph is built, if the variables have different label
    // counts, a factor holds a value that is not finite or has order 3 or more, or a variable has
    // more than 1024 neighbours.
    template<class GM>
    GraphCutMoves(const GM& gm, const std::string& algorithm, const std::optional<unsigned> seed)
        : model_((check(gm, algorithm), gm), algorithm), fuser_(model_),
          labels_(gm.numberOfVariables(), 0), seed_(seed), generator_(seed ? *seed : 0u) {
        detail_qpbo::checkDegrees(model_, algorithm);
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

    // Fuses the current labelling with proposal(v), the label variable v may take instead of
    // its own. True when the energy fell.
    template<class PROPOSAL>
    bool move(PROPOSAL proposal) {
        proposal_.resize(labels_.size());
        for (std::size_t v = 0; v < labels_.size(); ++v) {
            proposal_[v] = proposal(v);
        }
        const double e = fuser_.fuse(labels_, proposal_, energy_, fused_);
        if (e < energy_) {
            energy_ = e;
            labels_.swap(fused_);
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
    detail_fusion::Fuser fuser_;
    std::vector<std::size_t> labels_;
    std::vector<std::size_t> proposal_;
    std::vector<std::size_t> fused_;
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
        // Empty: labels in increasing order; otherwise the seed of the shuffle.
        std::optional<unsigned> seed_;
        // Polled before every move (may be null): once it fires, the sweep ends after the moves
        // made so far, so that a sweep over many labels or label pairs obeys a time limit.
        // Borrowed.
        Interrupt* interrupt_ = nullptr;
    };

    std::string name() const override { return name_; }

    // Reads one label per variable. Throws std::runtime_error (assertion) if a label is out of
    // range; the labelling is then unchanged.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        moves_.setLabels(begin);
    }

private:
    // A step is one sweep of DERIVED (one move per label or label pair); it continues from the
    // current labelling and is the last once it lowers nothing or is cut.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<std::size_t>& currentLabels() const { return moves_.labels(); }
    bool step() {
        const bool lowered = static_cast<DERIVED&>(*this).sweep();
        return lowered && !(parameter_.interrupt_ != nullptr && parameter_.interrupt_->fired());
    }

protected:
    // Tests the interrupt before a move: true once it has fired, and the sweep makes no further
    // move.
    bool cut() { return interruptedNow(parameter_.interrupt_); }
    // Polls it where a sweep skips work.
    bool cutWhileSkipping() { return interrupted(parameter_.interrupt_); }

    // Starts from the all-zero labelling; throws RuntimeError as GraphCutMoves does.
    GraphCutInference(const GM& gm, const Parameter& parameter, const std::string& name)
        : Base(gm), parameter_(parameter), name_(name), moves_(gm, name, parameter.seed_) {}

    Parameter parameter_;
    std::string name_;
    GraphCutMoves moves_;
};

} // namespace detail_graphcut
} // namespace kovarn
