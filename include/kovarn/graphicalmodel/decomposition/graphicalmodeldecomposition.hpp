// GraphicalModelDecomposition: bookkeeping of how the variables and factors of one model are
// spread over several sub-models. Each variable may have copies (sub-variables) in several
// sub-models and each factor copies (sub-factors) acting on sub-variables; first-order
// sub-factors that stand for no factor of the model are filed under their variables. Only
// indices and counts are stored, never a model.
// complete() gives every copy of a variable with several copies a first-order sub-factor;
// reorder() renumbers the sub-variables of each sub-model by ascending variable index.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "kovarn/utilities/assert.hpp"

namespace kovarn {

class GraphicalModelDecomposition {
public:
    // A copy of a variable: its sub-model and its index there.
    struct SubVariable {
        SubVariable(const std::size_t subModelId, const std::size_t subVariableId)
            : subModelId_(subModelId), subVariableId_(subVariableId) {}

        std::size_t subModelId_;
        std::size_t subVariableId_;
    };

    // A copy of a factor (or a first-order sub-factor of no factor): its sub-model, its index
    // there and the sub-variables it acts on, in the order of the factor's variables.
    struct SubFactor {
        // Marks a sub-factor built without an index.
        static constexpr std::size_t NO_INDEX = std::numeric_limits<std::size_t>::max();

        SubFactor(const std::size_t subModelId, const std::size_t subFactorId,
                  const std::vector<std::size_t>& subIndices)
            : subModelId_(subModelId), subFactorId_(subFactorId), subIndices_(subIndices) {}
        SubFactor(const std::size_t subModelId, const std::vector<std::size_t>& subIndices)
            : subModelId_(subModelId), subFactorId_(NO_INDEX), subIndices_(subIndices) {}

        std::size_t subModelId_;
        std::size_t subFactorId_;
        std::vector<std::size_t> subIndices_;
    };

    typedef std::vector<SubFactor> SubFactorListType;
    typedef std::vector<SubVariable> SubVariableListType;
    typedef std::map<std::vector<std::size_t>, SubFactorListType> EmptySubFactorListsType;

    // A decomposition of nothing: no variables, factors or sub-models.
    GraphicalModelDecomposition() : GraphicalModelDecomposition(0, 0, 0) {}

    // A decomposition of a model with numberOfVariables variables and numberOfFactors factors
    // into numberOfSubModels sub-models, none of which holds anything yet.
    GraphicalModelDecomposition(const std::size_t numberOfVariables,
                                const std::size_t numberOfFactors,
                                const std::size_t numberOfSubModels)
        : numberOfVariables_(numberOfVariables), numberOfFactors_(numberOfFactors),
          numberOfSubModels_(numberOfSubModels), numberOfSubFactors_(numberOfSubModels, 0),
          numberOfSubVariables_(numberOfSubModels, 0), subFactorLists_(numberOfFactors),
          subVariableLists_(numberOfVariables), emptySubFactorLists_() {}

    // Adds an empty sub-model; returns its index.
    std::size_t addSubModel() {
        numberOfSubFactors_.push_back(0);
        numberOfSubVariables_.push_back(0);
        return numberOfSubModels_++;
    }

    // Adds a copy of variable variableId to sub-model subModelId; returns its index there.
    // Throws std::runtime_error, changing nothing, if either index is out of range.
    std::size_t addSubVariable(const std::size_t& subModelId, const std::size_t& variableId) {
        KOVARN_ASSERT(subModelId < numberOfSubModels_);
        KOVARN_ASSERT(variableId < numberOfVariables_);
        const std::size_t subVariableId = numberOfSubVariables_[subModelId];
        subVariableLists_[variableId].push_back(SubVariable(subModelId, subVariableId));
        ++numberOfSubVariables_[subModelId];
        return subVariableId;
    }

