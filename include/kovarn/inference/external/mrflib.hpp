#pragma once
// MRFLIB: minimises a 4-connected grid model with an optimiser of the MRF library.
// Construction lays the model out as a grid (pixel p = x + sizeX_ * y holds variable grid_(x, y)),
// refuses costs the optimisers cannot sum (non-finite values, sums beyond the value type, label
// counts int cannot hold), describes the unary and pairwise factors as an mrfLib::EnergyFunction
// in one of five forms and creates the chosen optimiser on it; what each inference type means is
// one row of inferenceRules(). The adapter owns the optimiser and every energy array and record;
// the model is borrowed and must outlive the adapter. VIEW and TABLES energies call back into
// their adapter through a process-wide slot each, so at most one adapter of each of these two
// energy types may exist at a time.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kovarn/arrays/matrix.hpp"
#include "kovarn/inference/external/detail/cost_checks.hpp"
#include "kovarn/inference/external/detail/energy_tables.hpp"
#include "kovarn/inference/external/detail/grid_layout.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/minimizer.hpp"

#include "kovarn/mrf/BP-S.h"
#include "kovarn/mrf/GCoptimization.h"
#include "kovarn/mrf/ICM.h"
#include "kovarn/mrf/MaxProdBP.h"
#include "kovarn/mrf/TRW-S.h"
#include "kovarn/mrf/mrf.h"

namespace kovarn {
namespace external {

template<class GM>
class MRFLIB final : public InferenceBase<GM, Minimizer, MRFLIB<GM>> {
    typedef InferenceBase<GM, Minimizer, MRFLIB<GM>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    // The optimiser to run; the value is the row of inferenceRules().
    enum InferenceType : std::int32_t {
        ICM = 0,
        EXPANSION = 1,
        SWAP = 2,
        MAXPRODBP = 3,
        TRWS = 4,
        BPS = 5
    };
    // How the energy is handed to the optimiser (see the energy builders below).
    enum EnergyType : std::int32_t { VIEW = 0, TABLES = 1, TL1 = 2, TL2 = 3, WEIGHTEDTABLE = 4 };

    struct Parameter {
        Parameter(const InferenceType inferenceType = ICM, const EnergyType energyType = VIEW,
                  const std::size_t numberOfIterations = 1000)
            : inferenceType_(inferenceType), energyType_(energyType),
              numberOfIterations_(numberOfIterations), trwsTolerance_(0.0) {}

        InferenceType inferenceType_;
        EnergyType energyType_;
        // Upper bound on the number of single optimisation steps infer() makes.
        std::size_t numberOfIterations_;
        // Relative gap below which infer() stops TRWS early; 0 switches the early stop off.
        double trwsTolerance_;
        // EXPANSION and SWAP: when set, the label order is shuffled before every sweep by a
        // generator of the adapter seeded with this value (reproducible; rand is never used);
        // when empty, by the library's clock-seeded rand. Ignored by the other types.
        std::optional<unsigned> labelOrderSeed_;
    };

    // How infer() stops: once a step leaves the energy unchanged (within 1e-6), once the relative
    // gap between energy and bound falls below trwsTolerance_ (a tolerance of 0 or less makes
    // every step), or after every one of numberOfIterations_ steps.
    enum StoppingRule { ENERGY_STEADY, RELATIVE_GAP, ALL_STEPS };

    // What an inference type means, in one place: read by construction, the truncated-weight
    // check, infer's stopping rule and bound().
    struct InferenceRule {
        InferenceType type;
        const char* name;
        // The optimiser on (width, height, labels, energy), the seed applied where it is taken.
        mrfLib::MRF* (*make)(int, int, int, mrfLib::EnergyFunction*,
                             const std::optional<unsigned>&);
        StoppingRule stopping;
        // bound() reports the optimiser's lower bound (once computed); otherwise -infinity.
        bool reportsBound;
        // Message passing computes truncated costs by distance transforms, which need a
        // non-negative slope: TL1/TL2 energies with a negative weight are refused.
        bool refusesNegativeTruncatedWeights;
    };
    static constexpr std::size_t numberOfInferenceTypes = 6;
    // One row per InferenceType, at the index of its value.
    static const std::array<InferenceRule, numberOfInferenceTypes>& inferenceRules();
    // The row of type; null for a value outside the enumeration.
    static const InferenceRule* inferenceRule(InferenceType type);

    // Throws RuntimeError if the model is no grid holding every variable, if the variables have
    // different label counts, no label or more than int holds, if a factor value is not finite or
    // the factors' largest absolute values do not sum to a finite value, if the slot of a VIEW or
    // TABLES energy is taken, or for an unknown energy or inference type, or if MAXPRODBP, TRWS
    // or BPS is to run on a TL1 or TL2 energy with a negative weight; the energy builders add
    // their own checks. A failed construction gives back the slot it claimed and frees what it
    // built.
    MRFLIB(const GM& gm, const Parameter& para = Parameter());
    // The adapter keeps a reference to the model: a temporary would leave it dangling.
    MRFLIB(const GM&&, const Parameter& = Parameter()) = delete;
    ~MRFLIB();

