#pragma once
// QPBO: roof duality for binary pairwise energies, submodular or not, by one max-flow of the
// compiled library on the doubled graph. It labels part of the variables (persistencies: some
// optimal labelling agrees with every label at once), reports the others unlabelled, and bounds
// the energy from below by the relaxation's value; on submodular energies it labels every
// variable and is exact. Options: probing (fix a variable to each value in turn, keep what both
// imply) and improving (fill the unlabelled variables from the starting labelling without raising
// its energy). detail_qpbo holds the engine on a plain binary energy, which fusion, the moves and
// the multi-label reduction share.
//
// The doubled energy: each variable p gets a node for x_p and one for its complement xc_p, and
//   E'(x, xc) = sum_p [t_p(x_p) + t_p(1 - xc_p)]
//             + sum over submodular terms     [t_pq(x_p, x_q) + t_pq(1 - xc_p, 1 - xc_q)]
//             + sum over non-submodular terms [t_pq(x_p, 1 - xc_q) + t_pq(1 - xc_p, x_q)],
// every part submodular, with E'(x, 1 - x) = 2 E(x), so min E' / 2 is a lower bound. E' is
// unchanged by the swap s(x, xc) = (1 - xc, 1 - x). p is labelled when the minimum cut z puts x_p
// and xc_p on opposite sides. Why the labelled part is an autarky (for every labelling y,
// replacing y's values on the labelled variables by their labels does not raise E): L = z ^ s(z)
// and U = z v s(z) minimise E' (minimisers of a submodular function form a lattice); with
// w = (y, 1 - y), submodularity gives E'(w v L) <= E'(w) and E'((w v L) ^ U) <= E'(w v L), and
// (w v L) ^ U is w with the labelled variables replaced. Applied to a minimiser y it gives an
// optimal labelling that agrees with every label. When every term is submodular the complement
// nodes are left out: one max-flow on x alone is exact and labels every variable.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/mrf/energy.h"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {
namespace detail_qpbo {

// The largest number of neighbours a variable may have: the max-flow's arcs per node.
constexpr std::size_t kMaxNeighbours = 1024;

// Throws RuntimeError naming the first variable of model with more than kMaxNeighbours
// neighbours, before any graph is built (the max-flow would end the process).
inline void checkDegrees(const detail_pairwise::PairwiseModel& model,
                         const std::string& algorithm) {
    for (std::size_t v = 0; v < model.numberOfVariables(); ++v) {
        if (model.degree(v) > kMaxNeighbours) {
            std::ostringstream out;
            out << algorithm << ": variable " << v << " has " << model.degree(v)
                << " neighbours; the max-flow takes at most " << kMaxNeighbours;
            throw RuntimeError(out.str());
        }
    }
}

// A variable's entry in a partial labelling: its value 0 or 1, or kFree.
constexpr signed char kFree = -1;

// A term over two distinct variables: E(0,0) = e00, E(0,1) = e01, E(1,0) = e10, E(1,1) = e11,
// the first value that of u.
struct Term {
    std::size_t u;
    std::size_t v;
    double e00, e01, e10, e11;
};

// constant + sum_v (x_v ? e1[v] : e0[v]) + sum of the terms, in double.
struct BinaryEnergy {
    double constant = 0.0;
    std::vector<double> e0;
    std::vector<double> e1;
    std::vector<Term> terms;

    std::size_t size() const { return e0.size(); }

    void resize(const std::size_t n) {
        e0.assign(n, 0.0);
        e1.assign(n, 0.0);
    }

    // x: one value 0 or 1 per variable.
    template<class LABELS>
    double energy(const LABELS& x) const {
        double sum = constant;
        for (std::size_t v = 0; v < size(); ++v) {
            sum += x[v] != 0 ? e1[v] : e0[v];
        }
        for (const Term& t : terms) {
            const bool a = x[t.u] != 0;
            const bool b = x[t.v] != 0;
            sum += a ? (b ? t.e11 : t.e10) : (b ? t.e01 : t.e00);
        }
        return sum;
    }

