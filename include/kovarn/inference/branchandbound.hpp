#pragma once
// BranchAndBound: exact minimisation by depth-first search on the SRMP bound, for models of any
// order. A node restricts the labels of some variables; it runs message passing (warm-started
// from its parent's messages) until its bound passes the best energy found, stops rising, or the
// iteration cap, decodes a labelling, and branches on the variable whose two best labels are
// closest, its labels in order of their reparametrised cost. A child whose bound (the parent's
// plus the label's cost) reaches the best energy is never visited. Anytime: every improvement is
// reported to the visitor, and a run stopped by the time limit or the visitor keeps the best
// labelling and the smallest bound of the nodes not yet visited. Hard entries (values at or
// above Parameter::hardCost_) are never taken; labels they leave without support are removed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/inference/anytimesearch.hpp"
#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/srmp.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

template<class GM, class ACC = Minimizer>
class BranchAndBound final : public detail_search::AnytimeSearch<GM, ACC, BranchAndBound<GM, ACC>> {
    typedef detail_search::AnytimeSearch<GM, ACC, BranchAndBound<GM, ACC>> Base;
    friend InferenceBase<GM, ACC, BranchAndBound<GM, ACC>>;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        Parameter()
            : timeLimit_(std::numeric_limits<double>::infinity()),
              hardCost_(std::numeric_limits<double>::infinity()), rootIterations_(300),
              nodeIterations_(30), relativeGap_(1e-9), messageMemory_(std::size_t(1) << 28) {}
        // Seconds infer() may run.
        double timeLimit_;
        // Values at or above this are hard: no labelling may take them. +infinity: none.
        double hardCost_;
        // Most message-passing iterations at the root and at every other node.
        std::size_t rootIterations_;
        std::size_t nodeIterations_;
        // A node is closed once its bound is within this share of max(1, |best energy|) of the
        // best energy.
        double relativeGap_;
        // Bytes of saved messages the open nodes may hold; deeper nodes then start from the
        // current messages instead of their parent's.
        std::size_t messageMemory_;
    };

    // Keeps a reference to gm, which must outlive the search. Throws RuntimeError naming the
    // factor if a factor holds a value that is not finite, and if a parameter is out of range.
    explicit BranchAndBound(const GM& gm, const Parameter& parameter = Parameter())
        : Base(checked(gm, parameter), parameter.hardCost_), parameter_(parameter),
          solver_(this->problem_) {}

    std::string name() const override { return "BranchAndBound"; }

    using Base::infer;

    // Calls the visitor after every improvement of the best labelling and about every quarter
    // of a second; false from it stops the search.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor) {
        this->startClock();
        stopped_ = false;
        this->closed_ = false;
        nodes_ = 0;
        stack_.clear();
        visitor.begin(*this);
        frontier_ = -std::numeric_limits<double>::infinity();
        if (process(parameter_.rootIterations_, true, visitor)) {
            search(visitor);
        }
        this->closed_ = !stopped_;
        frontier_ = this->closed_ ? bestEnergy_ : openBound();
        stack_.clear();
        visitor.end(*this);
        return NORMAL;
    }

