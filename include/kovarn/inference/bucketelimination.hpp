#pragma once
// BucketElimination: min-sum bucket elimination for models of any order, exact when the buckets
// fit, else a mini-bucket bound with a branch and bound that proves the optimum.
//
// The variables are eliminated in a greedy min-fill order. Every factor goes to the bucket of its
// variable eliminated first; eliminating v minimises the sum of its bucket over v, and the result
// (a message over the bucket's other variables) goes to the bucket of the next of them. A bucket
// whose joint table would pass the entry cap is split into mini-buckets, each eliminated on its
// own after moment matching (the mini-buckets share their min-marginals over v equally, which
// keeps their sum): the messages then bound the optimum from below. The largest cap whose tables
// fit Parameter's memory and work budgets is taken; when no bucket is split, elimination is exact.
//
// The search labels the variables in the reverse order of elimination, depth first. A partial
// labelling's bound is the sum over its labelled variables' buckets (factors and the messages of
// unlabelled buckets) at its labels: exact for the factors, a lower bound for the rest. Children
// are visited in the order of their bounds; one whose bound reaches the best energy is never
// visited. Without split buckets the first descent is optimal and the rest is pruned at once.
// Anytime: each improvement is reported to the visitor, and a run stopped by the time limit or the
// visitor keeps the best labelling and the smallest bound of the open nodes. Hard entries (values
// at or above Parameter::hardCost_) are +infinity: a branch that takes one is closed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <deque>
#include <iterator>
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
namespace detail_bucket {

using detail_srmp::kInfinity;
using detail_srmp::Problem;

// The order in which variables are eliminated: each step takes the variable whose elimination
// adds the fewest edges to the interaction graph, ties to the smaller joint table (the product
// of its and its neighbours' label counts), then to the lower index.
inline std::vector<std::size_t> minFillOrder(const Problem& p) {
    const std::size_t n = p.numberOfVariables();
    std::vector<std::vector<std::size_t>> adjacent(n);
    for (const Problem::Factor& a : p.factors) {
        for (std::size_t i = 0; i < a.order; ++i) {
            for (std::size_t j = 0; j < a.order; ++j) {
                if (i != j) {
                    adjacent[p.vars[a.varBegin + i]].push_back(p.vars[a.varBegin + j]);
                }
            }
        }
    }
    for (std::vector<std::size_t>& list : adjacent) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<double> fill(n), size(n);
    auto score = [&](std::size_t v) {
        const std::vector<std::size_t>& list = adjacent[v];
        double count = 0.0;
        double logSize = std::log(static_cast<double>(p.labels[v]));
        for (std::size_t i = 0; i < list.size(); ++i) {
            logSize += std::log(static_cast<double>(p.labels[list[i]]));
            const std::vector<std::size_t>& other = adjacent[list[i]];
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                count += std::binary_search(other.begin(), other.end(), list[j]) ? 0.0 : 1.0;
            }
        }
        fill[v] = count;
        size[v] = logSize;
    };
    for (std::size_t v = 0; v < n; ++v) {
        score(v);
    }
    std::vector<unsigned char> done(n, 0), touched(n, 0);
    std::vector<std::size_t> order, affected, merged;
    order.reserve(n);
    for (std::size_t step = 0; step < n; ++step) {
        std::size_t best = n;
        for (std::size_t v = 0; v < n; ++v) {
            if (!done[v] &&
                (best == n || fill[v] < fill[best] ||
                 (fill[v] == fill[best] && size[v] < size[best]))) {
                best = v;
            }
        }
        done[best] = 1;
        order.push_back(best);
        const std::vector<std::size_t> neighbours = std::move(adjacent[best]);
        adjacent[best].clear();
        // The neighbours become a clique, without best.
        for (const std::size_t a : neighbours) {
            std::vector<std::size_t>& list = adjacent[a];
            merged.clear();
            std::set_union(list.begin(), list.end(), neighbours.begin(), neighbours.end(),
                           std::back_inserter(merged));
            merged.erase(std::remove_if(merged.begin(), merged.end(),
                                        [a, best](std::size_t u) { return u == a || u == best; }),
                         merged.end());
            list.swap(merged);
        }
        // Scores change for the neighbours and their neighbours.
        affected.clear();
        for (const std::size_t a : neighbours) {
            for (const std::size_t b : adjacent[a]) {
                if (!touched[b]) {
                    touched[b] = 1;
                    affected.push_back(b);
                }
            }
            if (!touched[a]) {
                touched[a] = 1;
                affected.push_back(a);
            }
        }
        for (const std::size_t v : affected) {
            touched[v] = 0;
            score(v);
        }
    }
    return order;
}

