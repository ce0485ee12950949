#pragma once
// NeighbourhoodSearch: large-neighbourhood local search for models of any order. Each round frees
// a connected neighbourhood of variables (a breadth-first ball in the interaction graph around a
// random variable, its neighbours taken in random order), fixes all others at the current
// labelling, and minimises exactly over the freed ones by bucket elimination on the conditioned
// model. The result replaces the current labelling unless its energy is higher, so the energy
// never rises. The neighbourhood grows by one variable after a round without improvement and
// shrinks by a quarter when its elimination would split a bucket (pass the work budget).
// After a number of rounds without improvement it kicks (restarts from the best labelling with a
// ball of a share of the variables at random labels) up to Parameter::kicks_ times, then stops; the round
// and time limits stop it too. The best labelling is kept throughout. Hard entries (values at or above Parameter::hardCost_) are never taken once a labelling that
// avoids them is current. No bound.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/graphicalmodel/conditioning.hpp"
#include "kovarn/inference/bucketelimination.hpp"
#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/srmp.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

template<class GM, class ACC = Minimizer>
class NeighbourhoodSearch final : public InferenceBase<GM, ACC, NeighbourhoodSearch<GM, ACC>> {
    typedef InferenceBase<GM, ACC, NeighbourhoodSearch<GM, ACC>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        Parameter()
            : timeLimit_(std::numeric_limits<double>::infinity()),
              hardCost_(std::numeric_limits<double>::infinity()), rounds_(100000),
              stallRounds_(500), kicks_(0), kickShare_(0.1), firstSize_(16), work_(2e6), seed_(0) {}
        // Seconds infer() may run.
        double timeLimit_;
        // Values at or above this are hard. +infinity: none.
        double hardCost_;
        // Most rounds of one infer(), and rounds in a row without improvement that end it.
        std::size_t rounds_;
        std::size_t stallRounds_;
        // Restarts after a stall, and the share of the variables each draws at random.
        std::size_t kicks_;
        double kickShare_;
        // Variables freed in the first round.
        std::size_t firstSize_;
        // The work budget of each neighbourhood's elimination (see BucketElimination).
        double work_;
        unsigned seed_;
    };

    // Keeps a reference to gm, which must outlive the search. Throws RuntimeError naming the factor
    // if a factor holds a value that is not finite.
    explicit NeighbourhoodSearch(const GM& gm, const Parameter& parameter = Parameter())
        : Base(checkFiniteValues(gm, "NeighbourhoodSearch")), parameter_(parameter),
          problem_(detail_srmp::flatten(gm, parameter.hardCost_)),
          adjacent_(gm.numberOfVariables()), best_(gm.numberOfVariables(), LabelType(0)),
          bestEnergy_(problem_.energy(best_)), current_(best_), currentEnergy_(bestEnergy_),
          rng_(parameter.seed_) {
        for (const detail_srmp::Problem::Factor& a : problem_.factors) {
            for (std::size_t i = 0; i < a.order; ++i) {
                for (std::size_t j = 0; j < a.order; ++j) {
                    if (i != j) {
                        adjacent_[problem_.vars[a.varBegin + i]].push_back(
                            problem_.vars[a.varBegin + j]);
                    }
                }
            }
        }
        for (std::vector<std::size_t>& list : adjacent_) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }

    std::string name() const override { return "NeighbourhoodSearch"; }

    // The labelling to start from. Throws RuntimeError if a label is out of range.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        best_ = detail_srmp::checkedStart(this->gm_, begin, "NeighbourhoodSearch");
        bestEnergy_ = problem_.energy(best_);
        current_ = best_;
        currentEnergy_ = bestEnergy_;
    }

    using Base::infer;

    // Calls the visitor after every improvement and about every quarter of a second; false from
    // it stops the search.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor) {
        typedef std::chrono::steady_clock Clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point lastVisit = start;
        const auto elapsed = [&start]() {
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        visitor.begin(*this);
        const std::size_t n = problem_.numberOfVariables();
        std::size_t size = std::min(std::max<std::size_t>(parameter_.firstSize_, 1), n);
        std::size_t stall = 0;
        std::size_t kicks = 0;
        chosen_.assign(n, 0);
        std::vector<std::pair<std::size_t, std::size_t>> fixed;
        for (std::size_t round = 0; n > 0 && round < parameter_.rounds_; ++round) {
            if (elapsed() >= parameter_.timeLimit_) {
                break;
            }
            if (stall >= parameter_.stallRounds_) {
                if (kicks++ == parameter_.kicks_) {
                    break;
                }
                kick();
                stall = 0;
            }
            ballAround(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_), size);
            fixed.clear();
            for (std::size_t v = 0; v < n; ++v) {
                if (!chosen_[v]) {
                    fixed.emplace_back(v, static_cast<std::size_t>(current_[v]));
                }
            }
            for (const std::size_t v : ball_) {
                chosen_[v] = 0;
            }
            const bool improved = improve(fixed, size, parameter_.timeLimit_ - elapsed());
            stall = improved ? 0 : stall + 1;
            const bool due =
                std::chrono::duration<double>(Clock::now() - lastVisit).count() >= 0.25;
            if (improved || due) {
                lastVisit = Clock::now();
                if (!visitStep(visitor, *this)) {
                    break;
                }
            }
        }
        visitor.end(*this);
        return NORMAL;
    }

    // The energy of the best labelling in double; +infinity while it takes a hard entry.
    double bestEnergy() const { return bestEnergy_; }

