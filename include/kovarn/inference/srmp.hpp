#pragma once
// SRMP: sequential reweighted min-sum message passing on factor graphs of any order, with a lower
// bound that never decreases and a decoded labelling.
//
// Every factor a of order two or more keeps one message m(a, v) per variable v of its scope. They
// reparametrise the energy: the variable v carries theta(v) + sum over a of m(a, v), the factor
// theta(a) - sum over its variables of m(a, v), and every labelling keeps its energy. So
//     bound = constant + sum_v min theta'(v) + sum_a min theta'(a)
// holds for every value of the messages. An iteration visits the variables in index order
// (forward), then in reverse (backward). At v, each factor that also holds a variable visited
// earlier in this direction passes its whole min-marginal to v; then v gives the share
// w = 1 / max(factors before v, factors after v, 1) of its normalised belief to each factor that
// holds a variable visited later. Each step keeps the bound or raises it; on pairwise models this
// is the tree-reweighted scheme, exact on trees (factor graphs without cycles).
//
// Hard entries (values at or above Parameter::hardCost_) are infinite: a label that no tuple of
// finite cost supports in some factor is removed while messages are computed, so the bound also
// proves infeasibility (+infinity) where the hard entries allow no labelling at all.
//
// detail_srmp::Solver is the engine on a flattened copy of the model; it also works on a
// restriction of the labels (allowed labels per variable), which the branch and bound uses.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {
namespace detail_srmp {

const double kInfinity = std::numeric_limits<double>::infinity();

// A model flattened for message passing: values in double, hard entries +infinity. Factors over
// one distinct variable join its unary table, factors over none the constant; factors listing a
// variable twice keep their diagonal.
struct Problem {
    struct Factor {
        std::size_t varBegin;   // its variables: vars[varBegin, varBegin + order), increasing
        std::size_t order;      // at least 2
        std::size_t tableBegin; // its table in tables, first variable fastest
    };
    std::vector<std::size_t> labels;     // per variable
    std::vector<std::size_t> unaryBegin; // unary table of v at unary[unaryBegin[v]]
    std::vector<double> unary;
    std::vector<Factor> factors;
    std::vector<std::size_t> vars;    // the factors' variables
    std::vector<std::size_t> strides; // parallel to vars: the table stride of each
    std::vector<double> tables;
    double constant = 0.0;

    std::size_t numberOfVariables() const { return labels.size(); }

