#pragma once
// MRFLIB: minimises a 4-connected grid model with an optimiser of the MRF library.
// Construction lays the model out as a grid (pixel p = x + sizeX_ * y holds variable grid_(x, y)),
// describes its unary and pairwise factors as an mrfLib::EnergyFunction in one of five forms and
// creates the chosen optimiser on it. The adapter owns the optimiser and every energy array and
// record; the model is borrowed and must outlive the adapter. VIEW and TABLES energies call back
// into their adapter through a process-wide slot each, so at most one adapter of each of these two
// energy types may exist at a time.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "kovarn/arrays/matrix.hpp"
#include "kovarn/inference/inference.hpp"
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
class MRFLIB : public Inference<GM, Minimizer> {
public:
    typedef GM GraphicalModelType;
    typedef Minimizer AccumulationType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;
    typedef EmptyVisitor<MRFLIB<GM>> EmptyVisitorType;

    // The optimiser to run; the values are what the adapter switches on.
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
    };

    // Throws RuntimeError if the model is no grid holding every variable, if the variables have
    // different label counts, if the slot of a VIEW or TABLES energy is taken, or for an unknown
    // energy or inference type, or if MAXPRODBP, TRWS or BPS is to run on a TL1 or TL2 energy
    // with a negative weight; the energy builders add their own checks. A failed construction
    // gives back the slot it claimed and frees what it built.
    MRFLIB(const GM& gm, const Parameter& para = Parameter());
    ~MRFLIB();

    MRFLIB(const MRFLIB&) = delete;
    MRFLIB& operator=(const MRFLIB&) = delete;

    std::string name() const override { return "MRFLIB"; }
    const GM& graphicalModel() const override { return gm_; }
    InferenceTermination infer() override;
    template<class VISITOR>
    InferenceTermination infer(VISITOR& visitor);
    // n > 1 answers UNKNOWN and leaves the labelling untouched.
    InferenceTermination arg(std::vector<LabelType>& labels,
                             const std::size_t n = 1) const override;
    // The optimiser's total energy of its current labelling.
    ValueType value() const override;
    // TRWS: the optimiser's lower bound once it has computed one; otherwise, and for every
    // other type, -infinity.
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
    enum PairwiseKind { HORIZONTAL, VERTICAL, HANDLED_ELSEWHERE };

    void construct();
    void release() noexcept;
    bool gridCoversModel() const;
    // Takes a process-wide slot for this adapter; throws RuntimeError with `message` if taken.
    void claimSlot(MRFLIB*& slot, const char* message);
    template<class OPTIMISER>
    mrfLib::MRF* newOptimiser() const;
    // Refuses a truncated energy with a negative weight for the message-passing optimisers.
    void checkTruncatedWeights() const;
    // One optimisation step.
    void step(float& time);

    void generateEnergyView();
    void generateEnergyTables();
    void generateEnergyTL1();
    void generateEnergyTL2();
    void generateEnergyWeightedTable();
    ValueType printTruncation(int exponent) const;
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
    // True when test holds for the function of every factor with two variables.
    template<class TEST>
    bool everyPairwiseFunction(TEST test) const;
    ValueType getT(IndexType factor, ValueType e) const;
    bool sameT(ValueType t, ValueType e) const;

    // Where a pairwise factor of the variable at (x, y) belongs; fails the assertion "false"
    // when it joins no grid neighbour.
    PairwiseKind classify(IndexType factor, std::size_t x, std::size_t y) const;
    // Calls visit(p, f) for every unary factor f of every pixel p, pixels in increasing order.
    template<class VISIT>
    void forEachUnaryFactor(VISIT visit) const;
    // Calls visit(kind, p, v, f) for every pairwise factor f that joins pixel p (variable v) to
    // its right (HORIZONTAL) or lower (VERTICAL) neighbour; stops and answers false once visit
    // does.
    template<class VISIT>
    bool forEachNeighbourFactor(VISIT visit) const;
    // Adds the unary values of every pixel to values[L * p + l].
    void addUnaryValues(double* values) const;
    // hCue_ and vCue_, zeroed.
    void allocateWeights();
    // The smaller pixel s of two neighbouring pixels; true when their edge is horizontal.
    bool horizontalPair(int pix1, int pix2, std::size_t& s) const;
    double pairValue(IndexType factor, LabelType a, LabelType b) const;
    double unaryValue(IndexType factor, LabelType l) const;
    std::size_t numberOfPixels() const { return sizeX_ * sizeY_; }

    const GM& gm_;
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
    // VIEW: the variable of every pixel, so that the smoothness callback can tell which pixel
    // holds a factor's first variable without a checked read of grid_.
    std::vector<IndexType> variableOfPixel_;
    // infer has made a step: for TRWS, a backward sweep has computed the bound.
    bool stepped_;

    static MRFLIB* mySelfView_;
    static MRFLIB* mySelfTables_;
};

