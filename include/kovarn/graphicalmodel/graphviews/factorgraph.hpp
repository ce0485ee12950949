// FactorGraph: the view through which a graphical model answers questions about its bipartite
// graph of variables and factors (adjacency, orders) and recognises chains and 4-connected
// grids. The model derives from it (FactorGraph<Model>); the view has no state of its own and
// sees the model only through the model's checked accessors.
// Path searches are breadth-first and linear in the size of the graph searched. Grid
// recognition works on a snapshot of the pairwise adjacency and is linear in the model's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <list>
#include <unordered_map>
#include <vector>

#include "kovarn/arrays/matrix.hpp"
#include "kovarn/arrays/vector.hpp"
#include "kovarn/utilities/accessor_iterator.hpp"
#include "kovarn/utilities/assert.hpp"

namespace kovarn {

namespace detail_factorgraph {
class PairwiseAdjacency;
} // namespace detail_factorgraph

template<class S>
class FactorGraph {
public:
    // The factors of one variable, in ascending factor index.
    class FactorAccessor {
    public:
        typedef std::size_t value_type;

        FactorAccessor() : factorGraph_(nullptr), variable_(0) {}
        FactorAccessor(const FactorGraph* factorGraph, std::size_t variable)
            : factorGraph_(factorGraph), variable_(variable) {}

        std::size_t size() const {
            KOVARN_ASSERT(factorGraph_ != NULL);
            return factorGraph_->numberOfFactors(variable_);
        }
        std::size_t operator[](std::size_t i) const {
            KOVARN_ASSERT(factorGraph_ != NULL);
            return factorGraph_->factorOfVariable(variable_, i);
        }
        bool operator==(const FactorAccessor& other) const {
            KOVARN_ASSERT(factorGraph_ != NULL);
            return variable_ == other.variable_ && factorGraph_ == other.factorGraph_;
        }

    private:
        const FactorGraph* factorGraph_;
        std::size_t variable_;
    };

    // The variables of one factor, in the factor's (non-decreasing) order.
    class VariableAccessor {
    public:
        typedef std::size_t value_type;

        VariableAccessor() : factorGraph_(nullptr), factor_(0) {}
        VariableAccessor(const FactorGraph* factorGraph, std::size_t factor)
            : factorGraph_(factorGraph), factor_(factor) {}

        std::size_t size() const {
            KOVARN_ASSERT(factorGraph_ != NULL);
            return factorGraph_->numberOfVariables(factor_);
        }
        std::size_t operator[](std::size_t i) const {
            KOVARN_ASSERT(factorGraph_ != NULL);
            return factorGraph_->variableOfFactor(factor_, i);
        }
        bool operator==(const VariableAccessor& other) const {
            KOVARN_ASSERT(factorGraph_ != NULL);
            return factor_ == other.factor_ && factorGraph_ == other.factorGraph_;
        }

    private:
        const FactorGraph* factorGraph_;
        std::size_t factor_;
    };

    typedef AccessorIterator<FactorAccessor, true> ConstFactorIterator;
    typedef AccessorIterator<VariableAccessor, true> ConstVariableIterator;

    // Forwarding queries; each carries the model's check.
    std::size_t numberOfVariables() const { return gm().numberOfVariables(); }
    std::size_t numberOfFactors() const { return gm().numberOfFactors(); }
    std::size_t numberOfVariables(const std::size_t factor) const {
        return gm().numberOfVariables(factor);
    }
    std::size_t numberOfFactors(const std::size_t variable) const {
        return gm().numberOfFactors(variable);
    }
    std::size_t variableOfFactor(const std::size_t factor, const std::size_t j) const {
        return gm().variableOfFactor(factor, j);
    }
    std::size_t factorOfVariable(const std::size_t variable, const std::size_t k) const {
        return gm().factorOfVariable(variable, k);
    }