    // Energy of a labelling in double; +infinity when it pays a hard entry.
    double energy(const std::vector<std::size_t>& x) const {
        double e = constant;
        for (std::size_t v = 0; v < labels.size(); ++v) {
            e += unary[unaryBegin[v] + x[v]];
        }
        for (const Factor& a : factors) {
            std::size_t offset = a.tableBegin;
            for (std::size_t j = 0; j < a.order; ++j) {
                offset += x[vars[a.varBegin + j]] * strides[a.varBegin + j];
            }
            e += tables[offset];
        }
        return e;
    }
};

// Flattens gm; values at or above hardCost become +infinity. Factors that list each variable once
// and share a function share its flattened table.
template<class GM>
Problem flatten(const GM& gm, const double hardCost) {
    Problem p;
    const std::size_t n = gm.numberOfVariables();
    p.labels.resize(n);
    p.unaryBegin.resize(n + 1, 0);
    for (std::size_t v = 0; v < n; ++v) {
        p.labels[v] = gm.numberOfLabels(v);
        p.unaryBegin[v + 1] = p.unaryBegin[v] + p.labels[v];
    }
    p.unary.assign(p.unaryBegin[n], 0.0);
    auto mapped = [hardCost](const double value) { return value >= hardCost ? kInfinity : value; };
    std::vector<std::size_t> shared(gm.template functions<0>().size(), 0);
    std::vector<bool> haveShared(shared.size(), false);
    std::vector<std::size_t> distinct, position, x, expanded;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const typename GM::FactorType& factor = gm[f];
        const std::size_t order = factor.numberOfVariables();
        distinct.clear();
        position.assign(order, 0);
        for (std::size_t i = 0; i < order; ++i) {
            const std::size_t v = factor.variableIndex(i);
            if (distinct.empty() || distinct.back() != v) {
                distinct.push_back(v);
            }
            position[i] = distinct.size() - 1;
        }
        const std::size_t k = distinct.size();
        const bool plain = k == order && factor.functionType() == 0;
        // Appends the factor over the distinct variables with its table at tableBegin.
        auto append = [&p, &distinct, k](std::size_t tableBegin) {
            p.factors.push_back(Problem::Factor{p.vars.size(), k, tableBegin});
            std::size_t stride = 1;
            for (std::size_t j = 0; j < k; ++j) {
                p.vars.push_back(distinct[j]);
                p.strides.push_back(stride);
                stride *= p.labels[distinct[j]];
            }
        };
        if (k >= 2 && plain && haveShared[factor.functionIndex()]) {
            append(shared[factor.functionIndex()]);
            continue;
        }
        // Every tuple of the distinct variables, the first fastest.
        x.assign(k, 0);
        expanded.assign(std::max<std::size_t>(order, 1), 0);
        const std::size_t tableBegin = p.tables.size();
        for (bool more = true; more;) {
            for (std::size_t i = 0; i < order; ++i) {
                expanded[i] = x[position[i]];
            }
            const double value = mapped(static_cast<double>(factor(expanded.begin())));
            if (k == 0) {
                p.constant += value;
            } else if (k == 1) {
                p.unary[p.unaryBegin[distinct[0]] + x[0]] += value;
            } else {
                p.tables.push_back(value);
            }
            more = false;
            for (std::size_t j = 0; j < k && !more; ++j) {
                if (++x[j] < p.labels[distinct[j]]) {
                    more = true;
                } else {
                    x[j] = 0;
                }
            }
        }
        if (k >= 2) {
            append(tableBegin);
            if (plain) {
                shared[factor.functionIndex()] = tableBegin;
                haveShared[factor.functionIndex()] = true;
            }
        }
    }
    return p;
}

// b rounded down to the value type T.
template<class T>
T roundedDown(double b) {
    T rounded = static_cast<T>(b);
    if (static_cast<double>(rounded) > b) {
        rounded = std::nextafter(rounded, -std::numeric_limits<T>::infinity());
    }
    return rounded;
}

// The labelling at begin, one label per variable of gm; throws RuntimeError naming algorithm if
// a label is out of range.
template<class GM, class ITERATOR>
std::vector<typename GM::LabelType> checkedStart(const GM& gm, ITERATOR begin,
                                                 const std::string& algorithm) {
    std::vector<typename GM::LabelType> start(begin, begin + gm.numberOfVariables());
    for (std::size_t v = 0; v < start.size(); ++v) {
        if (start[v] >= gm.numberOfLabels(v)) {
            throw RuntimeError(algorithm + ": the starting label of variable " + std::to_string(v) +
                               " is out of range");
        }
    }
    return start;
}

// The message-passing engine on a Problem, over the labels allowed per variable.
class Solver {
public:
    explicit Solver(const Problem& problem)
        : p_(problem), allowed_(problem.unary.size(), 1), lists_(problem.numberOfVariables()),
          incident_(problem.numberOfVariables()), weight_(problem.numberOfVariables(), 1.0),
          messageBegin_(problem.vars.size() + 1, 0), labels_(problem.numberOfVariables(), 0) {
        const std::size_t n = p_.numberOfVariables();
        std::vector<std::size_t> before(n, 0), after(n, 0);
        std::size_t largest = 1;
        for (std::size_t a = 0; a < p_.factors.size(); ++a) {
            const Problem::Factor& f = p_.factors[a];
            for (std::size_t j = 0; j < f.order; ++j) {
                const std::size_t e = f.varBegin + j;
                const std::size_t v = p_.vars[e];
                incident_[v].push_back(Edge{a, j, e});
                before[v] += j > 0 ? 1 : 0;
                after[v] += j + 1 < f.order ? 1 : 0;
            }
        }
        for (std::size_t e = 0; e < p_.vars.size(); ++e) {
            messageBegin_[e + 1] = messageBegin_[e] + p_.labels[p_.vars[e]];
        }
        messages_.assign(messageBegin_.back(), 0.0);
        for (std::size_t v = 0; v < n; ++v) {
            weight_[v] = 1.0 / static_cast<double>(std::max<std::size_t>({before[v], after[v], 1}));
            largest = std::max(largest, p_.labels[v]);
            // Labels whose unary cost is infinite are never allowed.
            for (std::size_t l = 0; l < p_.labels[v]; ++l) {
                if (!(p_.unary[p_.unaryBegin[v] + l] < kInfinity)) {
                    allowed_[p_.unaryBegin[v] + l] = 0;
                }
            }
            rebuildList(v);
        }
        if (!(p_.constant < kInfinity)) {
            infeasible_ = true;
        }
        belief_.resize(largest);
        scratch_.resize(largest);
    }