    // The sum of all absolute values: the scale of rounding in the flows.
    double scale() const {
        double s = std::fabs(constant);
        for (std::size_t v = 0; v < size(); ++v) {
            s += std::fabs(e0[v]) + std::fabs(e1[v]);
        }
        for (const Term& t : terms) {
            s += std::fabs(t.e00) + std::fabs(t.e01) + std::fabs(t.e10) + std::fabs(t.e11);
        }
        return s;
    }
};

// Throws RuntimeError naming the first variable in more than kMaxNeighbours terms.
inline void checkDegrees(const BinaryEnergy& e, const std::string& algorithm) {
    std::vector<std::size_t> degree(e.size(), 0);
    for (const Term& t : e.terms) {
        for (const std::size_t v : {t.u, t.v}) {
            if (++degree[v] > kMaxNeighbours) {
                std::ostringstream out;
                out << algorithm << ": variable " << v << " of the binary form is in more than "
                    << kMaxNeighbours << " terms, more than the max-flow takes";
                throw RuntimeError(out.str());
            }
        }
    }
}

// The roof dual of a binary energy with some variables held at fixed values, on a max-flow graph
// kept from one solve to the next (its memory is reused).
class RoofDual {
public:
    RoofDual() : graph_(nullptr) {}
    RoofDual(const RoofDual&) = delete;
    RoofDual& operator=(const RoofDual&) = delete;