    MRFLIB(const MRFLIB&) = delete;
    MRFLIB& operator=(const MRFLIB&) = delete;

    std::string name() const override { return "MRFLIB"; }
    using Base::infer;
    // Calls visitor.begin, the visitor after every step and visitor.end; a visitor whose call
    // operator returns false stops the run after that step (one returning void never does).
    // Throws std::runtime_error with the assertion text of valueCheck(), followed by the two
    // energies and the tolerance, if the optimiser's energy disagrees with the model's.
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor);
    // n > 1 answers UNKNOWN and leaves the labelling untouched.
    InferenceTermination arg(std::vector<LabelType>& labels,
                             const std::size_t n = 1) const override;
    // The optimiser's total energy of its current labelling.
    ValueType value() const override;
    // For a type whose rule reports a bound (TRWS): the optimiser's lower bound once it has
    // computed one; otherwise -infinity.
    ValueType bound() const override;

    // True when every variable has as many labels as variable 0.
    bool hasSameLabelNumber() const;
    // The optimiser's energy equals the model's value of the labelling within 1e-6, or within
    // the rounding error of a float sum of the labelling's factor values.
    bool valueCheck() const;

    // Cost callbacks handed to the MRF library. The VIEW pair evaluates the factors of the
    // adapter in mySelfView_, the TABLES pair reads the copied values of the one in mySelfTables_.
    // A smoothness cost is that of pixel 1 at label 1 and pixel 2 at label 2, whichever of the
    // two pixels comes first.
    static double firstOrderFactorViewAccess(int pix, int label);
    static double secondOrderFactorViewAccess(int pix1, int pix2, int label1, int label2);
    static double firstOrderFactorTablesAccess(int pix, int label);
    static double secondOrderFactorTablesAccess(int pix1, int pix2, int label1, int label2);

private:
    typedef detail_gridmodel::PairwiseKind PairwiseKind;

    // The energy's comparison with the model that valueCheck() decides on.
    struct ValueComparison {
        double energy;
        double modelValue;
        double tolerance;
        bool passed;
    };

    template<class OPTIMISER>
    static mrfLib::MRF* makeOptimiser(int width, int height, int labels,
                                      mrfLib::EnergyFunction* energy,
                                      const std::optional<unsigned>& seed);

    void construct();
    void checkSizes() const;
    void release() noexcept;
    // Takes a process-wide slot for this adapter; throws RuntimeError with `message` if taken.
    void claimSlot(MRFLIB*& slot, const char* message);
    void checkTruncatedWeights() const;
    // One optimisation step.
    void step(float& time);
    ValueComparison compareValue() const;
    detail_gridmodel::GridLayout layout() const {
        return {variableOfPixel_.data(), sizeX_, sizeY_};
    }

    void generateEnergyView();
    void generateEnergyTables();
    // VIEW and TABLES: builds V_ and unit edge weights if one symmetric table serves every edge.
    bool shareOnePairwiseTable();
    void generateEnergyTL1();
    void generateEnergyTL2();
    void generateEnergyWeightedTable();
    ValueType printTruncation(int exponent) const;
    void checkTruncatedReproduction(int exponent, ValueType t) const;
    void finishTruncatedEnergy(int exponent, ValueType t);
    void setCallbacks(mrfLib::DataCostFunction data, mrfLib::SmoothnessCostFunction smoothness);

    void generateFirstOrderFactorLookupTable_();
    void generateSecondOrderFactorLookupTables_();
    void copyFactorValues();
    void setD();
    void setWeights();
    bool equalWeights() const;
    void setV();
    void setWeightedTableWeights();
    bool symmetricEnergyTable() const;
    bool sameEnergyTable() const;
    bool truncatedAbsoluteDifferenceFactors() const;
    bool truncatedSquaredDifferenceFactors() const;
    ValueType getT(IndexType factor, ValueType e) const;
    bool sameT(ValueType t, ValueType e) const;

    // hCue_ and vCue_, zeroed.
    void allocateWeights();
    // The smaller pixel s of two neighbouring pixels; true when their edge is horizontal.
    bool horizontalPair(int pix1, int pix2, std::size_t& s) const;
    std::size_t numberOfPixels() const { return sizeX_ * sizeY_; }

    // The labelling by variable, read from the optimiser's pixels.
    std::vector<LabelType> currentLabels() const;