template<class GM>
MRFLIB<GM>* MRFLIB<GM>::mySelfView_ = nullptr;
template<class GM>
MRFLIB<GM>* MRFLIB<GM>::mySelfTables_ = nullptr;

template<class GM>
MRFLIB<GM>::MRFLIB(const GM& gm, const Parameter& para)
    : gm_(gm), sizeX_(0), sizeY_(0), numLabels_(0), grid_(), parameter_(para), mrf_(nullptr),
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
    if (!gm_.isGrid(grid_) || !gridCoversModel()) {
        throw RuntimeError("MRFLIB only supports graphical models which have a grid structure.");
    }
    sizeX_ = grid_.shape(0);
    sizeY_ = grid_.shape(1);
    numLabels_ = gm_.numberOfLabels(0);
    if (!hasSameLabelNumber()) {
        throw RuntimeError(
            "MRFLIB only supports graphical models where each variable has the same number of states.");
    }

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

    checkTruncatedWeights();
    switch (parameter_.inferenceType_) {
    case ICM:
        mrf_ = newOptimiser<mrfLib::ICM>();
        break;
    case EXPANSION:
        mrf_ = newOptimiser<mrfLib::Expansion>();
        break;
    case SWAP:
        mrf_ = newOptimiser<mrfLib::Swap>();
        break;
    case MAXPRODBP:
        mrf_ = newOptimiser<mrfLib::MaxProdBP>();
        break;
    case TRWS:
        mrf_ = newOptimiser<mrfLib::TRWS>();
        break;
    case BPS:
        mrf_ = newOptimiser<mrfLib::BPS>();
        break;
    default:
        throw RuntimeError("Unknown inference type.");
    }
    mrf_->initialize();
    mrf_->clearAnswer();
}

template<class GM>
void MRFLIB<GM>::claimSlot(MRFLIB*& slot, const char* const message) {
    if (slot != nullptr) {
        throw RuntimeError(message);
    }
    slot = this;
}

// The optimiser on the grid's width and height, the label count and the energy.
template<class GM>
template<class OPTIMISER>
mrfLib::MRF* MRFLIB<GM>::newOptimiser() const {
    return new OPTIMISER(static_cast<int>(sizeX_), static_cast<int>(sizeY_),
                         static_cast<int>(numLabels_), energy_);
}