    const Problem& problem() const { return p_; }

    // True once some variable has no allowed label left: no labelling of finite energy exists
    // within the allowed labels.
    bool infeasible() const { return infeasible_; }

    bool isAllowed(std::size_t v, std::size_t l) const { return allowed_[p_.unaryBegin[v] + l]; }
    const std::vector<std::size_t>& allowedLabels(std::size_t v) const { return lists_[v]; }
    const std::vector<unsigned char>& allowedMask() const { return allowed_; }
    const std::vector<double>& messages() const { return messages_; }
    // Replaces the messages by ones saved from messages(); every value is valid.
    void setMessages(const std::vector<double>& messages) { messages_ = messages; }

    // Restores a mask saved from allowedMask() (labels removed since come back).
    void setAllowedMask(const std::vector<unsigned char>& mask) {
        allowed_ = mask;
        infeasible_ = !(p_.constant < kInfinity);
        for (std::size_t v = 0; v < p_.numberOfVariables(); ++v) {
            rebuildList(v);
        }
    }

    // Allows only label l of v.
    void fix(std::size_t v, std::size_t l) {
        for (std::size_t m = 0; m < p_.labels[v]; ++m) {
            allowed_[p_.unaryBegin[v] + m] = m == l ? allowed_[p_.unaryBegin[v] + m] : 0;
        }
        rebuildList(v);
    }

    // One forward and one backward sweep; returns the bound after it.
    double iterate() {
        const std::size_t n = p_.numberOfVariables();
        for (std::size_t v = 0; v < n && !infeasible_; ++v) {
            visit(v, true);
        }
        for (std::size_t v = n; v-- > 0 && !infeasible_;) {
            visit(v, false);
        }
        return bound();
    }

    // The bound of the current messages over the allowed labels: +infinity when infeasible.
    double bound() {
        if (infeasible_) {
            return kInfinity;
        }
        double b = p_.constant;
        for (std::size_t v = 0; v < p_.numberOfVariables(); ++v) {
            b += belief(v);
        }
        for (std::size_t a = 0; a < p_.factors.size(); ++a) {
            double low = kInfinity;
            scan(a, npos, nullptr,
                 [&low](double value, const std::size_t*) { low = std::min(low, value); });
            b += low;
        }
        return b;
    }

    // The normalised belief of v (unary plus messages) over its allowed labels, in belief_;
    // returns its minimum. Labels not allowed read +infinity.
    double belief(std::size_t v) {
        const std::size_t k = p_.labels[v];
        double* b = belief_.data();
        const double* unary = p_.unary.data() + p_.unaryBegin[v];
        for (std::size_t l = 0; l < k; ++l) {
            b[l] = kInfinity;
        }
        for (const std::size_t l : lists_[v]) {
            b[l] = unary[l];
        }
        for (const Edge& edge : incident_[v]) {
            const double* m = messages_.data() + messageBegin_[edge.edge];
            for (const std::size_t l : lists_[v]) {
                b[l] += m[l];
            }
        }
        double c = kInfinity;
        for (const std::size_t l : lists_[v]) {
            c = std::min(c, b[l]);
        }
        for (const std::size_t l : lists_[v]) {
            b[l] -= c;
        }
        return c;
    }
    const std::vector<double>& lastBelief() const { return belief_; }