    ConstFactorIterator factorsOfVariableBegin(const std::size_t variable) const {
        return ConstFactorIterator(FactorAccessor(this, variable), 0);
    }
    ConstFactorIterator factorsOfVariableEnd(const std::size_t variable) const {
        return ConstFactorIterator(FactorAccessor(this, variable), numberOfFactors(variable));
    }
    ConstVariableIterator variablesOfFactorBegin(const std::size_t factor) const {
        return ConstVariableIterator(VariableAccessor(this, factor), 0);
    }
    ConstVariableIterator variablesOfFactorEnd(const std::size_t factor) const {
        return ConstVariableIterator(VariableAccessor(this, factor), numberOfVariables(factor));
    }

    bool variableFactorConnection(const std::size_t variable, const std::size_t factor) const;
    bool variableVariableConnection(const std::size_t variable1, const std::size_t variable2) const;
    std::size_t numberOfNthOrderFactorsOfVariable(const std::size_t variable,
                                                  const std::size_t n) const;
    std::size_t numberOfNthOrderFactorsOfVariable(const std::size_t variable, const std::size_t n,
                                                  tensa::Vector<std::size_t>& out) const;
    std::size_t secondVariableOfSecondOrderFactor(const std::size_t variable,
                                                  const std::size_t factor) const;
    bool maxFactorOrder(const std::size_t maxOrder) const;

    bool isChain(tensa::Vector<std::size_t>& chain) const;
    bool isGrid(tensa::Matrix<std::size_t>& grid) const;

    // Fewest-hops path from s to t, prepended to path (s first, t last). With an empty
    // allowedVariables, or one as long as the number of variables, any variable may be used;
    // otherwise only the listed ones. Returns false, leaving path as it was, when t cannot be
    // reached.
    template<class LIST>
    bool shortestPath(const std::size_t s, const std::size_t t, LIST& path,
                      const LIST& allowedVariables = LIST()) const;

    bool twoHopConnected(const std::size_t variable1, const std::size_t variable2,
                         std::vector<std::size_t>& oneHopVariables) const;

private:
    const S& gm() const { return static_cast<const S&>(*this); }

    // Breadth-first search over local identifiers 0 .. m - 1 from source. Visits the open
    // identifiers of smallest distance in ascending order, which is the order in which a
    // search over an unsorted open list (first minimum wins) takes them, so predecessors
    // come out the same. Stops when the identifier of target is taken; returns false when
    // it cannot be reached. neighbours(u, f) calls f(v) for every neighbour candidate v.
    // Phases of isGrid.
    bool gridIsChain(const detail_factorgraph::PairwiseAdjacency& adjacency,
                     tensa::Matrix<std::size_t>& grid) const;
    bool gridCorners(const detail_factorgraph::PairwiseAdjacency& adjacency,
                     std::size_t (&corners)[4], std::vector<char>& inBorder) const;
    bool gridSides(const detail_factorgraph::PairwiseAdjacency& adjacency,
                   const std::vector<char>& inBorder, const std::size_t (&corners)[4],
                   std::vector<std::size_t> (&sides)[4]) const;
    static bool borderPath(const detail_factorgraph::PairwiseAdjacency& adjacency,
                           const std::vector<char>& inBorder, const std::size_t s,
                           const std::size_t t, std::vector<std::size_t>& distance,
                           std::vector<std::size_t>& reached, std::vector<std::size_t>& path);
    bool gridInterior(const detail_factorgraph::PairwiseAdjacency& adjacency,
                      tensa::Matrix<std::size_t>& grid) const;
    void commonNeighbours(const detail_factorgraph::PairwiseAdjacency& adjacency,
                          const std::size_t variable1, const std::size_t variable2,
                          std::vector<std::size_t>& out) const;
    bool gridHoldsEveryVariableOnce(const tensa::Matrix<std::size_t>& grid) const;

