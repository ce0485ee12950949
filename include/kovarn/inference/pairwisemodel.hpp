#pragma once
// PairwiseModel: the energy of a model of order at most 2 in the form the message passers and
// move makers work on, in double precision: a constant, one unary table per variable (the sum of
// its first-order factors), and one edge per pair of distinct variables holding the sum of that
// pair's tables. Edges that come from one factor share the table of that factor's function, so
// a grid with one shared table stores it once. A factor over one variable twice joins the unary
// table.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/utilities/error.hpp"

namespace kovarn {
namespace detail_pairwise {

// A pairwise table over (u, v), u < v: value of (a, b) at a + ku * b. When `linear`, the value
// is min(lambda * |a - b|, cap) exactly (truncated linear, Potts when lambda == cap), which
// allows messages in linear time.
struct Table {
    std::size_t ku = 0;
    std::size_t kv = 0;
    std::vector<double> values;
    bool linear = false;
    double lambda = 0.0;
    double cap = 0.0;

    double operator()(const std::size_t a, const std::size_t b) const { return values[a + ku * b]; }

    void classify() {
        linear = false;
        if (ku != kv || ku < 2) {
            return;
        }
        lambda = values[ku];
        cap = 0.0;
        for (std::size_t d = 0; d < ku; ++d) {
            cap = std::max(cap, values[ku * d]);
        }
        if (!(lambda >= 0.0)) {
            return;
        }
        for (std::size_t b = 0; b < kv; ++b) {
            for (std::size_t a = 0; a < ku; ++a) {
                const double d = static_cast<double>(a > b ? a - b : b - a);
                if (values[a + ku * b] != std::min(lambda * d, cap)) {
                    return;
                }
            }
        }
        linear = true;
    }
};

struct Edge {
    std::size_t u;     // lower variable
    std::size_t v;     // higher variable
    std::size_t table; // index into PairwiseModel::tables
};

class PairwiseModel {
public:
    // Throws RuntimeError naming the first factor of order 3 or more.
    template<class GM>
    PairwiseModel(const GM& gm, const std::string& algorithm)
        : labels_(gm.numberOfVariables()), unaryOffset_(gm.numberOfVariables() + 1, 0) {
        const std::size_t n = gm.numberOfVariables();
        for (std::size_t v = 0; v < n; ++v) {
            labels_[v] = gm.numberOfLabels(v);
            unaryOffset_[v + 1] = unaryOffset_[v] + labels_[v];
        }
        unary_.assign(unaryOffset_[n], 0.0);
        std::vector<std::size_t> pairwise;
        std::size_t labels[2];
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            const auto& factor = gm[f];
            const std::size_t order = factor.numberOfVariables();
            if (order > 2) {
                std::ostringstream out;
                out << algorithm << ": factor " << f << " has order " << order
                    << "; only factors of order at most 2 are supported";
                throw RuntimeError(out.str());
            }
            if (order == 0) {
                labels[0] = 0;
                constant_ += static_cast<double>(factor(labels));
            } else if (order == 1 || factor.variableIndex(0) == factor.variableIndex(1)) {
                const std::size_t v = factor.variableIndex(0);
                for (std::size_t l = 0; l < labels_[v]; ++l) {
                    labels[0] = labels[1] = l;
                    unary_[unaryOffset_[v] + l] += static_cast<double>(factor(labels));
                }
            } else {
                pairwise.push_back(f);
            }
        }
        // Factors on the same pair become one edge; the order of factors within is kept.
        std::stable_sort(pairwise.begin(), pairwise.end(), [&](std::size_t a, std::size_t b) {
            return std::make_pair(gm[a].variableIndex(0), gm[a].variableIndex(1)) <
                std::make_pair(gm[b].variableIndex(0), gm[b].variableIndex(1));
        });
        std::map<std::size_t, std::size_t> tableOfFunction;
        for (std::size_t i = 0; i < pairwise.size();) {
            const std::size_t u = gm[pairwise[i]].variableIndex(0);
            const std::size_t v = gm[pairwise[i]].variableIndex(1);
            std::size_t j = i + 1;
            while (j < pairwise.size() && gm[pairwise[j]].variableIndex(0) == u &&
                   gm[pairwise[j]].variableIndex(1) == v) {
                ++j;
            }
            std::size_t table;
            if (j == i + 1) {
                const std::size_t function = gm[pairwise[i]].functionIndex();
                const auto found = tableOfFunction.find(function);
                if (found != tableOfFunction.end()) {
                    table = found->second;
                } else {
                    table = addTable(gm, pairwise.begin() + i, pairwise.begin() + j);
                    tableOfFunction[function] = table;
                }
            } else {
                table = addTable(gm, pairwise.begin() + i, pairwise.begin() + j);
            }
            edges_.push_back(Edge{u, v, table});
            i = j;
        }
        // Adjacency in compressed rows: the edges of each variable in edge order.
        adjacencyOffset_.assign(n + 1, 0);
        for (const Edge& e : edges_) {
            ++adjacencyOffset_[e.u + 1];
            ++adjacencyOffset_[e.v + 1];
        }
        for (std::size_t v = 0; v < n; ++v) {
            adjacencyOffset_[v + 1] += adjacencyOffset_[v];
        }
        adjacency_.resize(adjacencyOffset_[n]);
        std::vector<std::size_t> fill(adjacencyOffset_.begin(), adjacencyOffset_.end() - 1);
        for (std::size_t e = 0; e < edges_.size(); ++e) {
            adjacency_[fill[edges_[e].u]++] = e;
            adjacency_[fill[edges_[e].v]++] = e;
        }
    }

