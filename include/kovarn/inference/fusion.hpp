#pragma once
// Fusion moves: the binary choice, at every variable, between the labels two labellings a and b
// give it, solved by roof duality (QPBO). Variables the roof dual leaves unlabelled keep a's
// label; since its labels form an autarky, the fused labelling never has a higher energy than a
// (checked again in double, so that rounding cannot tip it). fuse() fuses once; Fuser fuses
// repeatedly on one pairwise form and one max-flow graph; Fusion is an optimiser that fuses its
// labelling with a stream of proposals. Links the compiled max-flow.

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/inference/qpbo.hpp"
#include "kovarn/inference/trws.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/interrupt.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {
namespace detail_fusion {

// Fuses labellings of one pairwise model (borrowed; it must outlive the fuser, and its degrees
// must have passed detail_qpbo::checkDegrees).
class Fuser {
public:
    explicit Fuser(const detail_pairwise::PairwiseModel& model) : model_(model) {}

    // out receives at each variable a[v] or b[v]: b[v] where the roof dual labels the choice 1,
    // a[v] elsewhere. Returns out's energy, never above energyOfA (a's energy); when the fused
    // labelling would cost more (rounding), out is a. Labels must be in range.
    template<class A, class B, class OUT>
    double fuse(const A& a, const B& b, const double energyOfA, OUT& out) {
        const std::size_t n = model_.numberOfVariables();
        index_.assign(n, kSame);
        std::size_t k = 0;
        for (std::size_t v = 0; v < n; ++v) {
            if (a[v] != b[v]) {
                index_[v] = k++;
            }
        }
        out.assign(a.begin(), a.end());
        if (k == 0) {
            return energyOfA;
        }
        energy_.resize(k);
        energy_.terms.clear();
        for (std::size_t v = 0; v < n; ++v) {
            if (index_[v] != kSame) {
                energy_.e0[index_[v]] = model_.unary(v)[a[v]];
                energy_.e1[index_[v]] = model_.unary(v)[b[v]];
            }
        }
        for (const detail_pairwise::Edge& e : model_.edges()) {
            const detail_pairwise::Table& t = model_.tableOf(e);
            const std::size_t u = index_[e.u];
            const std::size_t v = index_[e.v];
            if (u != kSame && v != kSame) {
                energy_.terms.push_back(detail_qpbo::Term{u, v, t(a[e.u], a[e.v]),
                                                          t(a[e.u], b[e.v]), t(b[e.u], a[e.v]),
                                                          t(b[e.u], b[e.v])});
            } else if (u != kSame) {
                energy_.e0[u] += t(a[e.u], a[e.v]);
                energy_.e1[u] += t(b[e.u], a[e.v]);
            } else if (v != kSame) {
                energy_.e0[v] += t(a[e.u], a[e.v]);
                energy_.e1[v] += t(a[e.u], b[e.v]);
            }
        }
        free_.assign(k, detail_qpbo::kFree);
        roofDual_.solve(energy_, free_, labels_);
        for (std::size_t v = 0; v < n; ++v) {
            if (index_[v] != kSame && labels_[index_[v]] == 1) {
                out[v] = b[v];
            }
        }
        const double fused = model_.energy(out);
        if (fused > energyOfA) {
            out.assign(a.begin(), a.end());
            return energyOfA;
        }
        return fused;
    }

    const detail_pairwise::PairwiseModel& model() const { return model_; }

private:
    static constexpr std::size_t kSame = static_cast<std::size_t>(-1);