    // fixed: one entry per variable of e, kFree or the value the variable is held at. labels
    // receives the fixed values and, for the free variables, the roof dual's labels (kFree where
    // it labels nothing). Returns the relaxation's value of e restricted to the fixed values: no
    // labelling that agrees with them has a lower energy (up to rounding). The caller has checked
    // the degrees (checkDegrees).
    double solve(const BinaryEnergy& e, const std::vector<signed char>& fixed,
                 std::vector<signed char>& labels) {
        const std::size_t n = e.size();
        graph_.reset();
        node_.assign(n, kNone);
        u0_.assign(n, 0.0);
        u1_.assign(n, 0.0);
        double constant = e.constant;
        for (std::size_t v = 0; v < n; ++v) {
            if (fixed[v] == kFree) {
                u0_[v] = e.e0[v];
                u1_[v] = e.e1[v];
            } else {
                constant += fixed[v] != 0 ? e.e1[v] : e.e0[v];
            }
        }
        // A submodular energy needs no complement: one max-flow on x alone is exact and labels
        // every variable (an optimal labelling is an autarky too).
        bool submodular = true;
        for (const Term& t : e.terms) {
            if (fixed[t.u] == kFree && fixed[t.v] == kFree && !(t.e00 + t.e11 <= t.e01 + t.e10)) {
                submodular = false;
                break;
            }
        }
        const std::size_t copies = submodular ? 1 : 2;
        nodes_.resize(0);
        std::size_t free = 0;
        for (std::size_t v = 0; v < n; ++v) {
            if (fixed[v] == kFree) {
                node_[v] = free++;
                for (std::size_t c = 0; c < copies; ++c) {
                    nodes_.push_back(graph_.add_variable());
                }
            }
        }
        for (const Term& t : e.terms) {
            const bool u = fixed[t.u] == kFree;
            const bool v = fixed[t.v] == kFree;
            if (u && v) {
                if (submodular) {
                    graph_.add_term2(nodes_[node_[t.u]], nodes_[node_[t.v]], t.e00, t.e01, t.e10,
                                     t.e11);
                } else {
                    addTerm(node_[t.u], node_[t.v], t.e00, t.e01, t.e10, t.e11);
                }
            } else if (u) {
                u0_[t.u] += fixed[t.v] != 0 ? t.e01 : t.e00;
                u1_[t.u] += fixed[t.v] != 0 ? t.e11 : t.e10;
            } else if (v) {
                u0_[t.v] += fixed[t.u] != 0 ? t.e10 : t.e00;
                u1_[t.v] += fixed[t.u] != 0 ? t.e11 : t.e01;
            } else {
                constant += fixed[t.u] != 0 ? (fixed[t.v] != 0 ? t.e11 : t.e10)
                                            : (fixed[t.v] != 0 ? t.e01 : t.e00);
            }
        }
        for (std::size_t v = 0; v < n; ++v) {
            if (fixed[v] == kFree) {
                // t_p(x_p) on x_p and t_p(1 - xc_p) on xc_p.
                graph_.add_term1(nodes_[copies * node_[v]], u0_[v], u1_[v]);
                if (!submodular) {
                    graph_.add_term1(nodes_[2 * node_[v] + 1], u1_[v], u0_[v]);
                }
            }
        }
        const double flow = free > 0 ? graph_.minimize() : 0.0;
        labels.assign(fixed.begin(), fixed.end());
        for (std::size_t v = 0; v < n; ++v) {
            if (fixed[v] == kFree) {
                const int x = graph_.get_var(nodes_[copies * node_[v]]);
                const int xc = submodular ? 1 - x : graph_.get_var(nodes_[2 * node_[v] + 1]);
                labels[v] = x != xc ? static_cast<signed char>(x) : kFree;
            }
        }
        return constant + (submodular ? flow : 0.5 * flow);
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // The two submodular halves of term (a, b, c, d) on free variables i and j (node indices).
    void addTerm(const std::size_t i, const std::size_t j, const double a, const double b,
                 const double c, const double d) {
        mrfLib::Energy::Var x = nodes_[2 * i];
        mrfLib::Energy::Var xc = nodes_[2 * i + 1];
        mrfLib::Energy::Var y = nodes_[2 * j];
        mrfLib::Energy::Var yc = nodes_[2 * j + 1];
        if (a + d <= b + c) {
            graph_.add_term2(x, y, a, b, c, d);
            graph_.add_term2(xc, yc, d, c, b, a);
        } else {
            graph_.add_term2(x, yc, b, a, d, c);
            graph_.add_term2(xc, y, c, d, a, b);
        }
    }

    mrfLib::Energy graph_;
    std::vector<std::size_t> node_;
    std::vector<mrfLib::Energy::Var> nodes_;
    std::vector<double> u0_;
    std::vector<double> u1_;
};

// The variables of e each variable shares a term with, in compressed rows.
struct Neighbours {
    explicit Neighbours(const BinaryEnergy& e) : offset(e.size() + 1, 0) {
        for (const Term& t : e.terms) {
            ++offset[t.u + 1];
            ++offset[t.v + 1];
        }
        for (std::size_t v = 0; v < e.size(); ++v) {
            offset[v + 1] += offset[v];
        }
        of.resize(offset.back());
        std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
        for (const Term& t : e.terms) {
            of[fill[t.u]++] = t.v;
            of[fill[t.v]++] = t.u;
        }
    }
    std::vector<std::size_t> offset;
    std::vector<std::size_t> of;
};

// Improving: labels (an autarky of e, such as the roof dual's labels) is completed to a full
// labelling whose energy is at most that of labels over start. Each round holds some free
// variables at their start values (the first of every connected part of the free variables and
// every kStride-th after it in the order of a search from it) and labels what the roof dual of the
// rest then labels. Holding any variables at start keeps the autarky, so the energy never rises;
// each round holds at least an eighth of every part, so the rounds grow with the logarithm of the
// free variables only.
template<class START>
void improve(const BinaryEnergy& e, std::vector<signed char>& labels, const START& start,
             RoofDual& roofDual) {
    constexpr std::size_t kStride = 8;
    const Neighbours neighbours(e);
    std::vector<signed char> fixed;
    std::vector<char> seen;
    std::vector<std::size_t> stack;
    for (;;) {
        fixed = labels;
        seen.assign(e.size(), 0);
        bool any = false;
        for (std::size_t v = 0; v < e.size(); ++v) {
            if (labels[v] != kFree || seen[v]) {
                continue;
            }
            any = true;
            seen[v] = 1;
            stack.assign(1, v);
            for (std::size_t visited = 0; !stack.empty(); ++visited) {
                const std::size_t p = stack.back();
                stack.pop_back();
                if (visited % kStride == 0) {
                    fixed[p] = start[p] != 0 ? 1 : 0;
                }
                for (std::size_t i = neighbours.offset[p]; i < neighbours.offset[p + 1]; ++i) {
                    const std::size_t q = neighbours.of[i];
                    if (labels[q] == kFree && !seen[q]) {
                        seen[q] = 1;
                        stack.push_back(q);
                    }
                }
            }
        }
        if (!any) {
            return;
        }
        roofDual.solve(e, fixed, labels);
    }
}

// Probing: labels holds persistencies of e (some optimal labelling agrees with all of them);
// upper is the energy of some labelling. Each free variable p is held at 0 and at 1 in turn: a
// value whose relaxation exceeds upper is ruled out (every optimum then has the other, and the
// labels of that branch are persistencies), and a variable labelled alike in both branches
// keeps that label (whichever value an optimum gives p, the branch's persistencies agree with
// one). Passes repeat until one labels nothing; each solves two max-flows per free variable.
inline void probe(const BinaryEnergy& e, std::vector<signed char>& labels, const double upper,
                  RoofDual& roofDual) {
    const double slack = 1e-9 * (e.scale() + std::fabs(upper)) + 1e-12;
    std::vector<signed char> fixed;
    std::vector<signed char> l0;
    std::vector<signed char> l1;
    for (bool changed = true; changed;) {
        changed = false;
        roofDual.solve(e, labels, l0);
        if (l0 != labels) {
            labels = l0;
        }
        for (std::size_t p = 0; p < e.size(); ++p) {
            if (labels[p] != kFree) {
                continue;
            }
            fixed = labels;
            fixed[p] = 0;
            const double b0 = roofDual.solve(e, fixed, l0);
            fixed[p] = 1;
            const double b1 = roofDual.solve(e, fixed, l1);
            const bool no0 = b0 > upper + slack;
            const bool no1 = b1 > upper + slack;
            if (no0 != no1) {
                labels = no0 ? l1 : l0;
                changed = true;
                continue;
            }
            for (std::size_t q = 0; q < e.size(); ++q) {
                if (labels[q] == kFree && l0[q] != kFree && l0[q] == l1[q]) {
                    labels[q] = l0[q];
                    changed = true;
                }
            }
        }
    }
}

// One label per variable of gm, read from begin. Throws std::runtime_error (assertion) if a
// label is not below its variable's label count.
template<class GM, class ITERATOR>
std::vector<typename GM::LabelType> readLabelling(const GM& gm, ITERATOR begin) {
    const std::vector<typename GM::LabelType> x(begin, begin + gm.numberOfVariables());
    for (std::size_t v = 0; v < x.size(); ++v) {
        KOVARN_ASSERT(x[v] < gm.numberOfLabels(v));
    }
    return x;
}

// The options of a roof-dual solve, shared by QPBO and the multi-label reduction.
struct Options {
    bool probing = false;
    bool improving = false;
};

// What a solve found: persistencies (kFree where unproven), the relaxation's value, and a full
// labelling never above start's energy (labels over start, or improved when asked).
struct Solution {
    std::vector<signed char> persistent;
    double bound = 0.0;
    std::vector<unsigned char> labelling;
};

// The roof dual of e, then probing and improving as options says; fixed holds the variables
// known beforehand (kFree elsewhere), start one value per variable.
template<class START>
Solution solve(const BinaryEnergy& e, const std::vector<signed char>& fixed, const START& start,
               const Options& options) {
    RoofDual roofDual;
    Solution s;
    s.bound = roofDual.solve(e, fixed, s.persistent);
    std::vector<unsigned char> y(e.size());
    for (std::size_t v = 0; v < e.size(); ++v) {
        y[v] = start[v] != 0 ? 1 : 0;
    }
    const double startEnergy = e.energy(y);
    if (options.probing) {
        std::vector<unsigned char> over = y;
        for (std::size_t v = 0; v < e.size(); ++v) {
            if (s.persistent[v] != kFree) {
                over[v] = static_cast<unsigned char>(s.persistent[v]);
            }
        }
        probe(e, s.persistent, std::min(startEnergy, e.energy(over)), roofDual);
    }
    std::vector<signed char> filled = s.persistent;
    if (options.improving) {
        improve(e, filled, y, roofDual);
    }
    s.labelling = y;
    for (std::size_t v = 0; v < e.size(); ++v) {
        if (filled[v] != kFree) {
            s.labelling[v] = static_cast<unsigned char>(filled[v]);
        }
    }
    // Without probing the autarky already ensures this; probing's labels need not be an autarky,
    // and rounding in the flows may tip a tie.
    if (e.energy(s.labelling) > startEnergy) {
        s.labelling = y;
    }
    return s;
}

} // namespace detail_qpbo

template<class GM>
class QPBO final : public InferenceBase<GM, Minimizer, QPBO<GM>> {
    typedef InferenceBase<GM, Minimizer, QPBO<GM>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::LabelType LabelType;