// A table over some variables: its entry at labelling x is table[sum_j x[vars[j]] * strides[j]].
struct Function {
    std::vector<std::size_t> vars;
    std::vector<std::size_t> strides;
    const double* table;
};

// What elimination at an entry cap costs, from the scopes alone.
struct Plan {
    double cap = 0.0;
    bool exact = true;         // no bucket is split
    double entries = 0.0;      // message entries, kept for the search
    double largestJoint = 0.0; // the largest joint table of a mini-bucket, built in turn
    double work = 0.0;         // joint entries times the functions summed into them
};

// The elimination of a Problem along an order: planning at a cap, and the messages.
class Eliminator {
public:
    Eliminator(const Problem& p, std::vector<std::size_t> order)
        : p_(p), order_(std::move(order)), position_(p.numberOfVariables()),
          in_(p.numberOfVariables()), out_(p.numberOfVariables()) {
        for (std::size_t i = 0; i < order_.size(); ++i) {
            position_[order_[i]] = i;
        }
    }

    const std::vector<std::size_t>& order() const { return order_; }

    // The cost of elimination at cap.
    Plan plan(double cap) const {
        Plan plan;
        plan.cap = cap;
        std::vector<std::vector<std::vector<std::size_t>>> buckets(p_.numberOfVariables());
        forEachFactor([&](std::size_t v, Function f) { buckets[v].push_back(std::move(f.vars)); });
        std::vector<std::vector<std::size_t>> groups;
        std::vector<std::size_t> scope;
        for (const std::size_t v : order_) {
            std::vector<std::vector<std::size_t>>& scopes = buckets[v];
            partition(scopes, cap, groups);
            plan.exact = plan.exact && groups.size() <= 1;
            for (const std::vector<std::size_t>& group : groups) {
                scope.clear();
                for (const std::size_t i : group) {
                    unite(scope, scopes[i]);
                }
                const double joint = entriesOf(scope);
                plan.largestJoint = std::max(plan.largestJoint, joint);
                plan.work += joint * static_cast<double>(group.size() + 1);
                scope.erase(std::find(scope.begin(), scope.end(), v));
                plan.entries += entriesOf(scope);
                if (!scope.empty()) {
                    buckets[first(scope)].push_back(scope);
                }
            }
            scopes.clear();
        }
        return plan;
    }

    // Eliminates at cap; then bucket, sent and rootConstant hold the messages. Calls
    // stop() between mini-buckets; true from it ends the elimination (false returned).
    template<class STOP>
    bool eliminate(double cap, STOP stop) {
        forEachFactor([&](std::size_t v, Function f) { in_[v].push_back(std::move(f)); });
        root_ = p_.constant;
        std::vector<std::vector<std::size_t>> groups, scopes;
        std::vector<std::vector<double>> joints;
        std::vector<std::vector<std::size_t>> jointScopes;
        std::vector<double> minima, mean;
        for (const std::size_t v : order_) {
            scopes.clear();
            for (const Function& f : in_[v]) {
                scopes.push_back(f.vars);
            }
            partition(scopes, cap, groups);
            const std::size_t k = p_.labels[v];
            joints.resize(groups.size());
            jointScopes.resize(groups.size());
            minima.assign(groups.size() * k, kInfinity);
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (stop()) {
                    return false;
                }
                std::vector<std::size_t>& scope = jointScopes[g];
                scope.assign(1, v);
                for (const std::size_t i : groups[g]) {
                    unite(scope, scopes[i]);
                }
                joint(scope, groups[g], in_[v], joints[g]);
                for (std::size_t r = 0; r < joints[g].size(); r += k) {
                    for (std::size_t l = 0; l < k; ++l) {
                        minima[g * k + l] = std::min(minima[g * k + l], joints[g][r + l]);
                    }
                }
            }
            // Moment matching: each mini-bucket's min-marginal over v becomes their mean; a label
            // some mini-bucket cannot take becomes +infinity in all of them.
            if (groups.size() > 1) {
                mean.assign(k, 0.0);
                for (std::size_t l = 0; l < k; ++l) {
                    for (std::size_t g = 0; g < groups.size(); ++g) {
                        mean[l] += minima[g * k + l];
                    }
                    mean[l] /= static_cast<double>(groups.size());
                }
                for (std::size_t g = 0; g < groups.size(); ++g) {
                    for (std::size_t l = 0; l < k; ++l) {
                        const double shift =
                            mean[l] < kInfinity ? mean[l] - minima[g * k + l] : kInfinity;
                        for (std::size_t r = l; r < joints[g].size(); r += k) {
                            joints[g][r] += shift;
                        }
                    }
                }
            }
            for (std::size_t g = 0; g < groups.size(); ++g) {
                storage_.emplace_back(joints[g].size() / k, kInfinity);
                std::vector<double>& message = storage_.back();
                for (std::size_t r = 0; r < message.size(); ++r) {
                    for (std::size_t l = 0; l < k; ++l) {
                        message[r] = std::min(message[r], joints[g][r * k + l]);
                    }
                }
                Function m;
                m.vars.assign(jointScopes[g].begin() + 1, jointScopes[g].end());
                std::size_t stride = 1;
                for (const std::size_t u : m.vars) {
                    m.strides.push_back(stride);
                    stride *= p_.labels[u];
                }
                m.table = message.data();
                if (m.vars.empty()) {
                    root_ += message[0];
                } else {
                    in_[first(m.vars)].push_back(m);
                }
                out_[v].push_back(std::move(m));
                std::vector<double>().swap(joints[g]);
            }
        }
        return true;
    }

    // After eliminate: the functions of v's bucket (its factors and the messages of earlier
    // buckets), the messages it sent, and the constant plus the messages over no variable.
    const std::vector<Function>& bucket(std::size_t v) const { return in_[v]; }
    const std::vector<Function>& sent(std::size_t v) const { return out_[v]; }
    double rootConstant() const { return root_; }