    // Greedy labelling in index order: each variable takes the label that minimises its belief
    // plus, for each of its factors, the factor's reparametrised cost minimised over the
    // variables not yet labelled, the earlier ones at their labels. Smallest label on ties.
    const std::vector<std::size_t>& decode() {
        const std::size_t n = p_.numberOfVariables();
        if (infeasible_) {
            return labels_;
        }
        for (std::size_t v = 0; v < n; ++v) {
            belief(v);
            double* b = belief_.data();
            for (const Edge& edge : incident_[v]) {
                double* best = scratch_.data();
                for (const std::size_t l : lists_[v]) {
                    best[l] = kInfinity;
                }
                const std::size_t j = edge.position;
                scan(edge.factor, npos, &labels_, [best, j](double value, const std::size_t* x) {
                    best[x[j]] = std::min(best[x[j]], value);
                });
                for (const std::size_t l : lists_[v]) {
                    b[l] += best[l];
                }
            }
            std::size_t choice = lists_[v].front();
            for (const std::size_t l : lists_[v]) {
                if (b[l] < b[choice]) {
                    choice = l;
                }
            }
            labels_[v] = choice;
            decoded_ = v + 1;
        }
        decoded_ = 0;
        return labels_;
    }

    // Iterated conditional modes on x over the allowed labels: each variable in turn takes its
    // label of least energy with the others fixed, until a sweep changes nothing (at most
    // sweeps sweeps). The energy never rises.
    void polish(std::vector<std::size_t>& x, std::size_t sweeps) {
        for (std::size_t s = 0; s < sweeps && !infeasible_; ++s) {
            bool changed = false;
            for (std::size_t v = 0; v < p_.numberOfVariables(); ++v) {
                const double* unary = p_.unary.data() + p_.unaryBegin[v];
                double bestCost = kInfinity;
                std::size_t best = x[v];
                for (const std::size_t l : lists_[v]) {
                    double cost = unary[l];
                    for (const Edge& edge : incident_[v]) {
                        const Problem::Factor& a = p_.factors[edge.factor];
                        std::size_t offset = a.tableBegin;
                        for (std::size_t j = 0; j < a.order; ++j) {
                            const std::size_t u = p_.vars[a.varBegin + j];
                            offset += (u == v ? l : x[u]) * p_.strides[a.varBegin + j];
                        }
                        cost += p_.tables[offset];
                    }
                    // Ties keep the current label.
                    if (cost < bestCost || (cost == bestCost && l == x[v])) {
                        bestCost = cost;
                        best = l;
                    }
                }
                changed = changed || best != x[v];
                x[v] = best;
            }
            if (!changed) {
                return;
            }
        }
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    struct Edge {
        std::size_t factor;
        std::size_t position; // of the variable in the factor's scope
        std::size_t edge;     // index into vars, strides and messageBegin_
    };

    void rebuildList(std::size_t v) {
        lists_[v].clear();
        for (std::size_t l = 0; l < p_.labels[v]; ++l) {
            if (allowed_[p_.unaryBegin[v] + l]) {
                lists_[v].push_back(l);
            }
        }
        if (lists_[v].empty()) {
            infeasible_ = true;
        }
    }

    // Calls f(value, tuple) for every tuple of factor a over the allowed labels, value being its
    // table entry minus the messages of all its variables but position skip. With decoded set,
    // the variables labelled so far by decode (below decoded_) take only their labels.
    template<class F>
    void scan(std::size_t a, std::size_t skip, const std::vector<std::size_t>* decoded, F f) {
        const Problem::Factor& factor = p_.factors[a];
        const std::size_t k = factor.order;
        const std::size_t* vars = p_.vars.data() + factor.varBegin;
        const std::size_t* strides = p_.strides.data() + factor.varBegin;
        const double* table = p_.tables.data() + factor.tableBegin;
        // Per position, the labels to visit.
        single_.resize(k);
        choices_.resize(k);
        counts_.resize(k);
        for (std::size_t j = 0; j < k; ++j) {
            if (decoded != nullptr && vars[j] < decoded_) {
                single_[j] = (*decoded)[vars[j]];
                choices_[j] = &single_[j];
                counts_[j] = 1;
            } else {
                choices_[j] = lists_[vars[j]].data();
                counts_[j] = lists_[vars[j]].size();
            }
        }
        const double* m[kMaxInline];
        std::vector<const double*> mWide;
        const double** mm = m;
        if (k > kMaxInline) {
            mWide.resize(k);
            mm = mWide.data();
        }
        for (std::size_t j = 0; j < k; ++j) {
            mm[j] = messages_.data() + messageBegin_[factor.varBegin + j];
        }
        index_.assign(k, 0);
        tuple_.resize(k);
        for (std::size_t j = 0; j < k; ++j) {
            tuple_[j] = choices_[j][0];
        }
        for (;;) {
            // Outer positions 1..k-1 fixed: their offset and messages once.
            std::size_t offset = 0;
            double outer = 0.0;
            for (std::size_t j = 1; j < k; ++j) {
                offset += tuple_[j] * strides[j];
                if (j != skip) {
                    outer -= mm[j][tuple_[j]];
                }
            }
            const double* m0 = mm[0];
            const bool take0 = skip != 0;
            for (std::size_t i = 0; i < counts_[0]; ++i) {
                const std::size_t l = choices_[0][i];
                tuple_[0] = l;
                const double value = table[offset + l] + outer - (take0 ? m0[l] : 0.0);
                f(value, tuple_.data());
            }
            std::size_t j = 1;
            for (; j < k; ++j) {
                if (++index_[j] < counts_[j]) {
                    tuple_[j] = choices_[j][index_[j]];
                    break;
                }
                index_[j] = 0;
                tuple_[j] = choices_[j][0];
            }
            if (j == k) {
                return;
            }
        }
    }

    // Receives the whole min-marginal of the factor of edge into its variable; removes labels
    // that no finite tuple supports.
    void receive(const Edge& edge) {
        const std::size_t v = p_.vars[edge.edge];
        double* out = scratch_.data();
        for (const std::size_t l : lists_[v]) {
            out[l] = kInfinity;
        }
        const std::size_t j = edge.position;
        scan(edge.factor, j, nullptr, [out, j](double value, const std::size_t* x) {
            out[x[j]] = std::min(out[x[j]], value);
        });
        double* m = messages_.data() + messageBegin_[edge.edge];
        bool removed = false;
        for (const std::size_t l : lists_[v]) {
            if (out[l] < kInfinity) {
                m[l] = out[l];
            } else {
                allowed_[p_.unaryBegin[v] + l] = 0;
                m[l] = 0.0;
                removed = true;
            }
        }
        if (removed) {
            rebuildList(v);
        }
    }

    void visit(std::size_t v, bool forward) {
        for (const Edge& edge : incident_[v]) {
            const bool earlier =
                forward ? edge.position > 0 : edge.position + 1 < p_.factors[edge.factor].order;
            if (earlier) {
                receive(edge);
                if (infeasible_) {
                    return;
                }
            }
        }
        belief(v);
        const double w = weight_[v];
        for (const Edge& edge : incident_[v]) {
            const bool later =
                forward ? edge.position + 1 < p_.factors[edge.factor].order : edge.position > 0;
            if (later) {
                double* m = messages_.data() + messageBegin_[edge.edge];
                for (const std::size_t l : lists_[v]) {
                    m[l] -= w * belief_[l];
                }
            }
        }
    }

    static constexpr std::size_t kMaxInline = 16;

    const Problem& p_;
    std::vector<unsigned char> allowed_; // parallel to the unary tables
    std::vector<std::vector<std::size_t>> lists_;
    std::vector<std::vector<Edge>> incident_;
    std::vector<double> weight_;
    std::vector<std::size_t> messageBegin_; // messages of edge e start there
    std::vector<double> messages_;
    std::vector<double> belief_;
    std::vector<double> scratch_;
    std::vector<std::size_t> labels_;
    std::size_t decoded_ = 0; // decode has labelled the variables below this
    bool infeasible_ = false;
    // Scratch of scan.
    std::vector<std::size_t> single_, index_, tuple_;
    std::vector<const std::size_t*> choices_;
    std::vector<std::size_t> counts_;
};

} // namespace detail_srmp