    template<class NEIGHBOURS>
    static bool breadthFirst(const std::size_t m, const std::size_t source,
                             const std::size_t target, std::vector<std::size_t>& previous,
                             NEIGHBOURS neighbours);
};

template<class S>
inline bool FactorGraph<S>::variableFactorConnection(const std::size_t variable,
                                                     const std::size_t factor) const {
    KOVARN_ASSERT(factor < numberOfFactors());
    KOVARN_ASSERT(variable < numberOfVariables());
    const std::size_t order = numberOfVariables(factor);
    for (std::size_t j = 1; j < order; ++j) {
        // clang-format off
        KOVARN_ASSERT(variableOfFactor(factor, j-1) < variableOfFactor(factor, j));
        // clang-format on
    }
    // Lower bound by halving, then a test of the position found.
    ConstVariableIterator first = variablesOfFactorBegin(factor);
    const ConstVariableIterator last = variablesOfFactorEnd(factor);
    std::ptrdiff_t count = last - first;
    while (count > 0) {
        const std::ptrdiff_t step = count / 2;
        ConstVariableIterator it = first;
        it += step;
        if (*it < variable) {
            first = ++it;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first != last && !(variable < *first);
}

template<class S>
inline bool FactorGraph<S>::variableVariableConnection(const std::size_t variable1,
                                                       const std::size_t variable2) const {
    KOVARN_ASSERT(variable1 < numberOfVariables());
    KOVARN_ASSERT(variable2 < numberOfVariables());
    if (variable1 == variable2) {
        return false;
    }
    const std::size_t n1 = numberOfFactors(variable1);
    const std::size_t n2 = numberOfFactors(variable2);
    std::size_t i1 = 0;
    std::size_t i2 = 0;
    while (i1 < n1 && i2 < n2) {
        const std::size_t f1 = factorOfVariable(variable1, i1);
        const std::size_t f2 = factorOfVariable(variable2, i2);
        if (f1 < f2) {
            ++i1;
        } else if (f1 == f2) {
            return true;
        } else {
            ++i2;
        }
    }
    return false;
}

template<class S>
inline std::size_t FactorGraph<S>::numberOfNthOrderFactorsOfVariable(const std::size_t variable,
                                                                     const std::size_t n) const {
    KOVARN_ASSERT(variable < numberOfVariables());
    std::size_t count = 0;
    const std::size_t k = numberOfFactors(variable);
    for (std::size_t i = 0; i < k; ++i) {
        if (numberOfVariables(factorOfVariable(variable, i)) == n) {
            ++count;
        }
    }
    return count;
}

template<class S>
inline std::size_t FactorGraph<S>::numberOfNthOrderFactorsOfVariable(
    const std::size_t variable, const std::size_t n, tensa::Vector<std::size_t>& out) const {
    KOVARN_ASSERT(variable < numberOfVariables());
    std::size_t countNthOrderFactors = numberOfNthOrderFactorsOfVariable(variable, n);
    out = tensa::Vector<std::size_t>(countNthOrderFactors, 0);
    const std::size_t k = numberOfFactors(variable);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t factor = factorOfVariable(variable, i);
        if (numberOfVariables(factor) == n) {
            --countNthOrderFactors;
            out[countNthOrderFactors] = factor;
        }
    }
    KOVARN_ASSERT(countNthOrderFactors == 0);
    return out.size();
}

template<class S>
inline std::size_t FactorGraph<S>::secondVariableOfSecondOrderFactor(
    const std::size_t variable, const std::size_t factor) const {
    KOVARN_ASSERT(variable < numberOfVariables());
    KOVARN_ASSERT(factor < numberOfFactors());
    KOVARN_ASSERT(numberOfVariables(factor) == 2);
    KOVARN_ASSERT(variableFactorConnection(variable, factor));
    for (std::size_t j = 0; j < 2; ++j) {
        const std::size_t other = variableOfFactor(factor, j);
        if (other != variable) {
            return other;
        }
    }
    return variable;
}

template<class S>
inline bool FactorGraph<S>::maxFactorOrder(const std::size_t maxOrder) const {
    const std::size_t m = numberOfFactors();
    for (std::size_t f = 0; f < m; ++f) {
        if (numberOfVariables(f) > maxOrder) {
            return false;
        }
    }
    return true;
}

template<class S>
inline bool FactorGraph<S>::isChain(tensa::Vector<std::size_t>& chain) const {
    const std::size_t numVariables = numberOfVariables();
    if (numVariables == 0 || !maxFactorOrder(2)) {
        return false;
    }
    if (numVariables == 1) {
        chain = tensa::Vector<std::size_t>(1, 0);
        return true;
    }
    std::size_t ends[2] = {0, 0};
    std::size_t numEnds = 0;
    for (std::size_t v = 0; v < numVariables; ++v) {
        if (numberOfNthOrderFactorsOfVariable(v, 2) == 1) {
            if (numEnds == 2) {
                return false;
            }
            ends[numEnds] = v;
            ++numEnds;
        }
    }
    if (numEnds < 2) {
        return false;
    }
    chain = tensa::Vector<std::size_t>(numVariables, 0);
    tensa::Vector<std::size_t>& chainIDs = chain;
    chainIDs[0] = ends[0];
    chainIDs[numVariables - 1] = ends[1];
    KOVARN_ASSERT(numberOfVariables() < std::numeric_limits<size_t>::max());

    std::size_t previous = ends[0];
    std::size_t successor = std::numeric_limits<size_t>::max();
    const std::size_t k = numberOfFactors(ends[0]);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t factor = factorOfVariable(ends[0], i);
        if (numberOfVariables(factor) == 2) {
            successor = secondVariableOfSecondOrderFactor(ends[0], factor);
        }
    }
    KOVARN_ASSERT(successor != std::numeric_limits<size_t>::max());

    std::size_t countTraversedVariables = 1;
    tensa::Vector<std::size_t> secondOrderFactorIds;
    while (successor != ends[1]) {
        if (numberOfNthOrderFactorsOfVariable(successor, 2, secondOrderFactorIds) > 2) {
            return false;
        }
        // A walk between two ends passes at most n - 2 variables; stop one that would not.
        if (countTraversedVariables >= numVariables - 1) {
            return false;
        }
        chainIDs[countTraversedVariables] = successor;
        ++countTraversedVariables;
        KOVARN_ASSERT(secondOrderFactorIds.size() == 2);
        std::size_t next = successor;
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t other =
                secondVariableOfSecondOrderFactor(successor, secondOrderFactorIds[i]);
            if (other != previous) {
                next = other;
                break;
            }
        }
        previous = successor;
        successor = next;
    }
    if (countTraversedVariables != numVariables - 1) {
        return false;
    }
    KOVARN_ASSERT(countTraversedVariables == numVariables - 1);
    KOVARN_ASSERT(chainIDs[numVariables - 1] == ends[1]);
    return true;
}