// The message passers compute truncated-cost messages by distance transforms, which need a
// non-negative slope (TRW-S and BP-S assert it). A negative weight passes the truncation tests
// for two labels, or for an untruncated linear table, so it is refused here. ICM and the graph
// cuts read the tabulated costs and take any weight.
template<class GM>
void MRFLIB<GM>::checkTruncatedWeights() const {
    const InferenceType type = parameter_.inferenceType_;
    if ((parameter_.energyType_ != TL1 && parameter_.energyType_ != TL2) ||
        (type != MAXPRODBP && type != TRWS && type != BPS)) {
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

// The grid recognition passes over variables without pairwise factors, so a grid may leave some
// out; every pixel index below the number of variables is read back, so all must be in the grid.
template<class GM>
bool MRFLIB<GM>::gridCoversModel() const {
    const std::size_t n = gm_.numberOfVariables();
    bool covers = grid_.size() == n;
    std::vector<bool> seen(n, false);
    for (std::size_t p = 0; covers && p < n; ++p) {
        const std::size_t v = grid_(p);
        covers = v < n && !seen[v];
        if (covers) {
            seen[v] = true;
        }
    }
    return covers;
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

// ---------------------------------------------------------------------------------------------
// Factor access and classification.
// ---------------------------------------------------------------------------------------------

template<class GM>
inline double MRFLIB<GM>::unaryValue(const IndexType factor, const LabelType l) const {
    const LabelType labels[1] = {l};
    return static_cast<double>(gm_[factor](labels));
}

template<class GM>
inline double MRFLIB<GM>::pairValue(const IndexType factor, const LabelType a,
                                    const LabelType b) const {
    const LabelType labels[2] = {a, b};
    return static_cast<double>(gm_[factor](labels));
}

template<class GM>
typename MRFLIB<GM>::PairwiseKind MRFLIB<GM>::classify(const IndexType factor, const std::size_t x,
                                                       const std::size_t y) const {
    if (x + 1 < sizeX_ && gm_.variableFactorConnection(grid_(x + 1, y), factor)) {
        return HORIZONTAL;
    }
    if (y + 1 < sizeY_ && gm_.variableFactorConnection(grid_(x, y + 1), factor)) {
        return VERTICAL;
    }
    if ((x > 0 && gm_.variableFactorConnection(grid_(x - 1, y), factor)) ||
        (y > 0 && gm_.variableFactorConnection(grid_(x, y - 1), factor))) {
        return HANDLED_ELSEWHERE;
    }
    KOVARN_ASSERT(false);
    return HANDLED_ELSEWHERE;
}

template<class GM>
template<class VISIT>
void MRFLIB<GM>::forEachUnaryFactor(const VISIT visit) const {
    const std::size_t n = gm_.numberOfVariables();
    for (std::size_t p = 0; p < n; ++p) {
        const IndexType v = grid_(p);
        for (IndexType k = 0; k < gm_.numberOfFactors(v); ++k) {
            const IndexType f = gm_.factorOfVariable(v, k);
            if (gm_.numberOfVariables(f) == 1) {
                visit(p, f);
            }
        }
    }
}

// x in the outer and y in the inner loop, the factors of a variable in the model's order; a
// factor joining the left or upper neighbour is visited from that neighbour.
template<class GM>
template<class VISIT>
bool MRFLIB<GM>::forEachNeighbourFactor(const VISIT visit) const {
    for (std::size_t x = 0; x < sizeX_; ++x) {
        for (std::size_t y = 0; y < sizeY_; ++y) {
            const std::size_t p = x + sizeX_ * y;
            const IndexType v = grid_(x, y);
            for (IndexType k = 0; k < gm_.numberOfFactors(v); ++k) {
                const IndexType f = gm_.factorOfVariable(v, k);
                if (gm_.numberOfVariables(f) != 2) {
                    continue;
                }
                const PairwiseKind kind = classify(f, x, y);
                if (kind != HANDLED_ELSEWHERE && !visit(kind, p, v, f)) {
                    return false;
                }
            }
        }
    }
    return true;
}

template<class GM>
void MRFLIB<GM>::addUnaryValues(double* const values) const {
    const std::size_t L = numLabels_;
    forEachUnaryFactor([this, values, L](const std::size_t p, const IndexType f) {
        for (LabelType l = 0; l < L; ++l) {
            values[L * p + l] += unaryValue(f, l);
        }
    });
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
    setCallbacks(&MRFLIB::firstOrderFactorViewAccess, &MRFLIB::secondOrderFactorViewAccess);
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
    forEachUnaryFactor([&](const std::size_t p, const IndexType f) {
        firstOrderFactorLookupTable_[p].push_back(f);
    });
}

template<class GM>
void MRFLIB<GM>::generateSecondOrderFactorLookupTables_() {
    const std::size_t n = gm_.numberOfVariables();
    horizontalSecondOrderFactorLookupTable_.resize(n);
    verticalSecondOrderFactorLookupTable_.resize(n);
    variableOfPixel_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        variableOfPixel_[p] = grid_(p);
    }
    forEachNeighbourFactor(
        [&](const PairwiseKind kind, const std::size_t p, IndexType, const IndexType f) {
            (kind == HORIZONTAL ? horizontalSecondOrderFactorLookupTable_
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
        result += self.unaryValue(f, static_cast<LabelType>(label));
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
    const LabelType first = static_cast<LabelType>(pix1First ? label1 : label2);
    const LabelType second = static_cast<LabelType>(pix1First ? label2 : label1);
    double result = 0.0;
    for (const IndexType f : factors) {
        result += self.pairValue(f, first, second);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// TABLES: every value copied once; a cost request is one array read.
// ---------------------------------------------------------------------------------------------

template<class GM>
void MRFLIB<GM>::generateEnergyTables() {
    copyFactorValues();
    setCallbacks(&MRFLIB::firstOrderFactorTablesAccess, &MRFLIB::secondOrderFactorTablesAccess);
}

template<class GM>
void MRFLIB<GM>::copyFactorValues() {
    const std::size_t n = gm_.numberOfVariables();
    const std::size_t L = numLabels_;
    firstOrderFactorValues_.assign(n * L, 0.0);
    addUnaryValues(firstOrderFactorValues_.data());
    // Block 2p holds the vertical pair (p, p + sizeX_), block 2p + 1 the horizontal pair (p, p + 1).
    // Entry L * a + b of a block is the cost of pixel p at label a and its neighbour at label b,
    // so that a cost request is one read whichever variable of the factor is at p.
    secondOrderFactorValues_.assign(n * L * L * 2, 0.0);
    forEachNeighbourFactor(
        [&](const PairwiseKind kind, const std::size_t p, const IndexType v, const IndexType f) {
            const std::size_t block = kind == HORIZONTAL ? 2 * p + 1 : 2 * p;
            double* const values = &secondOrderFactorValues_[block * L * L];
            // f(a, b) is the cost of its first variable at a; that variable is at p or at the neighbour.
            const bool pFirst = gm_[f].variableIndex(0) == v;
            for (LabelType a = 0; a < L; ++a) {
                for (LabelType b = 0; b < L; ++b) {
                    values[pFirst ? L * a + b : L * b + a] += pairValue(f, a, b);
                }
            }
            return true;
        });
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
    const std::size_t block = self.horizontalPair(pix1, pix2, s) ? 2 * s + 1 : 2 * s;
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
    finishTruncatedEnergy(1, t);
}

template<class GM>
void MRFLIB<GM>::generateEnergyTL2() {
    KOVARN_ASSERT(truncatedSquaredDifferenceFactors());
    const ValueType t = printTruncation(2);
    KOVARN_ASSERT(sameT(t, 2));
    finishTruncatedEnergy(2, t);
}

// The truncation of the last pairwise factor (0 without any), printed as the "T: " line.
template<class GM>
typename MRFLIB<GM>::ValueType MRFLIB<GM>::printTruncation(const int exponent) const {
    ValueType t = 0;
    for (IndexType f = 0; f < gm_.numberOfFactors(); ++f) {
        if (gm_.numberOfVariables(f) == 2) {
            t = getT(f, static_cast<ValueType>(exponent));
        }
    }
    std::cout << "T: " << t << std::endl;
    return t;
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
    return everyPairwiseFunction(
        [](const typename GM::FactorType& f) { return f.isTruncatedAbsoluteDifference(); });
}

template<class GM>
bool MRFLIB<GM>::truncatedSquaredDifferenceFactors() const {
    return everyPairwiseFunction(
        [](const typename GM::FactorType& f) { return f.isTruncatedSquaredDifference(); });
}

// The property belongs to the function, and neighbouring factors usually share one: a function
// that has just passed is not tested again.
template<class GM>
template<class TEST>
bool MRFLIB<GM>::everyPairwiseFunction(const TEST test) const {
    bool havePassed = false;
    std::size_t passedIndex = 0;
    std::uint8_t passedType = 0;
    for (IndexType f = 0; f < gm_.numberOfFactors(); ++f) {
        if (gm_.numberOfVariables(f) != 2) {
            continue;
        }
        const typename GM::FactorType& factor = gm_[f];
        if (havePassed && factor.functionIndex() == passedIndex &&
            factor.functionType() == passedType) {
            continue;
        }
        if (!test(factor)) {
            return false;
        }
        havePassed = true;
        passedIndex = factor.functionIndex();
        passedType = factor.functionType();
    }
    return true;
}

// The truncation in units of the label distance: f(0, L - 1) / f(0, 1) for min(w * d, T) is T / w.
template<class GM>
typename MRFLIB<GM>::ValueType MRFLIB<GM>::getT(const IndexType factor, const ValueType) const {
    KOVARN_ASSERT(gm_.numberOfVariables(factor) == 2);
    const LabelType last[2] = {0, static_cast<LabelType>(numLabels_ - 1)};
    const LabelType first[2] = {0, 1};
    const ValueType truncated = gm_[factor](last);
    const ValueType weight = gm_[factor](first);
    return truncated / weight;
}

template<class GM>
bool MRFLIB<GM>::sameT(const ValueType t, const ValueType e) const {
    for (IndexType f = 0; f < gm_.numberOfFactors(); ++f) {
        if (gm_.numberOfVariables(f) == 2) {
            const ValueType difference = std::fabs(getT(f, e) - t);
            if (!(static_cast<double>(difference) < 1e-6)) {
                return false;
            }
        }
    }
    return true;
}

template<class GM>
void MRFLIB<GM>::setD() {
    D_ = new double[gm_.numberOfVariables() * numLabels_]();
    addUnaryValues(D_);
}

// An edge's weight is f(0, 1) of its last factor.
template<class GM>
void MRFLIB<GM>::setWeights() {
    allocateWeights();
    forEachNeighbourFactor(
        [&](const PairwiseKind kind, const std::size_t p, IndexType, const IndexType f) {
            (kind == HORIZONTAL ? hCue_ : vCue_)[p] = pairValue(f, 0, 1);
            return true;
        });
}

template<class GM>
bool MRFLIB<GM>::equalWeights() const {
    const double r = sizeX_ < 2 ? vCue_[0] : hCue_[0];
    for (std::size_t x = 0; x < sizeX_; ++x) {
        for (std::size_t y = 0; y < sizeY_; ++y) {
            const std::size_t p = x + sizeX_ * y;
            if (x + 1 < sizeX_ && std::fabs(hCue_[p] - r) > 1e-6) {
                return false;
            }
            if (y + 1 < sizeY_ && std::fabs(vCue_[p] - r) > 1e-6) {
                return false;
            }
        }
    }
    return true;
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

// The table of the last pairwise factor of pixel 0 becomes the shared table; zero without one.
template<class GM>
void MRFLIB<GM>::setV() {
    const std::size_t L = numLabels_;
    V_ = new double[L * L]();
    const IndexType v = grid_(0);
    for (IndexType k = 0; k < gm_.numberOfFactors(v); ++k) {
        const IndexType f = gm_.factorOfVariable(v, k);
        if (gm_.numberOfVariables(f) == 2) {
            for (LabelType a = 0; a < L; ++a) {
                for (LabelType b = 0; b < L; ++b) {
                    V_[L * a + b] = pairValue(f, a, b);
                }
            }
        }
    }
}

template<class GM>
void MRFLIB<GM>::setWeightedTableWeights() {
    const std::size_t L = numLabels_;
    allocateWeights();
    forEachNeighbourFactor(
        [&](const PairwiseKind kind, const std::size_t p, IndexType, const IndexType f) {
            double& w = kind == HORIZONTAL ? hCue_[p] : vCue_[p];
            w = 0.0;
            // The first pair where both tables are non-zero (a NaN counts as non-zero).
            bool found = false;
            for (LabelType a = 0; a < L && !found; ++a) {
                for (LabelType b = 0; b < L && !found; ++b) {
                    const double shared = V_[L * a + b];
                    const double own = pairValue(f, a, b);
                    if (shared != 0.0 && own != 0.0) {
                        w = own / shared;
                        found = true;
                    }
                }
            }
            return true;
        });
}

template<class GM>
bool MRFLIB<GM>::symmetricEnergyTable() const {
    const std::size_t L = numLabels_;
    for (std::size_t a = 0; a < L; ++a) {
        for (std::size_t b = a; b < L; ++b) {
            if (!(V_[L * a + b] == V_[L * b + a])) {
                return false;
            }
        }
    }
    return true;
}

template<class GM>
bool MRFLIB<GM>::sameEnergyTable() const {
    const std::size_t L = numLabels_;
    return forEachNeighbourFactor(
        [&](const PairwiseKind kind, const std::size_t p, IndexType, const IndexType f) {
            const double w = kind == HORIZONTAL ? hCue_[p] : vCue_[p];
            for (LabelType a = 0; a < L; ++a) {
                for (LabelType b = 0; b < L; ++b) {
                    if (std::fabs(pairValue(f, a, b) - w * V_[L * a + b]) > 1e-6) {
                        return false;
                    }
                }
            }
            return true;
        });
}

// ---------------------------------------------------------------------------------------------
// Running inference and reading results.
// ---------------------------------------------------------------------------------------------

template<class GM>
InferenceTermination MRFLIB<GM>::infer() {
    EmptyVisitorType visitor;
    return infer(visitor);
}

template<class GM>
template<class VISITOR>
InferenceTermination MRFLIB<GM>::infer(VISITOR& visitor) {
    const std::size_t n = parameter_.numberOfIterations_;
    float time = 0.0f; // the step's processor time; not reported
    visitor.begin(*this);
    switch (parameter_.inferenceType_) {
    case ICM:
    case EXPANSION:
    case SWAP:
        // Until the energy stops changing. The energy before the step is held in the value type,
        // as the results are; the energy after one step is the one before the next.
        {
            ValueType before = static_cast<ValueType>(mrf_->totalEnergy());
            for (std::size_t i = 0; i < n; ++i) {
                step(time);
                visitor(*this);
                const double after = mrf_->totalEnergy();
                if (std::fabs(static_cast<double>(before) - after) < 1e-6) {
                    break;
                }
                before = static_cast<ValueType>(after);
            }
        }
        break;
    case TRWS:
        if (parameter_.trwsTolerance_ > 0.0) {
            for (std::size_t i = 0; i < n; ++i) {
                step(time);
                visitor(*this);
                const double energy = mrf_->totalEnergy();
                const double gap = std::fabs(energy - mrf_->lowerBound());
                const double magnitude = std::fabs(energy);
                if (parameter_.trwsTolerance_ > gap / (magnitude > 1.0 ? magnitude : 1.0)) {
                    break;
                }
            }
            break;
        }
        // A tolerance of 0 runs every step, as the message-passing types do.
        [[fallthrough]];
    default:
        for (std::size_t i = 0; i < n; ++i) {
            step(time);
            visitor(*this);
        }
        break;
    }
    visitor.end(*this);
    KOVARN_ASSERT(valueCheck());
    return NORMAL;
}

template<class GM>
InferenceTermination MRFLIB<GM>::arg(std::vector<LabelType>& labels, const std::size_t n) const {
    if (n > 1) {
        return UNKNOWN;
    }
    const std::size_t numberOfVariables = gm_.numberOfVariables();
    labels.resize(numberOfVariables, 0);
    for (std::size_t p = 0; p < numberOfVariables; ++p) {
        labels[grid_(p)] = static_cast<LabelType>(mrf_->getLabel(static_cast<int>(p)));
    }
    return NORMAL;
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
    if (parameter_.inferenceType_ == TRWS && stepped_ && !scalarForm) {
        return static_cast<ValueType>(mrf_->lowerBound());
    }
    return Inference<GM, Minimizer>::bound();
}

template<class GM>
bool MRFLIB<GM>::valueCheck() const {
    std::vector<LabelType> state;
    arg(state);
    const ValueType energy = value();
    const ValueType modelValue = gm_.evaluate(state);
    const double difference = static_cast<double>(std::fabs(energy - modelValue));
    if (difference < 1e-6) {
        return true;
    }
    // The model sums its factor values in float, the optimiser in double, so on models with
    // many factors or large costs the two totals differ by rounding alone. Such a difference
    // is accepted when it lies within the error bound of a float sum of these factor values;
    // a labelling whose energy really disagrees with the model still fails.
    double magnitude = 0.0;
    std::vector<LabelType> factorLabels;
    for (IndexType f = 0; f < gm_.numberOfFactors(); ++f) {
        const typename GM::FactorType& factor = gm_[f];
        factorLabels.resize(factor.numberOfVariables());
        for (std::size_t j = 0; j < factor.numberOfVariables(); ++j) {
            factorLabels[j] = state[factor.variableIndex(j)];
        }
        magnitude += std::fabs(static_cast<double>(factor(factorLabels.begin())));
    }
    const double factors = static_cast<double>(gm_.numberOfFactors()) + 2.0;
    return difference <=
        factors * static_cast<double>(std::numeric_limits<float>::epsilon()) * magnitude;
}

} // namespace external
} // namespace kovarn