    // Adds a copy of factor factorId to sub-model subModel, acting on subIndices; returns its
    // sub-factor index. Throws std::runtime_error, changing nothing, on an index out of range.
    std::size_t addSubFactor(const std::size_t& subModel, const std::size_t& factorId,
                             const std::vector<std::size_t>& subIndices) {
        KOVARN_ASSERT(subModel < numberOfSubModels_);
        KOVARN_ASSERT(factorId < numberOfFactors_);
        for (std::size_t i = 0; i < subIndices.size(); ++i) {
            KOVARN_ASSERT(subIndices[i] < numberOfSubVariables_[subModel]);
        }
        subFactorLists_[factorId].push_back(
            SubFactor(subModel, numberOfSubFactors_[subModel], subIndices));
        return numberOfSubFactors_[subModel]++;
    }

    // Adds to sub-model subModel a sub-factor that stands for no factor of the model, filed
    // under variableIndices and acting on subIndices; returns its sub-factor index, which is
    // also recorded in the sub-factor. Throws std::runtime_error, changing nothing, on an
    // index out of range.
    std::size_t addSubFactor(const std::size_t& subModel,
                             const std::vector<std::size_t>& variableIndices,
                             const std::vector<std::size_t>& subIndices) {
        KOVARN_ASSERT(subModel < numberOfSubModels_);
        for (std::size_t i = 0; i < subIndices.size(); ++i) {
            KOVARN_ASSERT(subIndices[i] < numberOfSubVariables_[subModel]);
        }
        SubFactorListType& list = emptySubFactorLists_[variableIndices];
        list.push_back(SubFactor(subModel, subIndices));
        list.back().subFactorId_ = numberOfSubFactors_[subModel];
        return numberOfSubFactors_[subModel]++;
    }

    void complete();
    void reorder();

    std::size_t numberOfVariables() const noexcept { return numberOfVariables_; }
    std::size_t numberOfFactors() const noexcept { return numberOfFactors_; }
    std::size_t numberOfSubModels() const noexcept { return numberOfSubModels_; }

    // Throws std::runtime_error unless subModel < numberOfSubModels().
    std::size_t numberOfSubVariables(const std::size_t subModel) const {
        KOVARN_ASSERT(subModel < numberOfSubModels_);
        return numberOfSubVariables_[subModel];
    }
    std::size_t numberOfSubFactors(const std::size_t subModel) const {
        KOVARN_ASSERT(subModel < numberOfSubModels_);
        return numberOfSubFactors_[subModel];
    }