template<class S>
template<class NEIGHBOURS>
inline bool FactorGraph<S>::breadthFirst(const std::size_t m, const std::size_t source,
                                         const std::size_t target,
                                         std::vector<std::size_t>& previous,
                                         NEIGHBOURS neighbours) {
    const std::size_t infinity = std::numeric_limits<size_t>::max();
    previous.assign(m, infinity);
    // discovered[u]: u has a finite distance (every identifier already taken has one).
    std::vector<char> discovered(m, 0);
    std::vector<std::size_t> level(1, source);
    std::vector<std::size_t> nextLevel;
    discovered[source] = 1;
    while (!level.empty()) {
        std::sort(level.begin(), level.end());
        nextLevel.clear();
        for (const std::size_t u : level) {
            if (u == target) {
                return true;
            }
            neighbours(u, [&](const std::size_t v) {
                if (!discovered[v]) {
                    discovered[v] = 1;
                    previous[v] = u;
                    nextLevel.push_back(v);
                }
            });
        }
        level.swap(nextLevel);
    }
    return false;
}

template<class S>
template<class LIST>
inline bool FactorGraph<S>::shortestPath(const std::size_t s, const std::size_t t, LIST& path,
                                         const LIST& allowedVariables) const {
    KOVARN_ASSERT(s < numberOfVariables());
    KOVARN_ASSERT(t < numberOfVariables());
    KOVARN_ASSERT(allowedVariables.size() <= numberOfVariables());
    KOVARN_ASSERT(numberOfVariables() != std::numeric_limits<size_t>::max());
    const std::size_t infinity = std::numeric_limits<size_t>::max();
    std::vector<std::size_t> previous;

    if (allowedVariables.empty() || allowedVariables.size() == numberOfVariables()) {
        const auto neighbours = [this](const std::size_t u, const auto& visit) {
            const std::size_t k = numberOfFactors(u);
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t factor = factorOfVariable(u, i);
                const std::size_t order = numberOfVariables(factor);
                for (std::size_t j = 0; j < order; ++j) {
                    visit(variableOfFactor(factor, j));
                }
            }
        };
        if (!breadthFirst(numberOfVariables(), s, t, previous, neighbours)) {
            return false;
        }
        KOVARN_ASSERT(previous[t] != infinity);
        std::size_t current = t;
        while (previous[current] != infinity) {
            path.push_front(current);
            current = previous[current];
        }
        path.push_front(s);
        return true;
    }

    KOVARN_ASSERT(std::find(allowedVariables.begin(), allowedVariables.end(), s) !=
                  allowedVariables.end());
    KOVARN_ASSERT(std::find(allowedVariables.begin(), allowedVariables.end(), t) !=
                  allowedVariables.end());
    std::unordered_map<std::size_t, std::size_t> actual2localIDs;
    actual2localIDs.reserve(allowedVariables.size());
    std::vector<std::size_t> local2actualIDs;
    local2actualIDs.reserve(allowedVariables.size());
    for (const std::size_t variable : allowedVariables) {
        actual2localIDs.emplace(variable, local2actualIDs.size());
        local2actualIDs.push_back(variable);
    }
    const std::size_t localSource = actual2localIDs.find(s)->second;
    const std::size_t localTarget = actual2localIDs.find(t)->second;
    const auto neighbours = [&](const std::size_t u, const auto& visit) {
        const std::size_t variable = local2actualIDs[u];
        const std::size_t k = numberOfFactors(variable);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t factor = factorOfVariable(variable, i);
            const std::size_t order = numberOfVariables(factor);
            for (std::size_t j = 0; j < order; ++j) {
                const auto it = actual2localIDs.find(variableOfFactor(factor, j));
                if (it != actual2localIDs.end()) {
                    visit(it->second);
                }
            }
        }
    };
    if (!breadthFirst(local2actualIDs.size(), localSource, localTarget, previous, neighbours)) {
        return false;
    }
    KOVARN_ASSERT(actual2localIDs.find(t)->second != infinity);
    std::size_t current = localTarget;
    while (previous[current] != infinity) {
        path.push_front(local2actualIDs[current]);
        current = previous[current];
    }
    path.push_front(s);
    return true;
}