    struct Parameter {
        explicit Parameter(const bool probing = false, const bool improving = false)
            : probing_(probing), improving_(improving) {}
        // Probing: two further max-flows per unlabelled variable and pass, proving more.
        bool probing_;
        // Improving: arg fills the unlabelled variables from the starting point by repeated
        // roof duals instead of copying them, never raising the starting point's energy.
        bool improving_;
    };

    // Starts from the all-zero labelling. Keeps a reference to gm, which must outlive the QPBO.
    // Throws RuntimeError, before any graph is built, if a variable has more than 2 labels, a
    // factor has order 3 or more or holds a value that is not finite, or a variable has more than
    // 1024 neighbours.
    explicit QPBO(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm), parameter_(parameter), start_(gm.numberOfVariables(), 0),
          labels_(gm.numberOfVariables(), 0) {
        for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
            if (gm.numberOfLabels(v) > 2) {
                std::ostringstream out;
                out << "QPBO: variable " << v << " has " << gm.numberOfLabels(v)
                    << " labels; QPBO takes binary variables";
                throw RuntimeError(out.str());
            }
        }
        checkFiniteValues(gm, "QPBO");
        const detail_pairwise::PairwiseModel model(gm, "QPBO");
        detail_qpbo::checkDegrees(model, "QPBO");
        energy_ = binaryEnergy(model, fixed_);
    }