    std::size_t numberOfVariables() const { return labels_.size(); }
    std::size_t numberOfLabels(const std::size_t v) const { return labels_[v]; }
    double constant() const { return constant_; }
    const double* unary(const std::size_t v) const { return unary_.data() + unaryOffset_[v]; }
    const std::vector<Edge>& edges() const { return edges_; }
    const Table& table(const std::size_t t) const { return tables_[t]; }
    const Table& tableOf(const Edge& e) const { return tables_[e.table]; }
    // The edges of v: adjacency()[adjacencyBegin(v)] up to adjacencyBegin(v + 1).
    const std::vector<std::size_t>& adjacency() const { return adjacency_; }
    std::size_t adjacencyBegin(const std::size_t v) const { return adjacencyOffset_[v]; }
    std::size_t degree(const std::size_t v) const {
        return adjacencyOffset_[v + 1] - adjacencyOffset_[v];
    }

    // The energy of a labelling, in double precision.
    template<class LABELS>
    double energy(const LABELS& x) const {
        double sum = constant_;
        for (std::size_t v = 0; v < labels_.size(); ++v) {
            sum += unary(v)[x[v]];
        }
        for (const Edge& e : edges_) {
            sum += tables_[e.table](x[e.u], x[e.v]);
        }
        return sum;
    }

private:
    // A table holding the sum of the factors [begin, end), all on one pair.
    template<class GM, class ITERATOR>
    std::size_t addTable(const GM& gm, ITERATOR begin, ITERATOR end) {
        Table t;
        t.ku = labels_[gm[*begin].variableIndex(0)];
        t.kv = labels_[gm[*begin].variableIndex(1)];
        t.values.assign(t.ku * t.kv, 0.0);
        std::size_t labels[2];
        for (ITERATOR it = begin; it != end; ++it) {
            for (std::size_t b = 0; b < t.kv; ++b) {
                for (std::size_t a = 0; a < t.ku; ++a) {
                    labels[0] = a;
                    labels[1] = b;
                    t.values[a + t.ku * b] += static_cast<double>(gm[*it](labels));
                }
            }
        }
        t.classify();
        tables_.push_back(std::move(t));
        return tables_.size() - 1;
    }

    std::vector<std::size_t> labels_;
    std::vector<std::size_t> unaryOffset_;
    std::vector<double> unary_;
    double constant_ = 0.0;
    std::vector<Table> tables_;
    std::vector<Edge> edges_;
    std::vector<std::size_t> adjacencyOffset_;
    std::vector<std::size_t> adjacency_;
};

} // namespace detail_pairwise
} // namespace kovarn