    const detail_pairwise::PairwiseModel& model_;
    detail_qpbo::RoofDual roofDual_;
    detail_qpbo::BinaryEnergy energy_;
    std::vector<std::size_t> index_;
    std::vector<signed char> free_;
    std::vector<signed char> labels_;
};

// Throws RuntimeError if x has not one label in range per variable of gm.
template<class GM, class LABELS>
void checkLabelling(const GM& gm, const LABELS& x, const char* name, const std::string& algorithm) {
    if (x.size() != gm.numberOfVariables()) {
        std::ostringstream out;
        out << algorithm << ": labelling " << name << " has " << x.size() << " labels for "
            << gm.numberOfVariables() << " variables";
        throw RuntimeError(out.str());
    }
    for (std::size_t v = 0; v < x.size(); ++v) {
        if (!(x[v] < gm.numberOfLabels(v))) {
            std::ostringstream out;
            out << algorithm << ": labelling " << name << " gives variable " << v << " the label "
                << x[v] << " of " << gm.numberOfLabels(v);
            throw RuntimeError(out.str());
        }
    }
}

} // namespace detail_fusion

// The fusion of a and b on gm: at every variable a's or b's label, chosen by roof duality,
// a's where the roof dual decides nothing; its energy is never above a's. Throws RuntimeError,
// before any graph is built, if a or b has not one label in range per variable, a factor has
// order 3 or more or holds a value that is not finite, or a variable has more than 1024
// neighbours.
template<class GM>
std::vector<typename GM::LabelType> fuse(const GM& gm, const std::vector<typename GM::LabelType>& a,
                                         const std::vector<typename GM::LabelType>& b) {
    detail_fusion::checkLabelling(gm, a, "a", "fuse");
    detail_fusion::checkLabelling(gm, b, "b", "fuse");
    checkFiniteValues(gm, "fuse");
    const detail_pairwise::PairwiseModel model(gm, "fuse");
    detail_qpbo::checkDegrees(model, "fuse");
    detail_fusion::Fuser fuser(model);
    std::vector<typename GM::LabelType> out;
    fuser.fuse(a, b, model.energy(a), out);
    return out;
}

// Fusion: minimises a model of order at most 2 (any label counts) by fusing the current
// labelling with proposals. The first step takes ICM's labelling from the starting point (so the
// result is never above ICM's energy from the same start), then fuses TRW-S's labelling; every
// step (a round) fuses, in turn, each alpha-expansion proposal (every variable alpha where it has
// that label), randomProposals_ random labellings and ICM's labelling from the current one, and
// keeps a fused labelling, or the proposal itself, when it costs less. infer() stops after a round
// that lowers nothing, after maxIterations_ rounds, or once the interrupt cuts a round. The energy
// never rises.
template<class GM>
class Fusion final : public InferenceBase<GM, Minimizer, Fusion<GM>> {
    typedef InferenceBase<GM, Minimizer, Fusion<GM>> Base;
    friend Base;

public:
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 100,
                           const std::size_t trwsIterations = 50,
                           const std::size_t randomProposals = 1,
                           const std::optional<unsigned> seed = std::nullopt)
            : maxIterations_(maxIterations), trwsIterations_(trwsIterations),
              randomProposals_(randomProposals), seed_(seed) {}
        // Largest number of rounds one infer() makes.
        std::size_t maxIterations_;
        // Iterations of the TRW-S run whose labelling is fused once; 0: no TRW-S proposal.
        std::size_t trwsIterations_;
        // Random labellings (each label of a variable equally likely) fused per round.
        std::size_t randomProposals_;
        // Seed of the random labellings and of the order of the expansion proposals (shuffled
        // per round when set, increasing otherwise); empty: the random labellings use seed 0.
        std::optional<unsigned> seed_;
        // Polled before every proposal and inside the ICM and TRW-S runs (may be null): once it
        // fires, the round ends after the fusions made so far. Borrowed.
        Interrupt* interrupt_ = nullptr;
    };

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the
    // fusion. Throws RuntimeError, before any graph is built, if a factor has order 3 or more or
    // holds a value that is not finite, or a variable has more than 1024 neighbours.
    explicit Fusion(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm), parameter_(parameter), model_(checkFiniteValues(gm, "Fusion"), "Fusion"),
          fuser_(model_), labels_(gm.numberOfVariables(), 0),
          generator_(parameter.seed_ ? *parameter.seed_ : 0u) {
        detail_qpbo::checkDegrees(model_, "Fusion");
        energy_ = model_.energy(labels_);
        for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
            largest_ = std::max<std::size_t>(largest_, gm.numberOfLabels(v));
        }
    }

    std::string name() const override { return "Fusion"; }

    // Reads one label per variable; the next infer() starts from it (with ICM's labelling).
    // Throws std::runtime_error (assertion) if a label is out of range; nothing changes then.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        labels_ = detail_qpbo::readLabelling(gm_, begin);
        energy_ = model_.energy(labels_);
        started_ = false;
    }