template<class GM, class ACC = Minimizer>
class SRMP final : public InferenceBase<GM, ACC, SRMP<GM, ACC>> {
    typedef InferenceBase<GM, ACC, SRMP<GM, ACC>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 1000, const double absoluteGap = 0.0,
                           const double boundTolerance = 0.0, const std::size_t stallWindow = 0)
            : maxIterations_(maxIterations), absoluteGap_(absoluteGap),
              boundTolerance_(boundTolerance), stallWindow_(stallWindow),
              hardCost_(std::numeric_limits<double>::infinity()) {}
        // Largest number of iterations (forward and backward sweep) one infer() makes.
        std::size_t maxIterations_;
        // Stops once value() - bound() is at most this (up to rounding); negative: never.
        double absoluteGap_;
        // With stallWindow_ > 0: stops once the bound rose by at most this times
        // max(1, |bound|) over the last stallWindow_ iterations.
        double boundTolerance_;
        std::size_t stallWindow_;
        // Values at or above this are hard: no labelling may take them. +infinity: none.
        double hardCost_;
    };

    // Keeps a reference to gm, which must outlive the SRMP. Throws RuntimeError naming the factor
    // if a factor holds a value that is not finite.
    explicit SRMP(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm), parameter_(parameter),
          problem_(detail_srmp::flatten(checkFiniteValues(gm, "SRMP"), parameter.hardCost_)),
          solver_(problem_), best_(gm.numberOfVariables(), LabelType(0)),
          bestEnergy_(problem_.energy(best_)) {}
    // The engine refers to the flattened copy it belongs to.
    SRMP(const SRMP&) = delete;
    SRMP& operator=(const SRMP&) = delete;

    std::string name() const override { return "SRMP"; }

    // The labelling to beat: it becomes the result unless a decoded one is better. Throws
    // RuntimeError if a label is out of range.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        std::vector<LabelType> start = detail_srmp::checkedStart(this->gm_, begin, "SRMP");
        best_ = std::move(start);
        bestEnergy_ = problem_.energy(best_);
    }

    // The best bound of all iterations, rounded down to the value type; -infinity before the
    // first iteration, +infinity once the hard entries are proven to allow no labelling.
    ValueType bound() const override { return detail_srmp::roundedDown<ValueType>(bound_); }

    // The bound in double, as computed.
    double exactBound() const { return bound_; }
    // The energy of the best labelling in double; +infinity while it pays a hard entry.
    double bestEnergy() const { return bestEnergy_; }
    // True once no labelling avoids every hard entry.
    bool infeasible() const { return solver_.infeasible(); }