private:
    // Calls f(v, function) for every factor and unary table, v the variable of its bucket.
    template<class F>
    void forEachFactor(F f) const {
        for (std::size_t v = 0; v < p_.numberOfVariables(); ++v) {
            f(v, Function{{v}, {1}, p_.unary.data() + p_.unaryBegin[v]});
        }
        for (const Problem::Factor& a : p_.factors) {
            Function g;
            for (std::size_t j = a.varBegin; j < a.varBegin + a.order; ++j) {
                g.vars.push_back(p_.vars[j]);
                g.strides.push_back(p_.strides[j]);
            }
            g.table = p_.tables.data() + a.tableBegin;
            const std::size_t v = first(g.vars);
            f(v, std::move(g));
        }
    }

    // The variable of scope eliminated first.
    std::size_t first(const std::vector<std::size_t>& scope) const {
        std::size_t best = scope.front();
        for (const std::size_t u : scope) {
            best = position_[u] < position_[best] ? u : best;
        }
        return best;
    }

    static void unite(std::vector<std::size_t>& scope, const std::vector<std::size_t>& vars) {
        for (const std::size_t u : vars) {
            if (std::find(scope.begin(), scope.end(), u) == scope.end()) {
                scope.push_back(u);
            }
        }
    }

    double entriesOf(const std::vector<std::size_t>& scope) const {
        double e = 1.0;
        for (const std::size_t u : scope) {
            e *= static_cast<double>(p_.labels[u]);
        }
        return e;
    }

    // Mini-buckets of a bucket: first fit by decreasing table size, a function joining the
    // first group whose joint table stays within cap (a larger function alone).
    void partition(const std::vector<std::vector<std::size_t>>& scopes, double cap,
                   std::vector<std::vector<std::size_t>>& groups) const {
        std::vector<std::size_t> byTable(scopes.size());
        std::vector<double> sizes(scopes.size());
        for (std::size_t i = 0; i < scopes.size(); ++i) {
            byTable[i] = i;
            sizes[i] = entriesOf(scopes[i]);
        }
        std::stable_sort(byTable.begin(), byTable.end(),
                         [&sizes](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
        groups.clear();
        std::vector<std::vector<std::size_t>> unions;
        std::vector<std::size_t> trial;
        for (const std::size_t i : byTable) {
            bool placed = false;
            for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
                trial = unions[g];
                unite(trial, scopes[i]);
                if (entriesOf(trial) <= cap) {
                    unions[g].swap(trial);
                    groups[g].push_back(i);
                    placed = true;
                }
            }
            if (!placed) {
                groups.push_back({i});
                unions.push_back(scopes[i]);
            }
        }
    }

    // The sum of the functions of group over scope (scope[0] fastest) into table.
    void joint(const std::vector<std::size_t>& scope, const std::vector<std::size_t>& group,
               const std::vector<Function>& functions, std::vector<double>& table) const {
        const std::size_t s = scope.size();
        const std::size_t m = group.size();
        // steps[i * s + j]: the stride of scope[j] in function i (0 when it has none).
        std::vector<std::size_t> steps(m * s, 0), offsets(m, 0), x(s, 0);
        for (std::size_t i = 0; i < m; ++i) {
            const Function& f = functions[group[i]];
            for (std::size_t j = 0; j < s; ++j) {
                for (std::size_t t = 0; t < f.vars.size(); ++t) {
                    if (f.vars[t] == scope[j]) {
                        steps[i * s + j] = f.strides[t];
                    }
                }
            }
        }
        table.assign(static_cast<std::size_t>(entriesOf(scope)), 0.0);
        for (std::size_t r = 0; r < table.size(); ++r) {
            double sum = 0.0;
            for (std::size_t i = 0; i < m; ++i) {
                sum += functions[group[i]].table[offsets[i]];
            }
            table[r] = sum;
            for (std::size_t j = 0; j < s; ++j) {
                if (++x[j] < p_.labels[scope[j]]) {
                    for (std::size_t i = 0; i < m; ++i) {
                        offsets[i] += steps[i * s + j];
                    }
                    break;
                }
                x[j] = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    offsets[i] -= (p_.labels[scope[j]] - 1) * steps[i * s + j];
                }
            }
        }
    }

    const Problem& p_;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> position_;
    std::vector<std::vector<Function>> in_;
    std::vector<std::vector<Function>> out_;
    std::deque<std::vector<double>> storage_;
    double root_ = 0.0;
};

} // namespace detail_bucket

