#pragma once
// TRWS: sequential tree-reweighted min-sum message passing on models of order at most 2, with a
// lower bound. An iteration visits the variables in index order (forward), then in reverse
// (backward); at each variable the belief (unary plus all incoming messages) is weighted by
// gamma = 1 / max(lower neighbours, higher neighbours, 1), the weight of the variable in a
// decomposition into monotonic chains, and sent to the higher neighbours (forward) or the lower
// ones (backward). Each edge stores one message, the one towards the variable that reads it next.
//
// Bound: with B(p) the belief of p in the backward sweep, c(p) its minimum and d(e) the minimum
// of the unnormalised message p sends over edge e to a lower neighbour, the energy splits as
// sum_p c(p) + sum_p (B(p) - c(p)) + sum_e (theta_e - messages of e), and since gamma * (number of
// lower neighbours) <= 1 every labelling costs at least sum_p c(p) + sum_e d(e). bound() is the
// best such value over all iterations, so it never decreases. Exact (value == bound) on trees.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/utilities/interrupt.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

template<class GM, class ACC = Minimizer>
class TRWS final : public InferenceBase<GM, ACC, TRWS<GM, ACC>> {
    typedef InferenceBase<GM, ACC, TRWS<GM, ACC>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 1000, const double absoluteGap = 0.0,
                           const double boundTolerance = 0.0)
            : maxIterations_(maxIterations), absoluteGap_(absoluteGap),
              boundTolerance_(boundTolerance), nodeWeight_(0.0) {}
        // Largest number of iterations (forward and backward sweep) one infer() makes.
        std::size_t maxIterations_;
        // Stops once value() - bound() is at most this (up to rounding); negative: never.
        double absoluteGap_;
        // Stops once the bound rose by less than this over an iteration; 0: never.
        double boundTolerance_;
        // 0: the chain weights above. A value in (0, 1]: that weight for every variable, lowered
        // to 1 / (lower neighbours) where the bound needs it; 0.5 on a 4-connected grid is the
        // decomposition into rows and columns.
        double nodeWeight_;
        // Polled at every variable of an iteration (may be null): once it fires, the iteration
        // ends where it is, its bound and labelling left out; a later iteration starts again
        // from zero messages, as a cut leaves some of them pointing the wrong way. Borrowed.
        Interrupt* interrupt_ = nullptr;
    };

    // Keeps a reference to gm, which must outlive the TRWS. Throws RuntimeError naming the factor
    // if a factor has order 3 or more or holds a value that is not finite, and if nodeWeight_ is
    // outside [0, 1].
    explicit TRWS(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm), parameter_(parameter), model_(checked(gm, parameter), "TRWS"),
          gamma_(gm.numberOfVariables()), offset_(model_.edges().size() + 1, 0),
          labels_(gm.numberOfVariables(), LabelType(0)), best_(labels_),
          bestEnergy_(model_.energy(best_)) {
        const std::size_t n = gm.numberOfVariables();
        std::size_t largest = 1;
        for (std::size_t p = 0; p < n; ++p) {
            std::size_t lower = 0;
            for (std::size_t i = 0; i < model_.degree(p); ++i) {
                lower += edgeOf(p, i).v == p ? 1 : 0;
            }
            const std::size_t higher = model_.degree(p) - lower;
            const double chains = static_cast<double>(std::max<std::size_t>({lower, higher, 1}));
            gamma_[p] = 1.0 / chains;
            if (parameter_.nodeWeight_ > 0.0) {
                gamma_[p] = std::min(parameter_.nodeWeight_,
                                     1.0 / static_cast<double>(std::max<std::size_t>(lower, 1)));
            }
            largest = std::max(largest, model_.numberOfLabels(p));
        }
        for (std::size_t e = 0; e < model_.edges().size(); ++e) {
            const detail_pairwise::Edge& edge = model_.edges()[e];
            offset_[e + 1] =
                offset_[e] + std::max(model_.numberOfLabels(edge.u), model_.numberOfLabels(edge.v));
        }
        messages_.assign(offset_.back(), 0.0);
        links_.resize(model_.adjacency().size());
        for (std::size_t p = 0; p < n; ++p) {
            for (std::size_t i = model_.adjacencyBegin(p); i < model_.adjacencyBegin(p + 1); ++i) {
                const std::size_t e = model_.adjacency()[i];
                const detail_pairwise::Edge& edge = model_.edges()[e];
                const bool lower = edge.u == p;
                links_[i] = Link{offset_[e], edge.table, lower ? edge.v : edge.u, lower};
            }
        }
        belief_.resize(largest);
        scratch_.resize(largest);
    }

    std::string name() const override { return "TRWS"; }

    // The best bound of all iterations, rounded down to the value type; -infinity before the
    // first iteration.
    ValueType bound() const override {
        ValueType b = static_cast<ValueType>(bound_);
        if (static_cast<double>(b) > bound_) {
            b = std::nextafter(b, -std::numeric_limits<ValueType>::infinity());
        }
        return b;
    }

