// GraphicalModel: a factor graph over discrete variables whose energy for a labelling is the
// combination (OPERATOR, here Adder) of its factors' values.
// The model owns its label space, its functions (one vector per function type) and its
// factors; factors point back to the model, and copying or moving a model re-points them.
// Invariants: one adjacency set per variable; factor f is in the set of v exactly when v is a
// variable of f; functions and factors are only ever appended, numbered from 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/functions/function_identification.hpp"
#include "kovarn/graphicalmodel/graphicalmodel_factor.hpp"
#include "kovarn/graphicalmodel/graphicalmodel_function_wrapper.hpp"
#include "kovarn/graphicalmodel/graphviews/factorgraph.hpp"
#include "kovarn/graphicalmodel/space/discretespace.hpp"
#include "kovarn/utilities/adder.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/metaprogramming.hpp"
#include "kovarn/utilities/randomaccessset.hpp"

namespace kovarn {
namespace detail_graphical_model {

// True for types with a size() member: containers, whose length evaluate can check.
template<class T, class = void>
struct HasSize : std::false_type {};
template<class T>
struct HasSize<T, std::void_t<decltype(std::declval<const T&>().size())>> : std::true_type {};

} // namespace detail_graphical_model

// Hooks through which an editable model would keep extra adjacency up to date. Models of this
// library are not editable, so every hook does nothing.
template<class T, class OPERATOR, class FUNCTION_TYPE_LIST, class SPACE, bool EDITABLE>
class GraphicalModelEdit {
public:
    static_assert(!EDITABLE, "GraphicalModelEdit: editable graphical models are not supported");

protected:
    template<class GM>
    void assignGm(GM*) noexcept {}

    template<std::size_t FUNCTION_TYPE_INDEX>
    void addFunctionToAdjacency() noexcept {}