template<class GM, class ACC = Minimizer>
class BucketElimination final
    : public detail_search::AnytimeSearch<GM, ACC, BucketElimination<GM, ACC>> {
    typedef detail_search::AnytimeSearch<GM, ACC, BucketElimination<GM, ACC>> Base;
    friend InferenceBase<GM, ACC, BucketElimination<GM, ACC>>;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        Parameter()
            : timeLimit_(std::numeric_limits<double>::infinity()),
              hardCost_(std::numeric_limits<double>::infinity()), memory_(std::size_t(1) << 30),
              work_(4e8), relativeGap_(1e-9) {}
        // Seconds infer() may run.
        double timeLimit_;
        // Values at or above this are hard: no labelling may take them. +infinity: none.
        double hardCost_;
        // Bytes the messages and the largest joint table may take.
        std::size_t memory_;
        // Most table entries summed during elimination (joint entries times their functions).
        double work_;
        // A node is closed once its bound is within this share of max(1, |best energy|) of the
        // best energy.
        double relativeGap_;
    };

    // Keeps a reference to gm, which must outlive the optimiser; orders the variables and picks
    // the entry cap. Throws RuntimeError naming the factor if a factor holds a value that is not
    // finite, and if a parameter is out of range.
    explicit BucketElimination(const GM& gm, const Parameter& parameter = Parameter())
        : Base(checked(gm, parameter), parameter.hardCost_), parameter_(parameter),
          eliminator_(problem_, detail_bucket::minFillOrder(problem_)) {
        const auto fits = [this](const detail_bucket::Plan& plan) {
            const double bytes = 8.0 * (plan.entries + plan.largestJoint);
            return bytes <= static_cast<double>(parameter_.memory_) &&
                plan.work <= parameter_.work_;
        };
        plan_ = eliminator_.plan(kInfinity);
        if (!fits(plan_)) {
            // The largest power of two that fits; caps below the largest factor change nothing.
            plan_ = eliminator_.plan(1.0);
            for (double cap = 2.0; cap <= 1e15; cap *= 2.0) {
                const detail_bucket::Plan next = eliminator_.plan(cap);
                if (!fits(next)) {
                    break;
                }
                plan_ = next;
            }
        }
    }

    std::string name() const override { return "BucketElimination"; }

    // The seconds the next infer() may run.
    void setTimeLimit(double seconds) {
        if (!(seconds >= 0.0)) {
            throw RuntimeError("BucketElimination: the time limit must be >= 0");
        }
        parameter_.timeLimit_ = seconds;
    }

    using Base::infer;

    // Eliminates (once), then searches. Calls the visitor after every improvement of the best
    // labelling and about every quarter of a second; false from it stops the search.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor) {
        this->startClock();
        stopped_ = false;
        closed_ = false;
        visitor.begin(*this);
        if (!eliminated_) {
            eliminated_ = eliminator_.eliminate(plan_.cap, [this]() { return timeUp(); });
            if (!eliminated_) {
                stopped_ = true;
            } else {
                rootBound_ = eliminator_.rootConstant();
                frontier_ = rootBound_;
            }
        }
        if (eliminated_) {
            search(visitor);
        }
        closed_ = eliminated_ && !stopped_;
        frontier_ = closed_ ? bestEnergy_ : openBound();
        visitor.end(*this);
        return NORMAL;
    }

    // The mini-bucket bound of the whole model (the optimum when exact()); -infinity before the
    // elimination.
    double rootBound() const { return rootBound_; }
    // True when no bucket is split: elimination alone gives the optimum.
    bool exact() const { return plan_.exact; }
    // The entry cap of the mini-buckets and what elimination at it costs.
    const detail_bucket::Plan& plan() const { return plan_; }