    std::string name() const override { return "QPBO"; }

    // The labelling the unlabelled variables take (improving: start from); it is also arg's
    // answer until infer runs. Throws std::runtime_error (assertion) if a label is out of range;
    // nothing changes then.
    void setStartingPoint(typename std::vector<LabelType>::const_iterator begin) override {
        start_ = detail_qpbo::readLabelling(gm_, begin);
        labels_ = start_;
    }

    // The relaxation's value, rounded down to the value type; -infinity before infer.
    ValueType bound() const override {
        ValueType b = static_cast<ValueType>(bound_);
        if (static_cast<double>(b) > bound_) {
            b = std::nextafter(b, -std::numeric_limits<ValueType>::infinity());
        }
        return b;
    }

    // Per variable the label some optimum gives it (jointly with every other one listed), or
    // nothing where unproven; all unproven before infer.
    std::vector<std::optional<LabelType>> partialLabeling() const {
        std::vector<std::optional<LabelType>> out(gm_.numberOfVariables());
        for (std::size_t v = 0; v < persistent_.size(); ++v) {
            if (persistent_[v] != detail_qpbo::kFree) {
                out[v] = static_cast<LabelType>(persistent_[v]);
            }
        }
        return out;
    }

    // The number of variables proven.
    std::size_t numberOfLabelled() const {
        return static_cast<std::size_t>(std::count_if(persistent_.begin(), persistent_.end(),
                                                      [](signed char l) { return l >= 0; }));
    }

private:
    // One step: the roof dual, then probing and improving where asked. arg answers the
    // persistent labels where proven, the starting point (improving: the improved labels)
    // elsewhere; its energy is never above the starting point's.
    std::size_t maxSteps() const { return 1; }
    const std::vector<LabelType>& currentLabels() const { return labels_; }
    bool step() {
        detail_qpbo::Options options;
        options.probing = parameter_.probing_;
        options.improving = parameter_.improving_;
        const detail_qpbo::Solution s = detail_qpbo::solve(energy_, fixed_, start_, options);
        persistent_ = s.persistent;
        bound_ = s.bound;
        labels_.assign(s.labelling.begin(), s.labelling.end());
        return false;
    }

    // The model as a binary energy; a variable of one label is held at 0 through fixed.
    static detail_qpbo::BinaryEnergy binaryEnergy(const detail_pairwise::PairwiseModel& model,
                                                  std::vector<signed char>& fixed) {
        const std::size_t n = model.numberOfVariables();
        detail_qpbo::BinaryEnergy e;
        e.resize(n);
        e.constant = model.constant();
        fixed.assign(n, detail_qpbo::kFree);
        // A one-label variable reads its only label for both values; it is held at 0.
        auto last = [&](std::size_t v) { return model.numberOfLabels(v) - 1; };
        for (std::size_t v = 0; v < n; ++v) {
            e.e0[v] = model.unary(v)[0];
            e.e1[v] = model.unary(v)[last(v)];
            if (model.numberOfLabels(v) < 2) {
                fixed[v] = 0;
            }
        }
        for (const detail_pairwise::Edge& edge : model.edges()) {
            const detail_pairwise::Table& t = model.tableOf(edge);
            const std::size_t a = last(edge.u);
            const std::size_t b = last(edge.v);
            e.terms.push_back(
                detail_qpbo::Term{edge.u, edge.v, t(0, 0), t(0, b), t(a, 0), t(a, b)});
        }
        return e;
    }

    using Base::gm_;
    Parameter parameter_;
    detail_qpbo::BinaryEnergy energy_;
    std::vector<signed char> fixed_;
    std::vector<LabelType> start_;
    std::vector<LabelType> labels_;
    std::vector<signed char> persistent_;
    double bound_ = -std::numeric_limits<double>::infinity();
};

} // namespace kovarn