private:
    using Base::bestEnergy_;
    using Base::frontier_;
    using Base::nodes_;
    using Base::problem_;
    using Base::stopped_;

    // A node whose children are being visited.
    struct Frame {
        std::vector<unsigned char> mask; // allowed labels after its message passing
        std::vector<double> messages;    // empty when over the memory budget
        std::size_t variable;
        std::vector<std::pair<double, std::size_t>> children; // (bound, label), by bound
        std::size_t next = 0;                                 // the next child to visit
    };

    static const GM& checked(const GM& gm, const Parameter& parameter) {
        if (!(parameter.timeLimit_ >= 0.0) || !(parameter.relativeGap_ >= 0.0)) {
            throw RuntimeError("BranchAndBound: timeLimit_ and relativeGap_ must be >= 0");
        }
        return checkFiniteValues(gm, "BranchAndBound");
    }

    double tolerance() const {
        return parameter_.relativeGap_ * std::max(1.0, std::fabs(bestEnergy_));
    }
    bool beaten(double bound) const {
        return bestEnergy_ < std::numeric_limits<double>::infinity() &&
            bound >= bestEnergy_ - tolerance();
    }

    // Message passing at the current node, then its children pushed; false when it is closed
    // (pruned, infeasible, a leaf) or the search is to stop.
    template<class VISITOR>
    bool process(std::size_t iterations, bool root, VISITOR& visitor) {
        ++nodes_;
        double bound = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < iterations; ++i) {
            const double previous = bound;
            bound = std::max(bound, solver_.iterate());
            if (root) {
                frontier_ = bound;
            }
            if (solver_.infeasible()) {
                return false;
            }
            candidate_ = solver_.decode();
            solver_.polish(candidate_, 20);
            const std::vector<std::size_t>& x = candidate_;
            const double energy = problem_.energy(x);
            this->visit(visitor, this->offer(x, energy));
            if (stopped_ || this->seconds() >= parameter_.timeLimit_) {
                stopped_ = true;
                return false;
            }
            if (beaten(bound)) {
                return false;
            }
            // Stop once an iteration closes less than a hundredth of the gap left.
            const double gap = bestEnergy_ - bound;
            const double rise = bound - previous;
            if (i > 0 &&
                (std::isfinite(gap) ? rise < 0.01 * gap
                                    : rise <= 1e-3 * std::max(1.0, std::fabs(bound)))) {
                break;
            }
        }
        // Branch on the variable with several labels whose two best labels are closest.
        const std::size_t n = problem_.numberOfVariables();
        std::size_t chosen = n;
        double closest = std::numeric_limits<double>::infinity();
        for (std::size_t v = 0; v < n; ++v) {
            const std::vector<std::size_t>& labels = solver_.allowedLabels(v);
            if (labels.size() < 2) {
                continue;
            }
            solver_.belief(v);
            const std::vector<double>& b = solver_.lastBelief();
            double first = std::numeric_limits<double>::infinity();
            double second = first;
            for (const std::size_t l : labels) {
                if (b[l] < first) {
                    second = first;
                    first = b[l];
                } else if (b[l] < second) {
                    second = b[l];
                }
            }
            if (chosen == n || second - first < closest) {
                chosen = v;
                closest = second - first;
            }
        }
        if (chosen == n) {
            // Every variable has one label left: the decoded labelling was this node's only one.
            return false;
        }
        Frame frame;
        frame.mask = solver_.allowedMask();
        const std::size_t bytes = solver_.messages().size() * sizeof(double);
        if ((stack_.size() + 1) * bytes <= parameter_.messageMemory_) {
            frame.messages = solver_.messages();
        }
        frame.variable = chosen;
        solver_.belief(chosen);
        const std::vector<double>& b = solver_.lastBelief();
        for (const std::size_t l : solver_.allowedLabels(chosen)) {
            frame.children.emplace_back(bound + b[l], l);
        }
        std::stable_sort(frame.children.begin(), frame.children.end(),
                         [](const std::pair<double, std::size_t>& a,
                            const std::pair<double, std::size_t>& c) { return a.first < c.first; });
        stack_.push_back(std::move(frame));
        return true;
    }

    template<class VISITOR>
    void search(VISITOR& visitor) {
        while (!stack_.empty() && !stopped_) {
            Frame& top = stack_.back();
            if (top.next == top.children.size() || beaten(top.children[top.next].first)) {
                stack_.pop_back();
                continue;
            }
            const std::size_t label = top.children[top.next].second;
            current_ = top.children[top.next].first;
            ++top.next;
            solver_.setAllowedMask(top.mask);
            if (!top.messages.empty()) {
                solver_.setMessages(top.messages);
            }
            solver_.fix(top.variable, label);
            if (!process(parameter_.nodeIterations_, false, visitor) && stopped_) {
                // The node being processed stays open.
                return;
            }
            current_ = std::numeric_limits<double>::infinity();
        }
    }

    // The smallest bound of the nodes not visited to the end.
    double openBound() const {
        double b = nodes_ <= 1 ? frontier_ : current_;
        for (const Frame& frame : stack_) {
            for (std::size_t i = frame.next; i < frame.children.size(); ++i) {
                b = std::min(b, frame.children[i].first);
            }
        }
        return b;
    }

    Parameter parameter_;
    detail_srmp::Solver solver_;
    std::vector<Frame> stack_;
    std::vector<std::size_t> candidate_; // the labelling decoded at the node, polished
    double current_ = std::numeric_limits<double>::infinity(); // bound of the node in process
};

} // namespace kovarn