private:
    using Base::bestEnergy_;
    using Base::closed_;
    using Base::frontier_;
    using Base::nodes_;
    using Base::problem_;
    using Base::stopped_;

    // The children of a node on the path: (bound, label) by bound, the next to visit.
    struct Frame {
        std::vector<std::pair<double, std::size_t>> children;
        std::size_t next = 0;
    };

    static const GM& checked(const GM& gm, const Parameter& parameter) {
        if (!(parameter.timeLimit_ >= 0.0) || !(parameter.relativeGap_ >= 0.0) ||
            !(parameter.work_ >= 0.0)) {
            throw RuntimeError(
                "BucketElimination: timeLimit_, work_ and relativeGap_ must be >= 0");
        }
        return checkFiniteValues(gm, "BucketElimination");
    }

    bool timeUp() const { return this->seconds() >= parameter_.timeLimit_; }
    bool beaten(double bound) const {
        if (!(bound < kInfinity)) {
            return true;
        }
        return bestEnergy_ < kInfinity &&
            bound >= bestEnergy_ - parameter_.relativeGap_ * std::max(1.0, std::fabs(bestEnergy_));
    }

    // The children of the node that labels the variable at depth, its bound being bound.
    void expand(std::size_t depth, double bound) {
        const std::size_t v = order()[order().size() - 1 - depth];
        const std::size_t k = problem_.labels[v];
        cost_.assign(k, 0.0);
        for (const detail_bucket::Function& f : eliminator_.bucket(v)) {
            std::size_t base = 0;
            std::size_t stride = 0;
            for (std::size_t j = 0; j < f.vars.size(); ++j) {
                if (f.vars[j] == v) {
                    stride = f.strides[j];
                } else {
                    base += x_[f.vars[j]] * f.strides[j];
                }
            }
            for (std::size_t l = 0; l < k; ++l) {
                cost_[l] += f.table[base + l * stride];
            }
        }
        double sent = 0.0;
        for (const detail_bucket::Function& f : eliminator_.sent(v)) {
            std::size_t offset = 0;
            for (std::size_t j = 0; j < f.vars.size(); ++j) {
                offset += x_[f.vars[j]] * f.strides[j];
            }
            sent += f.table[offset];
        }
        Frame& frame = frames_[depth];
        frame.children.clear();
        frame.next = 0;
        if (!(sent < kInfinity)) {
            return;
        }
        for (std::size_t l = 0; l < k; ++l) {
            const double child = bound + (cost_[l] - sent);
            if (!beaten(child)) {
                frame.children.emplace_back(child, l);
            }
        }
        std::stable_sort(frame.children.begin(), frame.children.end(),
                         [](const std::pair<double, std::size_t>& a,
                            const std::pair<double, std::size_t>& b) { return a.first < b.first; });
    }

    const std::vector<std::size_t>& order() const { return eliminator_.order(); }

    // Hybrid best-first: the open node of least bound is taken and searched depth first for a
    // budget of nodes; the children left on its path join the open nodes. Depth first alone
    // once the open nodes pass their memory share.
    template<class VISITOR>
    void search(VISITOR& visitor) {
        const std::size_t n = problem_.numberOfVariables();
        x_.assign(n, 0);
        frames_.assign(n, Frame());
        open_.clear();
        openBytes_ = 0;
        depth_ = npos;
        if (n == 0 || beaten(rootBound_)) {
            return;
        }
        push(Open{rootBound_, {}});
        while (!open_.empty() && !stopped_) {
            std::pop_heap(open_.begin(), open_.end(), later);
            Open node = std::move(open_.back());
            open_.pop_back();
            openBytes_ -= bytesOf(node);
            if (beaten(node.bound)) {
                // Every other open node is beaten too.
                open_.clear();
                openBytes_ = 0;
                return;
            }
            const std::size_t depth = node.labels.size();
            for (std::size_t d = 0; d < depth; ++d) {
                x_[order()[n - 1 - d]] = node.labels[d];
            }
            if (depth == n) {
                leaf(visitor);
                continue;
            }
            base_ = depth;
            depth_ = depth;
            expand(depth, node.bound);
            if (!dive(visitor)) {
                return;
            }
        }
    }

    // The energy of the labelling in x_, kept when it is the best.
    template<class VISITOR>
    void leaf(VISITOR& visitor) {
        if (this->offer(x_, problem_.energy(x_))) {
            this->visit(visitor, true);
        }
    }

    // Depth first below the frame at base_ until it closes or the node budget passes (its open
    // children then join the open nodes); false when the search is to stop.
    template<class VISITOR>
    bool dive(VISITOR& visitor) {
        const std::size_t n = problem_.numberOfVariables();
        const std::size_t budget = std::max<std::size_t>(1000, nodes_ / 8);
        for (std::size_t visited = 0; depth_ != npos; ++visited) {
            if ((++nodes_ & 255) == 0 && timeUp()) {
                stopped_ = true;
            }
            this->visit(visitor, false);
            if (stopped_) {
                return false;
            }
            if (visited >= budget && openBytes_ < parameter_.memory_ / 4) {
                postpone();
                depth_ = npos;
                return true;
            }
            Frame& frame = frames_[depth_];
            if (frame.next < frame.children.size() && beaten(frame.children[frame.next].first)) {
                frame.next = frame.children.size();
            }
            if (frame.next == frame.children.size()) {
                depth_ = depth_ == base_ ? npos : depth_ - 1;
                continue;
            }
            const std::pair<double, std::size_t> child = frame.children[frame.next++];
            x_[order()[n - 1 - depth_]] = child.second;
            if (depth_ + 1 == n) {
                leaf(visitor);
                continue;
            }
            ++depth_;
            expand(depth_, child.first);
        }
        return true;
    }

    // The children not yet visited on the path join the open nodes.
    void postpone() {
        const std::size_t n = problem_.numberOfVariables();
        for (std::size_t d = base_; d <= depth_; ++d) {
            const Frame& frame = frames_[d];
            for (std::size_t i = frame.next; i < frame.children.size(); ++i) {
                if (beaten(frame.children[i].first)) {
                    break;
                }
                Open node{frame.children[i].first, std::vector<LabelType>(d + 1)};
                for (std::size_t e = 0; e < d; ++e) {
                    node.labels[e] = static_cast<LabelType>(x_[order()[n - 1 - e]]);
                }
                node.labels[d] = static_cast<LabelType>(frame.children[i].second);
                push(std::move(node));
            }
        }
    }

    // An open node: its bound and the labels of the variables it fixes, in search order.
    struct Open {
        double bound;
        std::vector<LabelType> labels;
    };
    static bool later(const Open& a, const Open& b) { return a.bound > b.bound; }
    static std::size_t bytesOf(const Open& node) {
        return sizeof(Open) + node.labels.size() * sizeof(LabelType);
    }
    void push(Open node) {
        openBytes_ += bytesOf(node);
        open_.push_back(std::move(node));
        std::push_heap(open_.begin(), open_.end(), later);
    }

    // The smallest bound of the nodes not visited to the end: the open nodes and the children
    // left on the path of the node being searched.
    double openBound() const {
        if (!eliminated_) {
            return -kInfinity;
        }
        double b = open_.empty() ? kInfinity : open_.front().bound;
        if (depth_ != npos) {
            for (std::size_t d = base_; d <= depth_; ++d) {
                const Frame& frame = frames_[d];
                if (frame.next < frame.children.size()) {
                    b = std::min(b, frame.children[frame.next].first);
                }
            }
        }
        return b;
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    Parameter parameter_;
    detail_bucket::Eliminator eliminator_;
    detail_bucket::Plan plan_;
    bool eliminated_ = false;
    double rootBound_ = -kInfinity;
    std::vector<std::size_t> x_;
    std::vector<double> cost_;
    std::vector<Frame> frames_;
    std::size_t depth_ = npos; // the deepest frame on the path; npos when none
    std::size_t base_ = 0;     // the depth of the open node being searched
    std::vector<Open> open_;   // a heap, least bound first
    std::size_t openBytes_ = 0;
};

} // namespace kovarn