    // The copies of each variable and of each factor, and the sub-factors of no factor.
    const std::vector<SubVariableListType>& getVariableLists() const noexcept {
        return subVariableLists_;
    }
    const std::vector<SubFactorListType>& getFactorLists() const noexcept {
        return subFactorLists_;
    }
    const EmptySubFactorListsType& getEmptyFactorLists() const noexcept {
        return emptySubFactorLists_;
    }

private:
    std::size_t numberOfVariables_;
    std::size_t numberOfFactors_;
    std::size_t numberOfSubModels_;
    std::vector<std::size_t> numberOfSubFactors_;
    std::vector<std::size_t> numberOfSubVariables_;
    std::vector<SubFactorListType> subFactorLists_;
    std::vector<SubVariableListType> subVariableLists_;
    EmptySubFactorListsType emptySubFactorLists_;
};

inline void GraphicalModelDecomposition::complete() {
    const std::size_t none = std::numeric_limits<std::size_t>::max();

    // The variable behind each sub-variable of each sub-model.
    std::vector<std::vector<std::size_t>> subVariableToVariable(numberOfSubModels_);
    for (std::size_t m = 0; m < numberOfSubModels_; ++m) {
        subVariableToVariable[m].assign(numberOfSubVariables_[m], none);
    }
    for (std::size_t v = 0; v < numberOfVariables_; ++v) {
        for (const SubVariable& copy : subVariableLists_[v]) {
            subVariableToVariable[copy.subModelId_][copy.subVariableId_] = v;
        }
    }

    // A first-order factor of each variable (the last one wins), judged by its first copy.
    std::vector<std::size_t> firstOrderFactor(numberOfVariables_, none);
    for (std::size_t f = 0; f < numberOfFactors_; ++f) {
        const SubFactorListType& copies = subFactorLists_[f];
        if (!copies.empty() && copies.front().subIndices_.size() == 1) {
            const std::size_t v =
                subVariableToVariable[copies.front().subModelId_][copies.front().subIndices_[0]];
            if (v != none) {
                firstOrderFactor[v] = f;
            }
        }
    }

    std::vector<std::set<std::size_t>> uncovered(numberOfSubModels_);
    for (std::size_t v = 0; v < numberOfVariables_; ++v) {
        if (subVariableLists_[v].size() <= 1) {
            continue;
        }
        for (std::set<std::size_t>& s : uncovered) {
            s.clear();
        }
        for (const SubVariable& copy : subVariableLists_[v]) {
            uncovered[copy.subModelId_].insert(copy.subVariableId_);
        }
        const std::size_t f = firstOrderFactor[v];
        if (f != none) {
            for (const SubFactor& copy : subFactorLists_[f]) {
                if (!copy.subIndices_.empty()) {
                    uncovered[copy.subModelId_].erase(copy.subIndices_[0]);
                }
            }
            for (std::size_t m = 0; m < numberOfSubModels_; ++m) {
                for (const std::size_t s : uncovered[m]) {
                    addSubFactor(m, f, std::vector<std::size_t>(1, s));
                }
            }
        } else {
            const std::vector<std::size_t> key(1, v);
            const EmptySubFactorListsType::const_iterator it = emptySubFactorLists_.find(key);
            if (it != emptySubFactorLists_.end()) {
                for (const SubFactor& copy : it->second) {
                    if (!copy.subIndices_.empty()) {
                        uncovered[copy.subModelId_].erase(copy.subIndices_[0]);
                    }
                }
            }
            for (std::size_t m = 0; m < numberOfSubModels_; ++m) {
                for (const std::size_t s : uncovered[m]) {
                    addSubFactor(m, key, std::vector<std::size_t>(1, s));
                }
            }
        }
    }
}

inline void GraphicalModelDecomposition::reorder() {
    std::vector<std::size_t> counter(numberOfSubModels_, 0);
    std::vector<std::vector<std::size_t>> oldToNew(numberOfSubModels_);
    for (std::size_t m = 0; m < numberOfSubModels_; ++m) {
        oldToNew[m].assign(numberOfSubVariables_[m], 0);
    }
    for (std::size_t v = 0; v < numberOfVariables_; ++v) {
        for (SubVariable& copy : subVariableLists_[v]) {
            const std::size_t newId = counter[copy.subModelId_]++;
            oldToNew[copy.subModelId_][copy.subVariableId_] = newId;
            copy.subVariableId_ = newId;
        }
    }
    for (std::size_t f = 0; f < numberOfFactors_; ++f) {
        for (SubFactorListType::iterator it2 = subFactorLists_[f].begin();
             it2 != subFactorLists_[f].end(); ++it2) {
            for (std::size_t& index : (*it2).subIndices_) {
                index = oldToNew[(*it2).subModelId_][index];
            }
            for (std::size_t i = 1; i < (*it2).subIndices_.size(); ++i) {
                // clang-format off
                KOVARN_ASSERT((*it2).subIndices_[i-1] < (*it2).subIndices_[i]);
                // clang-format on
            }
        }
    }
    for (EmptySubFactorListsType::iterator entry = emptySubFactorLists_.begin();
         entry != emptySubFactorLists_.end(); ++entry) {
        for (SubFactorListType::iterator it3 = entry->second.begin(); it3 != entry->second.end();
             ++it3) {
            for (std::size_t& index : (*it3).subIndices_) {
                index = oldToNew[(*it3).subModelId_][index];
            }
            for (std::size_t i = 1; i < (*it3).subIndices_.size(); ++i) {
                // clang-format off
                KOVARN_ASSERT((*it3).subIndices_[i-1] < (*it3).subIndices_[i]);
                // clang-format on
            }
        }
    }
}

} // namespace kovarn