    void addFactorToAdjacency(std::size_t, std::size_t, std::uint8_t) noexcept {}
};

template<class T, class OPERATOR, class FUNCTION_TYPE_LIST, class SPACE, bool EDITABLE = false>
class GraphicalModel
    : public GraphicalModelEdit<T, OPERATOR, FUNCTION_TYPE_LIST, SPACE, EDITABLE>,
      public FactorGraph<GraphicalModel<T, OPERATOR, FUNCTION_TYPE_LIST, SPACE, EDITABLE>> {
public:
    typedef GraphicalModel GraphicalModelType;
    typedef T ValueType;
    typedef OPERATOR OperatorType;
    typedef FUNCTION_TYPE_LIST FunctionTypeList;
    typedef SPACE SpaceType;
    typedef typename SPACE::IndexType IndexType;
    typedef typename SPACE::LabelType LabelType;
    typedef Factor<GraphicalModel> FactorType;
    typedef FunctionIdentification<IndexType, std::uint8_t> FunctionIdentifier;
    // The first function type of the list (the only one in this library's model).
    typedef typename meta::TypeAtTypeList<FUNCTION_TYPE_LIST, 0>::type ExplicitFunctionType;

    static constexpr std::size_t NrOfFunctionTypes =
        meta::LengthOfTypeList<FUNCTION_TYPE_LIST>::value;
    static_assert(NrOfFunctionTypes > 0, "GraphicalModel: the function type list is empty");
    static_assert(NrOfFunctionTypes <= 256,
                  "GraphicalModel: function type ids are 8-bit, at most 256 types");
    static_assert(std::is_same<IndexType, std::size_t>::value,
                  "GraphicalModel: variable and factor indices are std::size_t");

private:
    typedef GraphicalModelEdit<T, OPERATOR, FUNCTION_TYPE_LIST, SPACE, EDITABLE> EditBase;
    typedef FactorGraph<GraphicalModel> FactorGraphBase;
    typedef meta::Field<FUNCTION_TYPE_LIST, detail_graphical_model::FunctionDataUnit>
        FunctionDataField;

public:
    // A model over the variables of space, without functions or factors.
    explicit GraphicalModel(const SpaceType& space)
        : space_(space), functionDataField_(), factorsOfVariable_(space.numberOfVariables()),
          factors_() {
        this->assignGm(this);
    }

    // A deep copy whose factors refer to the copy.
    GraphicalModel(const GraphicalModel& other)
        : EditBase(other), FactorGraphBase(other), space_(other.space_),
          functionDataField_(other.functionDataField_),
          factorsOfVariable_(other.factorsOfVariable_), factors_(other.factors_) {
        repointFactors();
        this->assignGm(this);
    }

    // Takes over other's contents and re-points the factors. other is left without
    // variables, functions or factors.
    GraphicalModel(GraphicalModel&& other) noexcept(
        std::is_nothrow_move_constructible<SpaceType>::value)
        : EditBase(std::move(other)), FactorGraphBase(std::move(other)),
          space_(std::move(other.space_)), functionDataField_(std::move(other.functionDataField_)),
          factorsOfVariable_(std::move(other.factorsOfVariable_)),
          factors_(std::move(other.factors_)) {
        other.clearContents();
        repointFactors();
        this->assignGm(this);
    }

    // Strong guarantee: on failure this model is unchanged.
    GraphicalModel& operator=(const GraphicalModel& other) {
        if (this != &other) {
            GraphicalModel copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    GraphicalModel& operator=(GraphicalModel&& other) noexcept(
        std::is_nothrow_move_assignable<SpaceType>::value) {
        if (this != &other) {
            space_ = std::move(other.space_);
            functionDataField_ = std::move(other.functionDataField_);
            factorsOfVariable_ = std::move(other.factorsOfVariable_);
            factors_ = std::move(other.factors_);
            other.clearContents();
            repointFactors();
            this->assignGm(this);
        }
        return *this;
    }

    ~GraphicalModel() = default;

    // Equals the space's number of variables (one adjacency set per variable); read from the
    // adjacency so that a moved-from model reports no variables.
    IndexType numberOfVariables() const noexcept {
        return static_cast<IndexType>(factorsOfVariable_.size());
    }

    // Throws std::runtime_error unless index < numberOfVariables().
    LabelType numberOfLabels(const IndexType index) const {
        KOVARN_ASSERT(index < this->numberOfVariables());
        return space_.numberOfLabels(index);
    }

    IndexType numberOfFactors() const noexcept { return static_cast<IndexType>(factors_.size()); }

    // Order of factor factorIndex. Throws std::runtime_error unless it is below
    // numberOfFactors().
    IndexType numberOfVariables(const IndexType factorIndex) const {
        KOVARN_ASSERT(factorIndex < numberOfFactors());
        return static_cast<IndexType>(factors_[factorIndex].numberOfVariables());
    }

    // Number of factors containing variableIndex. Throws std::runtime_error unless it is
    // below numberOfVariables().
    IndexType numberOfFactors(const IndexType variableIndex) const {
        KOVARN_ASSERT(variableIndex < numberOfVariables());
        return static_cast<IndexType>(factorsOfVariable_[variableIndex].size());
    }

    // The variableNumber-th variable of factor factorIndex; both indices are checked.
    IndexType variableOfFactor(const IndexType factorIndex, const IndexType variableNumber) const {
        KOVARN_ASSERT(factorIndex < numberOfFactors());
        KOVARN_ASSERT(variableNumber < numberOfVariables(factorIndex));
        return factors_[factorIndex].variableIndex(variableNumber);
    }

    // The factorNumber-th smallest index of the factors containing variableIndex; both
    // indices are checked. Constant time.
    IndexType factorOfVariable(const IndexType variableIndex, const IndexType factorNumber) const {
        KOVARN_ASSERT(variableIndex < numberOfVariables());
        KOVARN_ASSERT(factorNumber < numberOfFactors(variableIndex));
        return factorsOfVariable_[variableIndex][factorNumber];
    }

    // Throws std::runtime_error unless index < numberOfFactors().
    const FactorType& operator[](const IndexType index) const {
        KOVARN_ASSERT(index < this->numberOfFactors());
        return factors_[index];
    }

    const SpaceType& space() const noexcept { return space_; }

    // The stored functions of the type at index I of the type list.
    template<std::size_t I>
    const std::vector<typename meta::TypeAtTypeList<FUNCTION_TYPE_LIST, I>::type>& functions()
        const {
        return meta::FieldAccess::byIndex<I>(functionDataField_).functionData_.functions_;
    }

    template<std::size_t I>
    std::vector<typename meta::TypeAtTypeList<FUNCTION_TYPE_LIST, I>::type>& functions() {
        return meta::FieldAccess::byIndex<I>(functionDataField_).functionData_.functions_;
    }

    // Stores a copy of function and returns its handle. Throws std::runtime_error
    // ("Assertion failed.") before storing anything if the function has no storage.
    template<class FUNCTION_TYPE>
    FunctionIdentifier addFunction(const FUNCTION_TYPE& function) {
        return storeFunction<FUNCTION_TYPE>(function);
    }

    // Stores function by moving it into the model (its table is not copied); otherwise as
    // above. function is left without storage once stored.
    template<class FUNCTION_TYPE,
             class = std::enable_if_t<!std::is_lvalue_reference<FUNCTION_TYPE>::value &&
                                      !std::is_const<FUNCTION_TYPE>::value>>
    FunctionIdentifier addFunction(FUNCTION_TYPE&& function) {
        return storeFunction<FUNCTION_TYPE>(std::move(function));
    }

    // Makes room for factors factors in all, so that adding up to that many reallocates no
    // factor storage. Changes nothing observable.
    void reserveFactors(const IndexType factors) { factors_.reserve(factors); }

    // Makes room for factors factors containing variableIndex, so that its adjacency set
    // grows without reallocation up to that size. Throws std::runtime_error unless
    // variableIndex is below numberOfVariables().
    void reserveFactorsOfVariable(const IndexType variableIndex, const IndexType factors) {
        KOVARN_ASSERT(variableIndex < numberOfVariables());
        factorsOfVariable_[variableIndex].reserve(factors);
    }

    // Adds a factor of the identified function over the variables [begin, end), given in
    // non-decreasing order; returns its index.
    // Throws std::runtime_error if the variables are unsorted or out of range (the model is
    // unchanged); RuntimeError "Incorrect function type id." or std::runtime_error if the
    // factor disagrees with its function (the factor then stays in the model).
    template<class ITERATOR>
    IndexType addFactor(const FunctionIdentifier& functionIdentifier, ITERATOR begin,
                        ITERATOR end) {
        FactorType factor(this, functionIdentifier.functionIndex, functionIdentifier.functionType,
                          begin, end);
        const IndexType factorIndex = static_cast<IndexType>(factors_.size());
        factors_.push_back(FactorType(this));
        factors_.back() = std::move(factor);
        const FactorType& stored = factors_.back();
        for (std::size_t i = 0; i < stored.numberOfVariables(); ++i) {
            factorsOfVariable_[stored.variableIndex(i)].insert(factorIndex);
        }
        this->addFactorToAdjacency(functionIdentifier.functionIndex, factorIndex,
                                   functionIdentifier.functionType);
        factors_[factorIndex].testInvariant();
        return factorIndex;
    }

    // Energy of a labelling: labelIndices[v] is the label of variable v (a vector, pointer or
    // random-access iterator holding at least numberOfVariables() labels).
    // Throws std::runtime_error if a label is not below its variable's number of labels, or if
    // a container (anything with size()) holds fewer labels than there are variables; a pointer
    // or iterator cannot tell its length.
    template<class LABELING>
    ValueType evaluate(const LABELING& labelIndices) const {
        if constexpr (detail_graphical_model::HasSize<LABELING>::value) {
            KOVARN_ASSERT(labelIndices.size() >= numberOfVariables());
        }
        ValueType v;
        OperatorType::neutral(v);
        std::vector<LabelType> factorState(1, 0);
        for (std::size_t j = 0; j < factors_.size(); ++j) {
            const std::size_t order = factors_[j].numberOfVariables();
            factorState.assign(std::max<std::size_t>(1, order), 0);
            for (std::size_t i = 0; i < order; ++i) {
                KOVARN_ASSERT(labelIndices[factors_[j].variableIndex(i)] <
                              factors_[j].numberOfLabels(i));
                factorState[i] = static_cast<LabelType>(labelIndices[factors_[j].variableIndex(i)]);
            }
            OperatorType::op(factors_[j](factorState.begin()), v);
        }
        return v;
    }

private:
    template<std::size_t, std::size_t, bool>
    friend struct detail_graphical_model::functionwrapper::executor::FactorInvariant;

    // addFunction for a copy (const lvalue) or a move (rvalue) of function.
    template<class FUNCTION_TYPE, class ARGUMENT>
    FunctionIdentifier storeFunction(ARGUMENT&& function) {
        typedef std::integral_constant<
            std::size_t, meta::GetIndexInTypeList<FUNCTION_TYPE_LIST, FUNCTION_TYPE>::value>
            TLIndex;
        static_cast<void>(function.dimension());
        FunctionIdentifier functionIdentifier;
        const IndexType functionIndex =
            static_cast<IndexType>(this->template functions<TLIndex::value>().size());
        functionIdentifier.functionIndex = functionIndex;
        functionIdentifier.functionType = static_cast<std::uint8_t>(TLIndex::value);
        this->template functions<TLIndex::value>().push_back(std::forward<ARGUMENT>(function));
        // clang-format off
        KOVARN_ASSERT(functionIndex==this-> template functions<TLIndex::value>().size()-1);
        // clang-format on
        this->template addFunctionToAdjacency<TLIndex::value>();
        return functionIdentifier;
    }

    void repointFactors() noexcept {
        for (FactorType& factor : factors_) {
            factor.model_ = this;
        }
    }

    // Leaves a moved-from model without variables, functions or factors.
    void clearContents() noexcept {
        functionDataField_ = FunctionDataField();
        factorsOfVariable_.clear();
        factors_.clear();
    }

    SpaceType space_;
    FunctionDataField functionDataField_;
    std::vector<RandomAccessSet<IndexType>> factorsOfVariable_;
    std::vector<FactorType> factors_;
};

// The system's one model type: float values summed by Adder, dense ExplicitFunction tables,
// a DiscreteSpace, 64-bit unsigned indices and labels.
typedef GraphicalModel<
    float, Adder, meta::TypeList<ExplicitFunction<float, std::size_t, std::size_t>, meta::ListEnd>,
    DiscreteSpace<std::size_t, std::size_t>, false>
    GraphicalModelType;

} // namespace kovarn