template<class S>
inline bool FactorGraph<S>::twoHopConnected(const std::size_t variable1,
                                            const std::size_t variable2,
                                            std::vector<std::size_t>& oneHopVariables) const {
    KOVARN_ASSERT(variable1 < numberOfVariables());
    KOVARN_ASSERT(variable2 < numberOfVariables());
    oneHopVariables.clear();
    if (variable1 != variable2) {
        const std::size_t k = numberOfFactors(variable1);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t factor = factorOfVariable(variable1, i);
            const std::size_t order = numberOfVariables(factor);
            for (std::size_t j = 0; j < order; ++j) {
                const std::size_t v = variableOfFactor(factor, j);
                if (variableVariableConnection(v, variable2)) {
                    oneHopVariables.push_back(v);
                }
            }
        }
    }
    return !oneHopVariables.empty();
}

namespace detail_factorgraph {

// Snapshot of the pairwise adjacency that grid recognition reads many times: for each variable,
// the other variable of each of its two-variable factors, in model order (a factor over one
// variable twice lists that variable). Built in one pass over the model, so that the phases
// below read contiguous memory instead of the model's per-variable sets.
class PairwiseAdjacency {
public:
    template<class GM>
    explicit PairwiseAdjacency(const GM& gm) : begin_(gm.numberOfVariables() + 1, 0) {
        const std::size_t n = gm.numberOfVariables();
        // Each pairwise factor appears twice, once for each of its variables.
        others_.reserve(2 * gm.numberOfFactors());
        for (std::size_t v = 0; v < n; ++v) {
            begin_[v] = others_.size();
            const std::size_t k = gm.numberOfFactors(v);
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t factor = gm.factorOfVariable(v, i);
                if (gm.numberOfVariables(factor) == 2) {
                    const std::size_t first = gm.variableOfFactor(factor, 0);
                    others_.push_back(first == v ? gm.variableOfFactor(factor, 1) : first);
                }
            }
        }
        begin_[n] = others_.size();
    }