private:
    const std::vector<LabelType>& currentLabels() const { return best_; }

    // Minimises over the variables not in fixed; true when the energy fell. Adapts size.
    bool improve(const std::vector<std::pair<std::size_t, std::size_t>>& fixed, std::size_t& size,
                 double timeLeft) {
        const std::size_t n = problem_.numberOfVariables();
        const Conditioned<GM> conditioned = condition(this->gm_, fixed, parameter_.hardCost_);
        if (conditioned.infeasible) {
            size = std::min(n, size + 1);
            return false;
        }
        typedef BucketElimination<GM, ACC> Buckets;
        typename Buckets::Parameter parameter;
        parameter.hardCost_ = parameter_.hardCost_;
        parameter.work_ = parameter_.work_;
        parameter.timeLimit_ = std::max(0.0, timeLeft);
        Buckets buckets(conditioned.model, parameter);
        if (!buckets.exact()) {
            size = std::max<std::size_t>(2, size - std::max<std::size_t>(1, size / 4));
            return false;
        }
        buckets.infer();
        if (!buckets.closed() || !(buckets.bestEnergy() < detail_srmp::kInfinity)) {
            return false;
        }
        std::vector<LabelType> y;
        buckets.arg(y);
        const std::vector<std::size_t> x =
            conditioned.expand(std::vector<std::size_t>(y.begin(), y.end()));
        const double energy = problem_.energy(x);
        if (energy > currentEnergy_) {
            size = std::min(n, size + 1);
            return false;
        }
        const bool lower = energy < currentEnergy_;
        current_.assign(x.begin(), x.end());
        currentEnergy_ = energy;
        if (energy < bestEnergy_) {
            best_ = current_;
            bestEnergy_ = energy;
        }
        if (!lower) {
            size = std::min(n, size + 1);
        }
        return lower;
    }

    // The best labelling with a ball of a share of the variables (around a random one) at random
    // labels becomes current.
    void kick() {
        current_ = best_;
        const std::size_t n = current_.size();
        const std::size_t size =
            std::max<std::size_t>(1, static_cast<std::size_t>(parameter_.kickShare_ * n));
        ballAround(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_), size);
        for (const std::size_t v : ball_) {
            chosen_[v] = 0;
            current_[v] = static_cast<LabelType>(
                std::uniform_int_distribution<std::size_t>(0, problem_.labels[v] - 1)(rng_));
        }
        currentEnergy_ = problem_.energy(current_);
    }

    // ball_: size variables around v, breadth first, each one's neighbours in random order;
    // chosen_ marks them.
    void ballAround(std::size_t v, std::size_t size) {
        ball_.assign(1, v);
        chosen_[v] = 1;
        for (std::size_t next = 0; next < ball_.size() && ball_.size() < size; ++next) {
            neighbours_ = adjacent_[ball_[next]];
            std::shuffle(neighbours_.begin(), neighbours_.end(), rng_);
            for (const std::size_t u : neighbours_) {
                if (!chosen_[u] && ball_.size() < size) {
                    chosen_[u] = 1;
                    ball_.push_back(u);
                }
            }
        }
    }

    Parameter parameter_;
    detail_srmp::Problem problem_;
    std::vector<std::vector<std::size_t>> adjacent_;
    std::vector<LabelType> best_;
    double bestEnergy_;
    std::vector<LabelType> current_; // where the rounds start from
    double currentEnergy_;
    std::mt19937 rng_;
    // Scratch of ballAround.
    std::vector<std::size_t> ball_, neighbours_;
    std::vector<unsigned char> chosen_;
};

} // namespace kovarn