private:
    // A step is one iteration; a second infer() continues with the messages of the first.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<LabelType>& currentLabels() const { return best_; }

    // One iteration; false once the gap is at most absoluteGap_ (up to rounding), the bound rose
    // by less than boundTolerance_, or the interrupt cut the iteration.
    bool step() {
        const double before = bound_;
        if (!iterate()) {
            return false;
        }
        const double slack = 1e-9 * std::max(1.0, std::fabs(bestEnergy_));
        return !(bestEnergy_ - bound_ <= parameter_.absoluteGap_ + slack ||
                 bound_ - before < parameter_.boundTolerance_);
    }

    static const GM& checked(const GM& gm, const Parameter& parameter) {
        if (!(parameter.nodeWeight_ >= 0.0 && parameter.nodeWeight_ <= 1.0)) {
            throw RuntimeError("TRWS: nodeWeight_ must lie in [0, 1]");
        }
        checkFiniteValues(gm, "TRWS");
        return gm;
    }

    // An edge as seen from one of its ends.
    struct Link {
        std::size_t message; // offset of the edge's message in messages_
        std::size_t table;
        std::size_t other; // the other end
        bool lower;        // this end is the edge's lower variable
    };

    const detail_pairwise::Edge& edgeOf(const std::size_t p, const std::size_t i) const {
        return model_.edges()[model_.adjacency()[model_.adjacencyBegin(p) + i]];
    }

    // belief_ = unary of p plus every message of its edges (all point towards p when p is
    // visited); returns its minimum, subtracted when `normalise` (the messages sent from it are
    // normalised anyway, so only the bound needs it). Four edges (an inner grid pixel) are
    // summed in one pass, in the same order.
    double belief(const std::size_t p, const bool normalise = true) {
        const std::size_t k = model_.numberOfLabels(p);
        double* b = belief_.data();
        const double* u = model_.unary(p);
        const std::size_t begin = model_.adjacencyBegin(p);
        const std::size_t end = model_.adjacencyBegin(p + 1);
        double c = std::numeric_limits<double>::infinity();
        if (end - begin == 4) {
            const double* m0 = messages_.data() + links_[begin].message;
            const double* m1 = messages_.data() + links_[begin + 1].message;
            const double* m2 = messages_.data() + links_[begin + 2].message;
            const double* m3 = messages_.data() + links_[begin + 3].message;
            for (std::size_t l = 0; l < k; ++l) {
                const double v = (((u[l] + m0[l]) + m1[l]) + m2[l]) + m3[l];
                b[l] = v;
                c = std::min(c, v);
            }
        } else {
            std::copy(u, u + k, b);
            for (std::size_t i = begin; i < end; ++i) {
                const double* m = messages_.data() + links_[i].message;
                for (std::size_t l = 0; l < k; ++l) {
                    b[l] += m[l];
                }
            }
            c = *std::min_element(b, b + k);
        }
        if (normalise) {
            for (std::size_t l = 0; l < k; ++l) {
                b[l] -= c;
            }
        }
        return c;
    }

    // Whether link's edge has a truncated-linear table, whose message takes linear time.
    bool isLinear(const Link& link) const { return model_.table(link.table).linear; }

    // send() of two links of p with truncated-linear tables, their serial chains interleaved:
    // the same operations on each message, so the same messages and minima (low0, low1).
    void sendLinearPair(const Link& a, const Link& b, const std::size_t p, double& low0,
                        double& low1) {
        const detail_pairwise::Table& ta = model_.table(a.table);
        const detail_pairwise::Table& tb = model_.table(b.table);
        const std::size_t k = a.lower ? ta.kv : ta.ku;
        double* m0 = messages_.data() + a.message;
        double* m1 = messages_.data() + b.message;
        const double gamma = gamma_[p];
        const double* belief = belief_.data();
        const double lambda0 = ta.lambda;
        const double lambda1 = tb.lambda;
        double low[2] = {gamma * belief[0] - m0[0], gamma * belief[0] - m1[0]};
        double prev0 = low[0];
        double prev1 = low[1];
        m0[0] = prev0;
        m1[0] = prev1;
        for (std::size_t t = 1; t < k; ++t) {
            const double r0 = gamma * belief[t] - m0[t];
            const double r1 = gamma * belief[t] - m1[t];
            low[0] = std::min(low[0], r0);
            low[1] = std::min(low[1], r1);
            prev0 = std::min(r0, prev0 + lambda0);
            prev1 = std::min(r1, prev1 + lambda1);
            m0[t] = prev0;
            m1[t] = prev1;
        }
        const double cap0 = ta.cap;
        const double cap1 = tb.cap;
        double next0 = std::min(m0[k - 1] - low[0], cap0);
        double next1 = std::min(m1[k - 1] - low[1], cap1);
        m0[k - 1] = next0;
        m1[k - 1] = next1;
        for (std::size_t t = k - 1; t-- > 0;) {
            next0 = std::min(std::min(m0[t] - low[0], next0 + lambda0), cap0);
            next1 = std::min(std::min(m1[t] - low[1], next1 + lambda1), cap1);
            m0[t] = next0;
            m1[t] = next1;
        }
        low0 = low[0];
        low1 = low[1];
    }

    // Sends p's belief over every edge to a higher neighbour (toHigher) or to a lower one, in
    // link order, adding each minimum to sum in that order. Consecutive truncated-linear edges
    // go in pairs.
    void sendAll(const std::size_t p, const bool toHigher, double& sum) {
        const std::size_t begin = model_.adjacencyBegin(p);
        const std::size_t end = model_.adjacencyBegin(p + 1);
        const std::size_t none = end;
        std::size_t pending = none; // a linear link waiting for its partner
        for (std::size_t i = begin; i < end; ++i) {
            const Link& link = links_[i];
            if (link.lower != toHigher) {
                continue;
            }
            if (!isLinear(link)) {
                if (pending != none) {
                    sum += send(links_[pending], p);
                    pending = none;
                }
                sum += send(link, p);
            } else if (pending == none) {
                pending = i;
            } else {
                // Linear tables are square: both messages have p's labels.
                double low0 = 0.0;
                double low1 = 0.0;
                sendLinearPair(links_[pending], link, p, low0, low1);
                sum += low0;
                sum += low1;
                pending = none;
            }
        }
        if (pending != none) {
            sum += send(links_[pending], p);
        }
    }

    // Replaces the message of link's edge (towards p on entry) by the message from p to the other end:
    // min over p's label s of (gamma * belief(s) - old(s) + theta(s, t)), normalised to minimum
    // 0. Returns the minimum subtracted.
    double send(const Link& link, const std::size_t p) {
        const detail_pairwise::Table& table = model_.table(link.table);
        const bool fromLower = link.lower;
        const std::size_t ks = fromLower ? table.ku : table.kv;
        const std::size_t kt = fromLower ? table.kv : table.ku;
        double* m = messages_.data() + link.message;
        const double gamma = gamma_[p];
        const double* belief = belief_.data();
        if (table.linear) {
            // min over s of r(s) + min(lambda |s - t|, cap) with r = gamma * belief - old: the
            // forward pass of the distance transform reads r(t) just before it overwrites m[t].
            const double lambda = table.lambda;
            double low = gamma * belief[0] - m[0];
            m[0] = low;
            for (std::size_t t = 1; t < kt; ++t) {
                const double r = gamma * belief[t] - m[t];
                low = std::min(low, r);
                m[t] = std::min(r, m[t - 1] + lambda);
            }
            // Backward pass, normalised and capped on the way: capping m[t + 1] first changes
            // nothing, as cap + lambda >= cap.
            const double cap = table.cap;
            m[kt - 1] = std::min(m[kt - 1] - low, cap);
            for (std::size_t t = kt - 1; t-- > 0;) {
                m[t] = std::min(std::min(m[t] - low, m[t + 1] + lambda), cap);
            }
            return low;
        }
        double* r = scratch_.data();
        for (std::size_t s = 0; s < ks; ++s) {
            r[s] = gamma * belief[s] - m[s];
        }
        const std::size_t stride = fromLower ? 1 : table.ku;
        const std::size_t step = fromLower ? table.ku : 1;
        double low = std::numeric_limits<double>::infinity();
        for (std::size_t t = 0; t < kt; ++t) {
            const double* column = table.values.data() + t * step;
            double best = r[0] + column[0];
            for (std::size_t s = 1; s < ks; ++s) {
                best = std::min(best, r[s] + column[s * stride]);
            }
            m[t] = best;
            low = std::min(low, best);
        }
        for (std::size_t t = 0; t < kt; ++t) {
            m[t] -= low;
        }
        return low;
    }

    // One iteration; false, with bound and labelling unchanged, when the interrupt cut it.
    bool iterate() {
        if (cut_) {
            std::fill(messages_.begin(), messages_.end(), 0.0);
            cut_ = false;
        }
        const std::size_t n = model_.numberOfVariables();
        double unused = 0.0;
        for (std::size_t p = 0; p < n; ++p) {
            if (interrupted(parameter_.interrupt_)) {
                cut_ = true;
                return false;
            }
            belief(p, false);
            sendAll(p, true, unused);
        }
        double bound = model_.constant();
        for (std::size_t p = n; p-- > 0;) {
            if (interrupted(parameter_.interrupt_)) {
                cut_ = true;
                return false;
            }
            bound += belief(p);
            sendAll(p, false, bound);
        }
        bound_ = std::max(bound_, bound);
        decode();
        return true;
    }

    // Variables in index order: unary plus the tables towards the lower neighbours at their
    // chosen labels plus the messages from the higher ones; the smallest label on ties.
    void decode() {
        for (std::size_t p = 0; p < model_.numberOfVariables(); ++p) {
            const std::size_t k = model_.numberOfLabels(p);
            double* b = belief_.data();
            std::copy(model_.unary(p), model_.unary(p) + k, b);
            for (std::size_t i = model_.adjacencyBegin(p); i < model_.adjacencyBegin(p + 1); ++i) {
                const Link& link = links_[i];
                if (!link.lower) {
                    const detail_pairwise::Table& table = model_.table(link.table);
                    const std::size_t a = labels_[link.other];
                    if (table.linear) {
                        // The table's values, computed as they were checked (no strided reads).
                        for (std::size_t l = 0; l < k; ++l) {
                            const double d = static_cast<double>(a > l ? a - l : l - a);
                            b[l] += std::min(table.lambda * d, table.cap);
                        }
                    } else {
                        for (std::size_t l = 0; l < k; ++l) {
                            b[l] += table(a, l);
                        }
                    }
                } else {
                    const double* m = messages_.data() + link.message;
                    for (std::size_t l = 0; l < k; ++l) {
                        b[l] += m[l];
                    }
                }
            }
            labels_[p] = static_cast<LabelType>(std::min_element(b, b + k) - b);
        }
        const double energy = model_.energy(labels_);
        if (energy < bestEnergy_) {
            bestEnergy_ = energy;
            best_ = labels_;
        }
    }

    Parameter parameter_;
    detail_pairwise::PairwiseModel model_;
    std::vector<double> gamma_;
    std::vector<std::size_t> offset_; // messages of edge e start at offset_[e]
    std::vector<double> messages_;
    std::vector<Link> links_; // parallel to the model's adjacency
    std::vector<double> belief_;
    std::vector<double> scratch_;
    std::vector<LabelType> labels_; // labelling decoded in the last iteration
    std::vector<LabelType> best_;   // best labelling seen
    double bestEnergy_;
    double bound_ = -std::numeric_limits<double>::infinity();
    bool cut_ = false; // an iteration was cut: the messages are reset before the next
};

} // namespace kovarn