private:
    // A step is one round; a second infer() continues from the current labelling.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<LabelType>& currentLabels() const { return labels_; }

    // One round (the first preceded by the ICM and TRW-S proposals); true when it lowered the
    // energy.
    bool step() {
        bool lowered = false;
        if (!started_) {
            started_ = true;
            lowered |= offer(icmFrom(labels_));
            if (parameter_.trwsIterations_ > 0 && !cut()) {
                typename TRWS<GM>::Parameter p(parameter_.trwsIterations_);
                p.interrupt_ = parameter_.interrupt_;
                TRWS<GM> trws(gm_, p);
                trws.infer();
                std::vector<LabelType> x;
                trws.arg(x);
                lowered |= offer(x);
            }
        }
        std::vector<std::size_t> order(largest_);
        for (std::size_t alpha = 0; alpha < largest_; ++alpha) {
            order[alpha] = alpha;
        }
        if (parameter_.seed_) {
            std::shuffle(order.begin(), order.end(), generator_);
        }
        std::vector<LabelType> proposal(labels_.size());
        for (const std::size_t alpha : order) {
            if (cut()) {
                return false;
            }
            for (std::size_t v = 0; v < labels_.size(); ++v) {
                proposal[v] = alpha < gm_.numberOfLabels(v) ? alpha : labels_[v];
            }
            lowered |= offer(proposal);
        }
        for (std::size_t r = 0; r < parameter_.randomProposals_; ++r) {
            if (cut()) {
                return false;
            }
            for (std::size_t v = 0; v < labels_.size(); ++v) {
                proposal[v] = std::uniform_int_distribution<std::size_t>(
                    0, gm_.numberOfLabels(v) - 1)(generator_);
            }
            lowered |= offer(proposal);
        }
        if (cut()) {
            return false;
        }
        lowered |= offer(icmFrom(labels_));
        return lowered && !cut();
    }

    // Tests the interrupt before a proposal: true once it has fired.
    bool cut() { return interruptedNow(parameter_.interrupt_); }

    std::vector<LabelType> icmFrom(const std::vector<LabelType>& start) const {
        typename ICM<GM>::Parameter p;
        p.interrupt_ = parameter_.interrupt_;
        ICM<GM> icm(gm_, p);
        icm.setStartingPoint(start.begin());
        icm.infer();
        std::vector<LabelType> x;
        icm.arg(x);
        return x;
    }

    // Fuses the current labelling with proposal and keeps the fusion, or the proposal when it
    // costs less still, if that lowers the energy; true when it did.
    bool offer(const std::vector<LabelType>& proposal) {
        double e = fuser_.fuse(labels_, proposal, energy_, fused_);
        const double own = model_.energy(proposal);
        if (own < e) {
            fused_ = proposal;
            e = own;
        }
        if (e < energy_ - 1e-12 * std::max(1.0, std::fabs(energy_))) {
            labels_.swap(fused_);
            energy_ = e;
            return true;
        }
        return false;
    }

    using Base::gm_;
    Parameter parameter_;
    detail_pairwise::PairwiseModel model_;
    detail_fusion::Fuser fuser_;
    std::vector<LabelType> labels_;
    std::vector<LabelType> fused_;
    double energy_ = 0.0;
    std::size_t largest_ = 0;
    bool started_ = false;
    std::mt19937 generator_;
};

} // namespace kovarn