    // Pairwise degree: two factors over the same pair both count.
    std::size_t degree(const std::size_t v) const { return begin_[v + 1] - begin_[v]; }
    const std::size_t* begin(const std::size_t v) const { return others_.data() + begin_[v]; }
    const std::size_t* end(const std::size_t v) const { return others_.data() + begin_[v + 1]; }

    // Whether two different variables share a factor (a shared factor of two different
    // variables is a pairwise one).
    bool connected(const std::size_t v, const std::size_t w) const {
        if (v == w) {
            return false;
        }
        for (const std::size_t* u = begin(w); u != end(w); ++u) {
            if (*u == v) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::size_t> begin_;  // begin_[v] .. begin_[v + 1]: the entries of v in others_
    std::vector<std::size_t> others_; // concatenated neighbour lists
};

} // namespace detail_factorgraph

// A grid is laid out in phases, each of which may answer no: the pairwise degrees give the
// corners and the border; breadth-first paths along the border give the four sides; each inner
// cell is the common neighbour of its upper and left cells other than their diagonal one; and
// the layout must hold every variable once. Each phase reads a snapshot of the pairwise
// adjacency, so that the whole is linear in the size of the model.
template<class S>
inline bool FactorGraph<S>::isGrid(tensa::Matrix<std::size_t>& grid) const {
    const std::size_t numVariables = numberOfVariables();
    if (numVariables == 0 || !maxFactorOrder(2)) {
        return false;
    }
    if (numVariables == 1) {
        grid = tensa::Matrix<std::size_t>(1, 1, 0);
        return true;
    }
    const detail_factorgraph::PairwiseAdjacency adjacency(gm());
    if (gridIsChain(adjacency, grid)) {
        return true;
    }
    std::size_t corners[4] = {0, 0, 0, 0};
    std::vector<char> inBorder;
    if (!gridCorners(adjacency, corners, inBorder)) {
        return false;
    }
    std::vector<std::size_t> sides[4];
    if (!gridSides(adjacency, inBorder, corners, sides)) {
        return false;
    }
    const std::size_t d0 = sides[0].size();
    const std::size_t d1 = sides[1].size();
    grid = tensa::Matrix<std::size_t>(d0, d1, 0);
    for (std::size_t i = 0; i < d0; ++i) {
        grid(i, 0) = sides[0][i];
    }
    for (std::size_t j = 0; j < d1; ++j) {
        grid(0, j) = sides[1][j];
    }
    for (std::size_t j = 0; j < d1; ++j) {
        grid(d0 - 1, j) = sides[2][j];
    }
    for (std::size_t i = 0; i < d0; ++i) {
        grid(i, d1 - 1) = sides[3][i];
    }
    return gridInterior(adjacency, grid) && gridHoldsEveryVariableOnce(grid);
}

// A chain is a grid one cell wide. isChain finds one only when exactly two variables have
// pairwise degree 1, so it is asked only then.
template<class S>
inline bool FactorGraph<S>::gridIsChain(const detail_factorgraph::PairwiseAdjacency& adjacency,
                                        tensa::Matrix<std::size_t>& grid) const {
    const std::size_t numVariables = numberOfVariables();
    std::size_t ends = 0;
    for (std::size_t v = 0; v < numVariables && ends <= 2; ++v) {
        ends += adjacency.degree(v) == 1 ? 1 : 0;
    }
    tensa::Vector<std::size_t> chain;
    if (ends != 2 || !isChain(chain)) {
        return false;
    }
    grid = tensa::Matrix<std::size_t>(1, numVariables, 0);
    for (std::size_t i = 0; i < numVariables; ++i) {
        grid(0, i) = chain[i];
    }
    return true;
}

// Corners have pairwise degree 2, the other border variables 3, inner ones 4; a degree of 5 or
// more is no grid. Degrees 0, 1 and 4 are passed over here. The corners are taken in ascending
// order; inBorder marks the variables of degree 2 and 3.
template<class S>
inline bool FactorGraph<S>::gridCorners(const detail_factorgraph::PairwiseAdjacency& adjacency,
                                        std::size_t (&corners)[4],
                                        std::vector<char>& inBorder) const {
    const std::size_t numVariables = numberOfVariables();
    std::size_t numCornersFound = 0;
    inBorder.assign(numVariables, 0);
    for (std::size_t v = 0; v < numVariables; ++v) {
        const std::size_t degree = adjacency.degree(v);
        if (degree == 2) {
            if (numCornersFound == 4) {
                return false;
            }
            corners[numCornersFound] = v;
            ++numCornersFound;
            inBorder[v] = 1;
        } else if (degree == 3) {
            inBorder[v] = 1;
        } else if (degree >= 5) {
            return false;
        }
    }
    if (numCornersFound < 4) {
        return false;
    }
    KOVARN_ASSERT(numCornersFound == 4);
    return true;
}

// The four sides, each a fewest-hops path along the border: sides[0] from the first corner to
// the adjacent corner a, sides[1] from the first corner to the adjacent corner b, sides[2] from
// a to the opposite corner and sides[3] from b to it. The opposite corner is the one farthest
// from the first (the lower one on equal lengths); a and b are the two others in ascending
// order. Opposite sides must be equally long and the sides must span every variable.
template<class S>
inline bool FactorGraph<S>::gridSides(const detail_factorgraph::PairwiseAdjacency& adjacency,
                                      const std::vector<char>& inBorder,
                                      const std::size_t (&corners)[4],
                                      std::vector<std::size_t> (&sides)[4]) const {
    const std::size_t numVariables = numberOfVariables();
    std::vector<std::size_t> distance(numVariables, std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> reached;
    std::vector<std::size_t> P[4];
    for (std::size_t k = 1; k < 4; ++k) {
        if (!borderPath(adjacency, inBorder, corners[0], corners[k], distance, reached, P[k])) {
            return false;
        }
    }
    std::size_t f = 1;
    for (std::size_t k = 2; k < 4; ++k) {
        if (P[k].size() > P[f].size()) {
            f = k;
        }
    }
    std::vector<std::size_t> Q[2];
    std::size_t adjacent[2] = {0, 0};
    std::size_t shortestAdjacentCornerPathsComputed = 0;
    for (std::size_t k = 1; k < 4; ++k) {
        if (k == f) {
            continue;
        }
        if (!borderPath(adjacency, inBorder, corners[k], corners[f], distance, reached,
                        Q[shortestAdjacentCornerPathsComputed])) {
            return false;
        }
        adjacent[shortestAdjacentCornerPathsComputed] = k;
        ++shortestAdjacentCornerPathsComputed;
    }
    KOVARN_ASSERT(shortestAdjacentCornerPathsComputed == 2);

    std::size_t dimension[2] = {0, 0};
    std::size_t dimensionIndex = 0;
    for (; dimensionIndex < 2; ++dimensionIndex) {
        dimension[dimensionIndex] = P[adjacent[dimensionIndex]].size();
    }
    KOVARN_ASSERT(dimensionIndex == 2);
    const std::size_t d0 = dimension[0];
    const std::size_t d1 = dimension[1];
    if (d0 != Q[1].size() || d1 != Q[0].size()) {
        return false;
    }
    // The grid must hold every variable once: a variable outside it would have no pixel.
    if (d1 == 0 || d0 > numVariables / d1 || d0 * d1 != numVariables) {
        return false;
    }
    sides[0].swap(P[adjacent[0]]);
    sides[1].swap(P[adjacent[1]]);
    sides[2].swap(Q[0]);
    sides[3].swap(Q[1]);
    return true;
}

// Fewest-hops path from s to t over border variables into path (s first, t last); false when t
// cannot be reached. Where several paths are shortest, each step back from t goes to the
// smallest neighbour one hop nearer to s: the predecessor that a breadth-first search taking
// every level in ascending order assigns, and so the path that shortestPath restricted to the
// border finds. distance holds infinity everywhere on entry and on return; reached is scratch.
template<class S>
inline bool FactorGraph<S>::borderPath(const detail_factorgraph::PairwiseAdjacency& adjacency,
                                       const std::vector<char>& inBorder, const std::size_t s,
                                       const std::size_t t, std::vector<std::size_t>& distance,
                                       std::vector<std::size_t>& reached,
                                       std::vector<std::size_t>& path) {
    const std::size_t infinity = std::numeric_limits<std::size_t>::max();
    reached.assign(1, s);
    distance[s] = 0;
    for (std::size_t i = 0; i < reached.size() && distance[t] == infinity; ++i) {
        const std::size_t u = reached[i];
        for (const std::size_t* w = adjacency.begin(u); w != adjacency.end(u); ++w) {
            if (inBorder[*w] && distance[*w] == infinity) {
                distance[*w] = distance[u] + 1;
                reached.push_back(*w);
            }
        }
    }
    const bool found = distance[t] != infinity;
    if (found) {
        path.assign(distance[t] + 1, s);
        std::size_t current = t;
        for (std::size_t d = distance[t]; d > 0; --d) {
            path[d] = current;
            std::size_t previous = infinity;
            for (const std::size_t* w = adjacency.begin(current); w != adjacency.end(current);
                 ++w) {
                if (inBorder[*w] && distance[*w] == d - 1 && *w < previous) {
                    previous = *w;
                }
            }
            current = previous;
        }
    }
    for (const std::size_t v : reached) {
        distance[v] = infinity;
    }
    return found;
}

// Inner cells, row x by row, each from its upper (x - 1, y) and left (x, y - 1) cells: of the
// variables that twoHopConnected lists for the two, there must be exactly two, and the cell
// holds the one that is not the diagonal cell (x - 1, y - 1).
template<class S>
inline bool FactorGraph<S>::gridInterior(const detail_factorgraph::PairwiseAdjacency& adjacency,
                                         tensa::Matrix<std::size_t>& grid) const {
    const std::size_t d0 = grid.shape(0);
    const std::size_t d1 = grid.shape(1);
    std::vector<std::size_t> oneHopVariables;
    for (std::size_t x = 1; x + 1 < d0; ++x) {
        for (std::size_t y = 1; y + 1 < d1; ++y) {
            commonNeighbours(adjacency, grid(x - 1, y), grid(x, y - 1), oneHopVariables);
            if (oneHopVariables.size() < 2) {
                return false;
            }
            KOVARN_ASSERT(oneHopVariables.size() == 2);
            grid(x, y) =
                oneHopVariables[0] == grid(x - 1, y - 1) ? oneHopVariables[1] : oneHopVariables[0];
        }
    }
    return true;
}

// What twoHopConnected(variable1, variable2, out) lists: nothing for one variable twice. Unless
// the two are themselves neighbours, only the other variables of variable1's pairwise factors
// can be listed, so the snapshot suffices; otherwise twoHopConnected itself answers.
template<class S>
inline void FactorGraph<S>::commonNeighbours(const detail_factorgraph::PairwiseAdjacency& adjacency,
                                             const std::size_t variable1,
                                             const std::size_t variable2,
                                             std::vector<std::size_t>& out) const {
    out.clear();
    if (variable1 == variable2) {
        return;
    }
    if (!adjacency.connected(variable1, variable2)) {
        for (const std::size_t* v = adjacency.begin(variable1); v != adjacency.end(variable1);
             ++v) {
            if (adjacency.connected(*v, variable2)) {
                out.push_back(*v);
            }
        }
        return;
    }
    twoHopConnected(variable1, variable2, out);
}

template<class S>
inline bool FactorGraph<S>::gridHoldsEveryVariableOnce(
    const tensa::Matrix<std::size_t>& grid) const {
    std::vector<char> seen(numberOfVariables(), 0);
    const std::size_t cells = grid.size();
    for (std::size_t k = 0; k < cells; ++k) {
        const std::size_t v = grid(k);
        if (seen[v]) {
            return false;
        }
        seen[v] = 1;
    }
    return true;
}

} // namespace kovarn