private:
    // A step is one iteration; a second infer() continues with the messages of the first.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<LabelType>& currentLabels() const { return best_; }
    // False once the gap is closed, infeasibility proven or the bound stalled.
    bool step() {
        iterate();
        return !closed() && !stalled();
    }

    void iterate() {
        bound_ = std::max(bound_, solver_.iterate());
        history_.push_back(bound_);
        if (solver_.infeasible()) {
            return;
        }
        const std::vector<std::size_t>& x = solver_.decode();
        const double energy = problem_.energy(x);
        if (energy < bestEnergy_) {
            bestEnergy_ = energy;
            best_.assign(x.begin(), x.end());
        }
    }

    bool closed() const {
        if (solver_.infeasible()) {
            return true;
        }
        const double slack = 1e-9 * std::max(1.0, std::fabs(bestEnergy_));
        return parameter_.absoluteGap_ >= 0.0 &&
            bestEnergy_ - bound_ <= parameter_.absoluteGap_ + slack;
    }

    bool stalled() const {
        const std::size_t w = parameter_.stallWindow_;
        if (w == 0 || history_.size() <= w) {
            return false;
        }
        const double now = history_.back();
        const double then = history_[history_.size() - 1 - w];
        return now - then <= parameter_.boundTolerance_ * std::max(1.0, std::fabs(now));
    }

    Parameter parameter_;
    detail_srmp::Problem problem_;
    detail_srmp::Solver solver_;
    std::vector<LabelType> best_;
    double bestEnergy_;
    double bound_ = -std::numeric_limits<double>::infinity();
    std::vector<double> history_; // the bound after each iteration
};

} // namespace kovarn