    using Base::gm_;
    std::size_t sizeX_;
    std::size_t sizeY_;
    std::size_t numLabels_;
    tensa::Matrix<std::size_t> grid_;
    Parameter parameter_;
    mrfLib::MRF* mrf_;                       // owned
    double* D_;                              // owned
    double* V_;                              // owned
    double* hCue_;                           // owned
    double* vCue_;                           // owned
    mrfLib::DataCost* dataCost_;             // owned
    mrfLib::SmoothnessCost* smoothnessCost_; // owned
    mrfLib::EnergyFunction* energy_;         // owned
    std::vector<std::vector<IndexType>> firstOrderFactorLookupTable_;
    std::vector<std::vector<IndexType>> horizontalSecondOrderFactorLookupTable_;
    std::vector<std::vector<IndexType>> verticalSecondOrderFactorLookupTable_;
    std::vector<double> firstOrderFactorValues_;
    std::vector<double> secondOrderFactorValues_;
    // The variable of every pixel (grid_ read once), for the layout walks and the callbacks.
    std::vector<std::size_t> variableOfPixel_;
    // infer has made a step: for TRWS, a backward sweep has computed the bound.
    bool stepped_;

    static MRFLIB* mySelfView_;
    static MRFLIB* mySelfTables_;
};

template<class GM>
MRFLIB<GM>* MRFLIB<GM>::mySelfView_ = nullptr;
template<class GM>
MRFLIB<GM>* MRFLIB<GM>::mySelfTables_ = nullptr;

// ---------------------------------------------------------------------------------------------
// The optimisers.
// ---------------------------------------------------------------------------------------------

template<class GM>
template<class OPTIMISER>
mrfLib::MRF* MRFLIB<GM>::makeOptimiser(const int width, const int height, const int labels,
                                       mrfLib::EnergyFunction* const energy,
                                       const std::optional<unsigned>& seed) {
    OPTIMISER* const optimiser = new OPTIMISER(width, height, labels, energy);
    if constexpr (std::is_base_of<mrfLib::GCoptimization, OPTIMISER>::value) {
        if (seed) {
            optimiser->setLabelOrderSeed(*seed);
        }
    } else {
        static_cast<void>(seed);
    }
    return optimiser;
}

template<class GM>
const std::array<typename MRFLIB<GM>::InferenceRule, MRFLIB<GM>::numberOfInferenceTypes>&
MRFLIB<GM>::inferenceRules() {
    static const std::array<InferenceRule, numberOfInferenceTypes> rules = {{
        {ICM, "ICM", &makeOptimiser<mrfLib::ICM>, ENERGY_STEADY, false, false},
        {EXPANSION, "EXPANSION", &makeOptimiser<mrfLib::Expansion>, ENERGY_STEADY, false, false},
        {SWAP, "SWAP", &makeOptimiser<mrfLib::Swap>, ENERGY_STEADY, false, false},
        {MAXPRODBP, "MAXPRODBP", &makeOptimiser<mrfLib::MaxProdBP>, ALL_STEPS, false, true},
        {TRWS, "TRWS", &makeOptimiser<mrfLib::TRWS>, RELATIVE_GAP, true, true},
        {BPS, "BPS", &makeOptimiser<mrfLib::BPS>, ALL_STEPS, false, true},
    }};
    return rules;
}

template<class GM>
const typename MRFLIB<GM>::InferenceRule* MRFLIB<GM>::inferenceRule(const InferenceType type) {
    const std::int32_t index = static_cast<std::int32_t>(type);
    if (index < 0 || static_cast<std::size_t>(index) >= numberOfInferenceTypes) {
        return nullptr;
    }
    return &inferenceRules()[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------------------------

template<class GM>
MRFLIB<GM>::MRFLIB(const GM& gm, const Parameter& para)
    : Base(gm), sizeX_(0), sizeY_(0), numLabels_(0), grid_(), parameter_(para), mrf_(nullptr),
      D_(nullptr), V_(nullptr), hCue_(nullptr), vCue_(nullptr), dataCost_(nullptr),
      smoothnessCost_(nullptr), energy_(nullptr), stepped_(false) {
    // The destructor does not run for a throwing constructor: undo the work here.
    try {
        construct();
    } catch (...) {
        release();
        throw;
    }
}

template<class GM>
MRFLIB<GM>::~MRFLIB() {
    release();
}

template<class GM>
void MRFLIB<GM>::construct() {
    // The grid recognition passes over variables without pairwise factors, so a grid may leave
    // some out; every pixel index below the number of variables is read back, so all must be in.
    const bool grid = gm_.isGrid(grid_);
    variableOfPixel_.resize(grid ? grid_.size() : 0);
    for (std::size_t p = 0; p < variableOfPixel_.size(); ++p) {
        variableOfPixel_[p] = grid_(p);
    }
    if (!grid ||
        !detail_gridmodel::coversVariables(variableOfPixel_.data(), variableOfPixel_.size(),
                                           gm_.numberOfVariables())) {
        throw RuntimeError("MRFLIB only supports graphical models which have a grid structure.");
    }
    sizeX_ = grid_.shape(0);
    sizeY_ = grid_.shape(1);
    numLabels_ = gm_.numberOfLabels(0);
    if (!hasSameLabelNumber()) {
        throw RuntimeError(
            "MRFLIB only supports graphical models where each variable has the same number of states.");
    }
    checkSizes();
    detail_gridmodel::checkFiniteCosts(gm_, "MRFLIB");

    switch (parameter_.energyType_) {
    case VIEW:
        claimSlot(
            mySelfView_,
            "Singleton policy: MRFLIB only supports one instance with energy type \"VIEW\" at a time.");
        generateEnergyView();
        break;
    case TABLES:
        claimSlot(
            mySelfTables_,
            "Singleton policy: MRFLIB only supports one instance with energy type \"TABLES\" at a time.");
        generateEnergyTables();
        break;
    case TL1:
        generateEnergyTL1();
        break;
    case TL2:
        generateEnergyTL2();
        break;
    case WEIGHTEDTABLE:
        generateEnergyWeightedTable();
        break;
    default:
        throw RuntimeError("Unknown energy type.");
    }

    const InferenceRule* const rule = inferenceRule(parameter_.inferenceType_);
    if (rule == nullptr) {
        throw RuntimeError("Unknown inference type.");
    }
    checkTruncatedWeights();
    mrf_ = rule->make(static_cast<int>(sizeX_), static_cast<int>(sizeY_),
                      static_cast<int>(numLabels_), energy_, parameter_.labelOrderSeed_);
    mrf_->initialize();
    mrf_->clearAnswer();
}

// The optimisers keep pixel and label counts in int and need a label at every pixel; outside
// that range they end the process, so such models are refused here, before anything is built.
template<class GM>
void MRFLIB<GM>::checkSizes() const {
    detail_gridmodel::checkLabelCounts(gm_, "MRFLIB");
    const std::size_t intMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (sizeX_ > intMax || sizeY_ > intMax || numberOfPixels() > intMax) {
        throw RuntimeError("MRFLIB only supports grids of at most 2147483647 pixels.");
    }
}

template<class GM>
void MRFLIB<GM>::claimSlot(MRFLIB*& slot, const char* const message) {
    if (slot != nullptr) {
        throw RuntimeError(message);
    }
    slot = this;
}

// A negative weight passes the truncation tests for two labels, or for an untruncated linear
// table, so it is refused here for the types whose rule says so. ICM and the graph cuts read the
// tabulated costs and take any weight.
template<class GM>
void MRFLIB<GM>::checkTruncatedWeights() const {
    if ((parameter_.energyType_ != TL1 && parameter_.energyType_ != TL2) ||
        !inferenceRule(parameter_.inferenceType_)->refusesNegativeTruncatedWeights) {
        return;
    }
    bool negative = smoothnessCost_->m_lambda < 0.0;
    if (smoothnessCost_->m_hasEdgeWeights) {
        for (std::size_t p = 0; p < numberOfPixels(); ++p) {
            negative = negative || hCue_[p] < 0.0 || vCue_[p] < 0.0;
        }
    }
    if (negative) {
        throw RuntimeError(
            "MRFLIB only supports truncated energies with non-negative weights for message passing.");
    }
}

template<class GM>
void MRFLIB<GM>::release() noexcept {
    // Only the holder gives a slot back: a construction refused by the singleton check must not
    // free the slot of the adapter that holds it.
    if (mySelfView_ == this) {
        mySelfView_ = nullptr;
    }
    if (mySelfTables_ == this) {
        mySelfTables_ = nullptr;
    }
    delete mrf_;
    mrf_ = nullptr;
    delete[] D_;
    D_ = nullptr;
    delete[] V_;
    V_ = nullptr;
    delete[] hCue_;
    hCue_ = nullptr;
    delete[] vCue_;
    vCue_ = nullptr;
    delete dataCost_;
    dataCost_ = nullptr;
    delete smoothnessCost_;
    smoothnessCost_ = nullptr;
    delete energy_;
    energy_ = nullptr;
}

template<class GM>
bool MRFLIB<GM>::hasSameLabelNumber() const {
    for (IndexType i = 1; i < gm_.numberOfVariables(); ++i) {
        if (gm_.numberOfLabels(i) != numLabels_) {
            return false;
        }
    }
    return true;
}

// The entries of the last column of hCue_ and the last row of vCue_ belong to no edge, but
// optimisers read every entry: they are allocated zeroed.
template<class GM>
void MRFLIB<GM>::allocateWeights() {
    hCue_ = new double[numberOfPixels()]();
    vCue_ = new double[numberOfPixels()]();
}

// The callbacks' view of an edge: pixels s and s + 1 form a horizontal edge on a grid more
// than one pixel wide; any other pair is vertical, s and s + sizeX_.
template<class GM>
inline bool MRFLIB<GM>::horizontalPair(const int pix1, const int pix2, std::size_t& s) const {
    KOVARN_ASSERT(pix1 != pix2);
    s = static_cast<std::size_t>(pix1 < pix2 ? pix1 : pix2);
    const std::size_t t = static_cast<std::size_t>(pix1 < pix2 ? pix2 : pix1);
    return t == s + 1 && sizeX_ > 1;
}

// ---------------------------------------------------------------------------------------------
// VIEW: factor indices per pixel, evaluated on every cost request.
// ---------------------------------------------------------------------------------------------

template<class GM>
void MRFLIB<GM>::generateEnergyView() {
    generateFirstOrderFactorLookupTable_();
    generateSecondOrderFactorLookupTables_();
    if (shareOnePairwiseTable()) {
        dataCost_ = new mrfLib::DataCost(&MRFLIB::firstOrderFactorViewAccess);
        smoothnessCost_ = new mrfLib::SmoothnessCost(V_, hCue_, vCue_);
        energy_ = new mrfLib::EnergyFunction(dataCost_, smoothnessCost_);
        return;
    }
    setCallbacks(&MRFLIB::firstOrderFactorViewAccess, &MRFLIB::secondOrderFactorViewAccess);
}

// When every pairwise factor has one symmetric function, the optimisers get that one table with
// unit edge weights instead of the smoothness callback: their table path computes the same
// numbers (a weight of 1 scales exactly) without a call per label pair and edge. The callbacks
// and their tables stay as they are for any caller.
template<class GM>
bool MRFLIB<GM>::shareOnePairwiseTable() {
    if (!detail_gridmodel::sharedPairwiseFunction(gm_)) {
        return false;
    }
    V_ = new double[numLabels_ * numLabels_]();
    detail_gridmodel::setSharedTable(gm_, layout(), numLabels_, V_);
    if (!detail_gridmodel::symmetricTable(V_, numLabels_)) {
        delete[] V_;
        V_ = nullptr;
        return false;
    }
    allocateWeights();
    detail_gridmodel::setUnitWeights(layout(), hCue_, vCue_);
    return true;
}

template<class GM>
void MRFLIB<GM>::setCallbacks(const mrfLib::DataCostFunction data,
                              const mrfLib::SmoothnessCostFunction smoothness) {
    dataCost_ = new mrfLib::DataCost(data);
    smoothnessCost_ = new mrfLib::SmoothnessCost(smoothness);
    energy_ = new mrfLib::EnergyFunction(dataCost_, smoothnessCost_);
}

template<class GM>
void MRFLIB<GM>::generateFirstOrderFactorLookupTable_() {
    firstOrderFactorLookupTable_.resize(gm_.numberOfVariables());
    detail_gridmodel::forEachUnaryFactor(gm_, layout(),
                                         [&](const std::size_t p, const std::size_t f) {
                                             firstOrderFactorLookupTable_[p].push_back(f);
                                         });
}

template<class GM>
void MRFLIB<GM>::generateSecondOrderFactorLookupTables_() {
    const std::size_t n = gm_.numberOfVariables();
    horizontalSecondOrderFactorLookupTable_.resize(n);
    verticalSecondOrderFactorLookupTable_.resize(n);
    detail_gridmodel::forEachNeighbourFactor(
        gm_, layout(),
        [&](const PairwiseKind kind, const std::size_t p, std::size_t, const std::size_t f) {
            (kind == detail_gridmodel::HORIZONTAL ? horizontalSecondOrderFactorLookupTable_
                                                  : verticalSecondOrderFactorLookupTable_)[p]
                .push_back(f);
            return true;
        });
}

template<class GM>
double MRFLIB<GM>::firstOrderFactorViewAccess(const int pix, const int label) {
    const MRFLIB& self = *mySelfView_;
    double result = 0.0;
    for (const IndexType f : self.firstOrderFactorLookupTable_[static_cast<std::size_t>(pix)]) {
        result += detail_gridmodel::unaryValue(self.gm_, f, static_cast<std::size_t>(label));
    }
    return result;
}

template<class GM>
double MRFLIB<GM>::secondOrderFactorViewAccess(const int pix1, const int pix2, const int label1,
                                               const int label2) {
    const MRFLIB& self = *mySelfView_;
    std::size_t s = 0;
    const std::vector<IndexType>& factors = self.horizontalPair(pix1, pix2, s)
        ? self.horizontalSecondOrderFactorLookupTable_[s]
        : self.verticalSecondOrderFactorLookupTable_[s];
    // A factor's first variable is the one with the smaller index: it takes the label of its
    // own pixel.
    const bool pix1First = self.variableOfPixel_[static_cast<std::size_t>(pix1)] <
        self.variableOfPixel_[static_cast<std::size_t>(pix2)];
    const std::size_t first = static_cast<std::size_t>(pix1First ? label1 : label2);
    const std::size_t second = static_cast<std::size_t>(pix1First ? label2 : label1);
    double result = 0.0;
    for (const IndexType f : factors) {
        result += detail_gridmodel::pairValue(self.gm_, f, first, second);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// TABLES: every value copied once; a cost request is one array read.
// ---------------------------------------------------------------------------------------------

template<class GM>
void MRFLIB<GM>::generateEnergyTables() {
    if (shareOnePairwiseTable()) {
        // The copied data costs are the array the optimisers would read through the callback;
        // the smoothness callback reads the shared table, so no per-edge blocks are copied.
        firstOrderFactorValues_.assign(gm_.numberOfVariables() * numLabels_, 0.0);
        detail_gridmodel::addUnaryValues(gm_, layout(), numLabels_, firstOrderFactorValues_.data());
        dataCost_ = new mrfLib::DataCost(firstOrderFactorValues_.data());
        smoothnessCost_ = new mrfLib::SmoothnessCost(V_, hCue_, vCue_);
        energy_ = new mrfLib::EnergyFunction(dataCost_, smoothnessCost_);
        return;
    }
    copyFactorValues();
    setCallbacks(&MRFLIB::firstOrderFactorTablesAccess, &MRFLIB::secondOrderFactorTablesAccess);
}

template<class GM>
void MRFLIB<GM>::copyFactorValues() {
    const std::size_t n = gm_.numberOfVariables();
    const std::size_t L = numLabels_;
    firstOrderFactorValues_.assign(n * L, 0.0);
    detail_gridmodel::addUnaryValues(gm_, layout(), L, firstOrderFactorValues_.data());
    secondOrderFactorValues_.assign(n * L * L * 2, 0.0);
    detail_gridmodel::addPairwiseBlocks(gm_, layout(), L, secondOrderFactorValues_.data());
}

template<class GM>
double MRFLIB<GM>::firstOrderFactorTablesAccess(const int pix, const int label) {
    const MRFLIB& self = *mySelfTables_;
    return self.firstOrderFactorValues_[static_cast<std::size_t>(pix) * self.numLabels_ +
                                        static_cast<std::size_t>(label)];
}

template<class GM>
double MRFLIB<GM>::secondOrderFactorTablesAccess(const int pix1, const int pix2, const int label1,
                                                 const int label2) {
    const MRFLIB& self = *mySelfTables_;
    const std::size_t L = self.numLabels_;
    std::size_t s = 0;
    const bool horizontal = self.horizontalPair(pix1, pix2, s);
    if (self.secondOrderFactorValues_.empty()) {
        // One symmetric table shared by every edge.
        return self.V_[static_cast<std::size_t>(label1) * L + static_cast<std::size_t>(label2)];
    }
    const std::size_t block = horizontal ? 2 * s + 1 : 2 * s;
    // The blocks are indexed by the label of the smaller pixel first.
    const std::size_t k = pix1 < pix2
        ? static_cast<std::size_t>(label1) * L + static_cast<std::size_t>(label2)
        : static_cast<std::size_t>(label2) * L + static_cast<std::size_t>(label1);
    return self.secondOrderFactorValues_[block * L * L + k];
}

// ---------------------------------------------------------------------------------------------
// TL1 and TL2: data array plus truncated distance, one global weight or one weight per edge.
// ---------------------------------------------------------------------------------------------

template<class GM>
void MRFLIB<GM>::generateEnergyTL1() {
    KOVARN_ASSERT(truncatedAbsoluteDifferenceFactors());
    const ValueType t = printTruncation(1);
    KOVARN_ASSERT(sameT(t, 1));
    checkTruncatedReproduction(1, t);
    finishTruncatedEnergy(1, t);
}

template<class GM>
void MRFLIB<GM>::generateEnergyTL2() {
    KOVARN_ASSERT(truncatedSquaredDifferenceFactors());
    const ValueType t = printTruncation(2);
    KOVARN_ASSERT(sameT(t, 2));
    checkTruncatedReproduction(2, t);
    finishTruncatedEnergy(2, t);
}

// The truncation of the last pairwise factor (0 without any), printed as the "T: " line.
template<class GM>
typename MRFLIB<GM>::ValueType MRFLIB<GM>::printTruncation(const int) const {
    const ValueType t = detail_gridmodel::lastTruncation(gm_, numLabels_);
    std::cout << "T: " << t << std::endl;
    return t;
}

// The property tests accept tables that the truncated form does not reproduce (a constant table
// on two labels, for one): handing such a table over would silently change the energy.
template<class GM>
void MRFLIB<GM>::checkTruncatedReproduction(const int exponent, const ValueType t) const {
    const detail_gridmodel::TruncatedMismatch m =
        detail_gridmodel::findTruncatedMismatch(gm_, exponent, static_cast<double>(t));
    if (m.found) {
        std::ostringstream s;
        s << "MRFLIB: the pairwise table of factor " << m.factor << " is not of the form w * min("
          << (exponent == 1 ? "|a - b|" : "(a - b)^2") << ", " << t << ") with w = f(0, 1): at ("
          << m.a << ", " << m.b << ") it holds " << m.value << ", the form gives "
          << m.form + 0.0 // no "-0" for a zero distance times a negative weight
          << ". Use the energy type TABLES for such tables.";
        throw RuntimeError(s.str());
    }
}

template<class GM>
void MRFLIB<GM>::finishTruncatedEnergy(const int exponent, const ValueType t) {
    setD();
    dataCost_ = new mrfLib::DataCost(D_);
    setWeights();
    if (equalWeights()) {
        const double lambda = sizeX_ > 1 ? hCue_[0] : vCue_[0];
        std::cout << "lambda: " << lambda << std::endl;
        smoothnessCost_ = new mrfLib::SmoothnessCost(exponent, static_cast<double>(t), lambda);
    } else {
        smoothnessCost_ =
            new mrfLib::SmoothnessCost(exponent, static_cast<double>(t), 1.0, hCue_, vCue_);
    }
    energy_ = new mrfLib::EnergyFunction(dataCost_, smoothnessCost_);
}

template<class GM>
bool MRFLIB<GM>::truncatedAbsoluteDifferenceFactors() const {
    return detail_gridmodel::truncatedDifferenceFactors(gm_, 1);
}

template<class GM>
bool MRFLIB<GM>::truncatedSquaredDifferenceFactors() const {
    return detail_gridmodel::truncatedDifferenceFactors(gm_, 2);
}

// The truncation in units of the label distance: f(0, L - 1) / f(0, 1) for min(w * d, T) is T / w.
template<class GM>
typename MRFLIB<GM>::ValueType MRFLIB<GM>::getT(const IndexType factor, const ValueType) const {
    KOVARN_ASSERT(gm_.numberOfVariables(factor) == 2);
    return detail_gridmodel::truncationOf(gm_, factor, numLabels_);
}

template<class GM>
bool MRFLIB<GM>::sameT(const ValueType t, const ValueType) const {
    return detail_gridmodel::sameTruncation(gm_, t, numLabels_);
}

template<class GM>
void MRFLIB<GM>::setD() {
    D_ = new double[gm_.numberOfVariables() * numLabels_]();
    detail_gridmodel::addUnaryValues(gm_, layout(), numLabels_, D_);
}

template<class GM>
void MRFLIB<GM>::setWeights() {
    allocateWeights();
    detail_gridmodel::setEdgeWeights(gm_, layout(), hCue_, vCue_);
}

template<class GM>
bool MRFLIB<GM>::equalWeights() const {
    return detail_gridmodel::equalWeights(layout(), hCue_, vCue_);
}

// ---------------------------------------------------------------------------------------------
// WEIGHTEDTABLE: data array plus one shared label-pair table scaled per edge.
// ---------------------------------------------------------------------------------------------

template<class GM>
void MRFLIB<GM>::generateEnergyWeightedTable() {
    setD();
    setV();
    setWeightedTableWeights();
    if (!symmetricEnergyTable()) {
        throw RuntimeError("Energy table has to be symmetric.");
    }
    if (!sameEnergyTable()) {
        throw RuntimeError("All energy tables have to be equal with respect to a scaling factor.");
    }
    dataCost_ = new mrfLib::DataCost(D_);
    smoothnessCost_ = new mrfLib::SmoothnessCost(V_, hCue_, vCue_);
    energy_ = new mrfLib::EnergyFunction(dataCost_, smoothnessCost_);
}

template<class GM>
void MRFLIB<GM>::setV() {
    V_ = new double[numLabels_ * numLabels_]();
    detail_gridmodel::setSharedTable(gm_, layout(), numLabels_, V_);
}

template<class GM>
void MRFLIB<GM>::setWeightedTableWeights() {
    allocateWeights();
    detail_gridmodel::setTableWeights(gm_, layout(), numLabels_, V_, hCue_, vCue_);
}

template<class GM>
bool MRFLIB<GM>::symmetricEnergyTable() const {
    return detail_gridmodel::symmetricTable(V_, numLabels_);
}

template<class GM>
bool MRFLIB<GM>::sameEnergyTable() const {
    return detail_gridmodel::scaledTables(gm_, layout(), numLabels_, V_, hCue_, vCue_);
}

// ---------------------------------------------------------------------------------------------
// Running inference and reading results.
// ---------------------------------------------------------------------------------------------

template<class GM>
template<class VISITOR>
InferenceTermination MRFLIB<GM>::infer(VISITOR& visitor) {
    const std::size_t n = parameter_.numberOfIterations_;
    const StoppingRule stopping = inferenceRule(parameter_.inferenceType_)->stopping;
    const double tolerance = parameter_.trwsTolerance_;
    float time = 0.0f; // the step's processor time; not reported
    // The energy before a step is held in the value type, as the results are; the energy after
    // one step is the one before the next.
    ValueType before = 0;
    if (stopping == ENERGY_STEADY) {
        before = static_cast<ValueType>(mrf_->totalEnergy());
    }
    visitor.begin(*this);
    for (std::size_t i = 0; i < n; ++i) {
        step(time);
        // A visitor returning false asks to stop after this step.
        if (!visitStep(visitor, *this)) {
            break;
        }
        if (stopping == ENERGY_STEADY) {
            const double after = mrf_->totalEnergy();
            if (std::fabs(static_cast<double>(before) - after) < 1e-6) {
                break;
            }
            before = static_cast<ValueType>(after);
        } else if (stopping == RELATIVE_GAP && tolerance > 0.0) {
            const double energy = mrf_->totalEnergy();
            const double gap = std::fabs(energy - mrf_->lowerBound());
            const double magnitude = std::fabs(energy);
            if (tolerance > gap / (magnitude > 1.0 ? magnitude : 1.0)) {
                break;
            }
        }
    }
    visitor.end(*this);
    try {
        KOVARN_ASSERT(valueCheck());
    } catch (const std::runtime_error& e) {
        const ValueComparison c = compareValue();
        std::ostringstream s;
        s.precision(9);
        s << e.what() << "optimiser energy " << c.energy << ", model value " << c.modelValue
          << ", tolerance " << c.tolerance << std::endl;
        throw std::runtime_error(s.str());
    }
    return NORMAL;
}

template<class GM>
InferenceTermination MRFLIB<GM>::arg(std::vector<LabelType>& labels, const std::size_t n) const {
    if (n > 1) {
        return UNKNOWN;
    }
    labels = currentLabels();
    return NORMAL;
}

template<class GM>
std::vector<typename MRFLIB<GM>::LabelType> MRFLIB<GM>::currentLabels() const {
    const std::size_t numberOfVariables = gm_.numberOfVariables();
    std::vector<LabelType> labels(numberOfVariables, 0);
    for (std::size_t p = 0; p < numberOfVariables; ++p) {
        labels[variableOfPixel_[p]] = static_cast<LabelType>(mrf_->getLabel(static_cast<int>(p)));
    }
    return labels;
}

template<class GM>
typename MRFLIB<GM>::ValueType MRFLIB<GM>::value() const {
    return static_cast<ValueType>(mrf_->totalEnergy());
}

template<class GM>
void MRFLIB<GM>::step(float& time) {
    mrf_->optimize(1, time);
    stepped_ = true;
}

// TRW-S reports 0 before its first backward sweep, and always in the scalar form it runs for a
// truncated linear cost on two labels, which computes no bound. Neither 0 is a bound: then the
// interface's -infinity stands.
template<class GM>
typename MRFLIB<GM>::ValueType MRFLIB<GM>::bound() const {
    const bool scalarForm = parameter_.energyType_ == TL1 && numLabels_ == 2;
    if (inferenceRule(parameter_.inferenceType_)->reportsBound && stepped_ && !scalarForm) {
        return static_cast<ValueType>(mrf_->lowerBound());
    }
    return Inference<GM, Minimizer>::bound();
}

template<class GM>
bool MRFLIB<GM>::valueCheck() const {
    return compareValue().passed;
}

template<class GM>
typename MRFLIB<GM>::ValueComparison MRFLIB<GM>::compareValue() const {
    std::vector<LabelType> state;
    arg(state);
    const ValueType energy = value();
    const ValueType modelValue = gm_.evaluate(state);
    const double difference = static_cast<double>(std::fabs(energy - modelValue));
    if (difference < 1e-6) {
        return {static_cast<double>(energy), static_cast<double>(modelValue), 1e-6, true};
    }
    // The model sums its factor values in float, the optimiser in double, so on models with
    // many factors or large costs the two totals differ by rounding alone. Such a difference
    // is accepted when it lies within the error bound of a float sum of these factor values;
    // a labelling whose energy really disagrees with the model still fails.
    double magnitude = 0.0;
    std::vector<LabelType> factorLabels;
    for (IndexType f = 0; f < gm_.numberOfFactors(); ++f) {
        const typename GM::FactorType& factor = gm_[f];
        // A constant reads one label.
        factorLabels.assign(factor.numberOfVariables() > 0 ? factor.numberOfVariables() : 1, 0);
        for (std::size_t j = 0; j < factor.numberOfVariables(); ++j) {
            factorLabels[j] = state[factor.variableIndex(j)];
        }
        magnitude += std::fabs(static_cast<double>(factor(factorLabels.begin())));
    }
    const double factors = static_cast<double>(gm_.numberOfFactors()) + 2.0;
    const double rounding =
        factors * static_cast<double>(std::numeric_limits<float>::epsilon()) * magnitude;
    return {static_cast<double>(energy), static_cast<double>(modelValue),
            rounding > 1e-6 ? rounding : 1e-6, difference <= rounding};
}

} // namespace external
} // namespace kovarn
