#pragma once
// AnytimeSearch: what the exact searches share on top of InferenceBase: the model flattened with
// its hard entries at +infinity, the best labelling and its energy (a starting point to beat),
// the bound after infer (the best energy once the search closed, else the least bound of the
// nodes left open), and the visitor called after each improvement and about every quarter of a
// second. DERIVED sets closed_, stopped_, frontier_ and nodes_ as its search proceeds.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/srmp.hpp"
#include "kovarn/inference/visitors.hpp"

namespace kovarn {
namespace detail_search {

template<class GM, class ACC, class DERIVED>
class AnytimeSearch : public InferenceBase<GM, ACC, DERIVED> {
    typedef InferenceBase<GM, ACC, DERIVED> Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::LabelType LabelType;

    // The labelling to beat (a warm start). Throws RuntimeError if a label is out of range.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        std::vector<LabelType> start = detail_srmp::checkedStart(this->gm_, begin, this->name());
        const double energy = problem_.energy(start);
        if (energy < bestEnergy_) {
            best_ = std::move(start);
            bestEnergy_ = energy;
        }
    }

    // After infer: the best energy when the search closed, else the smallest bound of the nodes
    // left open (never above the best energy); rounded down to the value type. +infinity when
    // the search closed without a labelling that avoids the hard entries.
    ValueType bound() const override { return detail_srmp::roundedDown<ValueType>(exactBound()); }

    // The bound in double.
    double exactBound() const { return std::min(frontier_, bestEnergy_); }
    // The energy of the best labelling in double; +infinity while it takes a hard entry.
    double bestEnergy() const { return bestEnergy_; }
    // True when the last infer visited every node it had to: its best labelling is optimal,
    // or, with bestEnergy() infinite, no labelling avoids the hard entries.
    bool closed() const { return closed_; }
    std::size_t nodes() const { return nodes_; }
    // The labelling arg answers: the best.
    const std::vector<LabelType>& currentLabels() const { return best_; }

protected:
    typedef std::chrono::steady_clock Clock;

    AnytimeSearch(const GM& gm, double hardCost)
        : Base(gm), problem_(detail_srmp::flatten(gm, hardCost)),
          best_(gm.numberOfVariables(), LabelType(0)), bestEnergy_(problem_.energy(best_)) {}
    AnytimeSearch(const AnytimeSearch&) = delete;
    AnytimeSearch& operator=(const AnytimeSearch&) = delete;

    // Starts the clock of an infer.
    void startClock() {
        start_ = Clock::now();
        lastVisit_ = start_;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // Keeps x when its energy is below the best; true then.
    template<class LABELS>
    bool offer(const LABELS& x, double energy) {
        if (!(energy < bestEnergy_)) {
            return false;
        }
        bestEnergy_ = energy;
        best_.assign(x.begin(), x.end());
        return true;
    }

    // Calls the visitor after an improvement, else at most every quarter of a second; false from
    // it sets stopped_.
    template<class VISITOR>
    void visit(VISITOR& visitor, bool improved) {
        const Clock::time_point now = Clock::now();
        if (!improved && std::chrono::duration<double>(now - lastVisit_).count() < 0.25) {
            return;
        }
        lastVisit_ = now;
        if (!visitStep(visitor, static_cast<DERIVED&>(*this))) {
            stopped_ = true;
        }
    }

    detail_srmp::Problem problem_;
    std::vector<LabelType> best_;
    double bestEnergy_;
    // The search's bound while it runs; after infer, the bound of the whole search.
    double frontier_ = -std::numeric_limits<double>::infinity();
    std::size_t nodes_ = 0;
    bool stopped_ = false;
    bool closed_ = false;

private:
    Clock::time_point start_;
    Clock::time_point lastVisit_;
};

} // namespace detail_search
} // namespace kovarn
