// Factor: one factor of a graphical model, stored by value in the model.
// It holds a pointer back to its model (never owned), the index of its function within the
// functions of its type, the type id, and its variables in non-decreasing order. The model
// re-points its factors when it is copied or moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kovarn/graphicalmodel/graphicalmodel_function_wrapper.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/metaprogramming.hpp"

namespace kovarn {

template<class GRAPHICAL_MODEL>
class Factor {
public:
    typedef GRAPHICAL_MODEL GraphicalModelType;
    typedef std::vector<std::size_t>::const_iterator VariablesIteratorType;

    // A factor of gm without a function (index 0, type 0) and without variables.
    explicit Factor(const GRAPHICAL_MODEL* gm)
        : model_(gm), functionIndex_(0), functionType_(0), variableIndices_() {}

    // Copies the four fields. Throws std::runtime_error if the variables are not in
    // non-decreasing order or one is not below gm's number of variables.
    template<class ITERATOR>
    Factor(const GRAPHICAL_MODEL* gm, std::size_t functionIndex, std::uint8_t functionType,
           ITERATOR begin, ITERATOR end)
        : model_(gm), functionIndex_(functionIndex), functionType_(functionType),
          variableIndices_(begin, end) {
        if (!variableIndices_.empty()) {
            KOVARN_ASSERT(variableIndices_[0] < gm->numberOfVariables());
            for (std::size_t i = 1; i < variableIndices_.size(); ++i) {
                KOVARN_ASSERT(variableIndices_[i - 1] <= variableIndices_[i]);
                KOVARN_ASSERT(variableIndices_[i] < gm->numberOfVariables());
            }
        }
    }

    Factor(const Factor&) = default;
    Factor(Factor&&) noexcept = default;
    Factor& operator=(const Factor& other) {
        if (this != &other) {
            model_ = other.model_;
            functionIndex_ = other.functionIndex_;
            functionType_ = other.functionType_;
            variableIndices_ = other.variableIndices_;
        }
        return *this;
    }
    Factor& operator=(Factor&&) noexcept = default;
    ~Factor() = default;

    // The factor's order.
    std::size_t numberOfVariables() const noexcept { return variableIndices_.size(); }

    // Throws std::runtime_error if j is not below the order.
    std::size_t variableIndex(std::size_t j) const {
        KOVARN_ASSERT(j < variableIndices_.size());
        return variableIndices_[j];
    }

    // Labels of the j-th variable; j must be below numberOfVariables() (unchecked).
    std::size_t numberOfLabels(std::size_t j) const {
        return model_->numberOfLabels(variableIndices_[j]);
    }

    // Number of label combinations of the factor's variables (1 for a constant). Throws
    // std::runtime_error if the count does not fit in std::size_t.
    std::size_t size() const {
        std::size_t result = 1;
        for (std::size_t j = 0; j < variableIndices_.size(); ++j) {
            const std::size_t labels = numberOfLabels(j);
            KOVARN_ASSERT(labels == 0 ||
                          result <= std::numeric_limits<std::size_t>::max() / labels);
            result *= labels;
        }
        return result;
    }

    VariablesIteratorType variableIndicesBegin() const noexcept { return variableIndices_.begin(); }
    VariablesIteratorType variableIndicesEnd() const noexcept { return variableIndices_.end(); }

    std::size_t functionIndex() const noexcept { return functionIndex_; }
    std::uint8_t functionType() const noexcept { return functionType_; }
    const GRAPHICAL_MODEL& graphicalModel() const noexcept { return *model_; }

    // Value of the factor's function at the labels the iterator walks (one per variable;
    // a constant reads one label, 0). Throws std::runtime_error if the function's order is
    // not the factor's: such a factor failed its consistency check but stays in the model,
    // and would read more (or fewer) labels than the caller provides.
    template<class ITERATOR>
    auto operator()(ITERATOR begin) const {
        KOVARN_ASSERT(functionDimension() == numberOfVariables());
        return detail_graphical_model::FunctionWrapper<numberOfFunctionTypes()>::getValue(
            model_, begin, functionIndex_, functionType_);
    }

    // False for factors that do not have exactly two variables, without a look at the
    // function; otherwise the function's own test.
    bool isTruncatedAbsoluteDifference() const {
        if (variableIndices_.size() != 2) {
            return false;
        }
        return detail_graphical_model::FunctionWrapper<
            numberOfFunctionTypes()>::isTruncatedAbsoluteDifference(model_, functionIndex_,
                                                                    functionType_);
    }

    bool isTruncatedSquaredDifference() const {
        if (variableIndices_.size() != 2) {
            return false;
        }
        return detail_graphical_model::FunctionWrapper<
            numberOfFunctionTypes()>::isTruncatedSquaredDifference(model_, functionIndex_,
                                                                   functionType_);
    }

    // The consistency check of the factor against its function; see FactorInvariant.
    void testInvariant() const {
        detail_graphical_model::functionwrapper::executor::FactorInvariant<
            0, numberOfFunctionTypes()>::op(*model_, *this);
    }

private:
    // The model re-points its factors after a copy or move.
    friend GRAPHICAL_MODEL;

    static constexpr std::size_t numberOfFunctionTypes() {
        return meta::LengthOfTypeList<typename GRAPHICAL_MODEL::FunctionTypeList>::value;
    }

    std::size_t functionDimension() const {
        return detail_graphical_model::FunctionWrapper<numberOfFunctionTypes()>::dimension(
            model_, functionIndex_, functionType_);
    }

    const GRAPHICAL_MODEL* model_; // borrowed: the model that stores this factor
    std::size_t functionIndex_;
    std::uint8_t functionType_;
    std::vector<std::size_t> variableIndices_;
};

} // namespace kovarn
