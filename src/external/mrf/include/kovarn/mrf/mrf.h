#pragma once
// MRF: abstract base of every optimiser of the library, and the energy description it reads.
// An energy is a DataCost plus a SmoothnessCost bundled in an EnergyFunction; none of them owns
// the arrays or callbacks it points to, and all of them must outlive the optimiser.
// Grid pixel (x, y) is p = x + y * width; its right neighbour is p + 1, its lower one p + width.
// The library never throws: usage errors and allocation failures end the process (fatalExit).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

namespace mrfLib {

// Cost of giving `pixel` the label `label`.
typedef double (*DataCostFunction)(int pixel, int label);
// Cost of the edge (pixel1, pixel2) when pixel1 has label1 and pixel2 has label2. Optimisers call
// it with the two pixels of an edge in either order.
typedef double (*SmoothnessCostFunction)(int pixel1, int pixel2, int label1, int label2);

// Kinds of the cost records (the values are part of the interface).
enum CostKind { COST_FUNCTION = 0, COST_ARRAY = 1, COST_TRUNCATED = 2 };

// ---------------------------------------------------------------------------------------------
// Helpers shared by every optimiser of the library.
// ---------------------------------------------------------------------------------------------

// Writes `text` unchanged on `stream` (stdout or stderr), flushes both standard streams and ends
// the process with `status`. The one exit path for usage errors and allocation failures.
[[noreturn]] void fatalExit(std::FILE* stream, const char* text, int status = 1);

// An element count that cannot be allocated: returned by elementCount for a negative factor or
// an overflowing product; allocArray always fails for it.
constexpr std::size_t kUnallocatable = SIZE_MAX;

// Product of up to four counts, computed in std::size_t; kUnallocatable when a factor is negative
// or the product overflows. A zero factor gives 0 (an empty array), never kUnallocatable.
std::size_t elementCount(long long a, long long b = 1, long long c = 1, long long d = 1);

namespace detail {
// False when the test hook below has made this allocation fail.
bool allocationAllowed();
}  // namespace detail

// Allocates `count` default-initialised elements with new (std::nothrow); null when the count is
// kUnallocatable, its byte size overflows, or memory is exhausted. Free with delete[].
template <class T>
T* allocArray(std::size_t count) {
  if (count == kUnallocatable || count > SIZE_MAX / sizeof(T) || count > PTRDIFF_MAX / sizeof(T)) {
    return nullptr;
  }
  if (!detail::allocationAllowed()) {
    return nullptr;
  }
  return new (std::nothrow) T[count];
}

// The label-pair table of a truncated smoothness cost, in a new array of nLabels * nLabels
// doubles: min(d, truncation) * lambda at [i * nLabels + j] and [j * nLabels + i], with
// d = |i - j| for smoothExp 1 and (i - j)^2 otherwise (an integer, then a double). Null when the
// array cannot be allocated; free with delete[].
double* newTruncatedTable(int nLabels, int smoothExp, double truncation, double lambda);

// ---------------------------------------------------------------------------------------------
// Energy description.
// ---------------------------------------------------------------------------------------------

// Data term: array D (element p * nLabels + l) or callback. Does not own what it points to.
struct DataCost {
  explicit DataCost(double* D) : m_costArray(D), m_costFunction(nullptr), m_kind(COST_ARRAY) {}
  explicit DataCost(DataCostFunction f)
      : m_costArray(nullptr), m_costFunction(f), m_kind(COST_FUNCTION) {}

  double* m_costArray;
  DataCostFunction m_costFunction;
  int m_kind;
};

// Smoothness term: truncated label distance, symmetric label-pair table (element l1 * nLabels + l2)
// or callback; optional per-edge weights (element p weighs (p, p + 1) and (p, p + width), every
// one of nPixels elements readable). Does not own what it points to. Fields a constructor does not
// name are null, 0 or false.
struct SmoothnessCost {
  // Truncated distance lambda * min(|a - b|^smoothExp, truncation), without edge weights.
  SmoothnessCost(int smoothExp, double truncation, double lambda)
      : m_V(nullptr),
        m_horzWeights(nullptr),
        m_vertWeights(nullptr),
        m_costFunction(nullptr),
        m_kind(COST_TRUNCATED),
        m_smoothExp(smoothExp),
        m_truncation(truncation),
        m_lambda(lambda),
        m_hasEdgeWeights(false) {}
  // Truncated distance with edge weights.
  SmoothnessCost(int smoothExp, double truncation, double lambda, double* hWeights,
                 double* vWeights)
      : m_V(nullptr),
        m_horzWeights(hWeights),
        m_vertWeights(vWeights),
        m_costFunction(nullptr),
        m_kind(COST_TRUNCATED),
        m_smoothExp(smoothExp),
        m_truncation(truncation),
        m_lambda(lambda),
        m_hasEdgeWeights(true) {}
  // Label-pair table with edge weights.
  SmoothnessCost(double* V, double* hWeights, double* vWeights)
      : m_V(V),
        m_horzWeights(hWeights),
        m_vertWeights(vWeights),
        m_costFunction(nullptr),
        m_kind(COST_ARRAY),
        m_smoothExp(0),
        m_truncation(0.0),
        m_lambda(0.0),
        m_hasEdgeWeights(true) {}
  // Callback; weights are never applied to it.
  explicit SmoothnessCost(SmoothnessCostFunction f)
      : m_V(nullptr),
        m_horzWeights(nullptr),
        m_vertWeights(nullptr),
        m_costFunction(f),
        m_kind(COST_FUNCTION),
        m_smoothExp(0),
        m_truncation(0.0),
        m_lambda(0.0),
        m_hasEdgeWeights(false) {}

  double* m_V;
  double* m_horzWeights;
  double* m_vertWeights;
  SmoothnessCostFunction m_costFunction;
  int m_kind;
  int m_smoothExp;
  double m_truncation;
  double m_lambda;
  bool m_hasEdgeWeights;
};

// The pair of cost records an optimiser reads; owns neither.
struct EnergyFunction {
  EnergyFunction(DataCost* dataCost, SmoothnessCost* smoothCost)
      : m_dataCost(dataCost), m_smoothCost(smoothCost) {}

  DataCost* m_dataCost;
  SmoothnessCost* m_smoothCost;
};

// ---------------------------------------------------------------------------------------------
// Optimiser base.
// ---------------------------------------------------------------------------------------------

// Life cycle: construct, initialize() once (hands the costs to the optimiser through slots 14 to
// 20), clearAnswer(), then optimize() and the energy queries any number of times. The virtual
// operations are declared in the slot order every subclass shares.
class MRF {
 public:
  // Grid problem of width x height pixels. A negative size or label count, a pixel count that
  // does not fit in int, or pixels without labels end the process with a message on standard
  // error, status 1.
  MRF(int width, int height, int nLabels, EnergyFunction* e);
  // Non-grid problem; edges come from setNeighbors. Negative counts, or pixels without labels,
  // end the process likewise.
  MRF(int nPixels, int nLabels, EnergyFunction* e);

  MRF(const MRF&) = delete;
  MRF& operator=(const MRF&) = delete;

  // 1
  virtual ~MRF();
  // 2
  virtual bool isValid();
  // 3, 4: the two terms of the energy of the current labelling.
  virtual double dataEnergy() = 0;
  virtual double smoothnessEnergy() = 0;
  // 5: adds an edge of a non-grid problem (or refuses).
  virtual void setNeighbors(int pixel1, int pixel2, double weight) = 0;
  // 6: runs nIterations iterations, leaving the labelling in the answer.
  virtual void optimizeAlg(int nIterations) = 0;
  // 7 to 10: the current labelling.
  virtual int* getAnswerPtr() = 0;
  virtual int getLabel(int pixel) = 0;
  virtual void setLabel(int pixel, int label) = 0;
  virtual void clearAnswer() = 0;
  // 11
  virtual void setParameters(int numParam, void* param) = 0;
  // 12: 0.0 unless the algorithm computes a lower bound.
  virtual double lowerBound();
  // 13: 2 once initialised; before that ends the process.
  virtual int checkEnergy();

 protected:
  // 14 to 20: called only by initialize().
  virtual void setData(DataCostFunction dataFn) = 0;
  virtual void setData(double* D) = 0;
  virtual void setSmoothness(double* V) = 0;
  virtual void setSmoothness(SmoothnessCostFunction smoothFn) = 0;
  virtual void setSmoothness(int smoothExp, double truncation, double lambda) = 0;
  virtual void setCues(double* hWeights, double* vWeights) = 0;
  virtual void initializeAlg() = 0;

 public:
  // Hands the costs to the optimiser and prepares it; call once, after construction. Ends the
  // process on an asymmetric table, a truncation exponent other than 1 or 2, or edge weights on
  // a non-grid problem.
  void initialize();
  // Runs optimizeAlg(nIterations) and stores the processor time it took, in seconds, in `time`.
  void optimize(int nIterations, float& time);
  // dataEnergy() + smoothnessEnergy(), computed in this order.
  double totalEnergy();
  // Ends the process unless V (nLabels * nLabels) is symmetric; a NaN counts as asymmetric.
  void checkArray(double* V);

  // A check polled between the moves of an expansion or swap step and between the rows of an
  // ICM sweep (the message passers do not poll it): once it answers true the step ends early,
  // its labelling consistent, and the following steps end at once. It must not throw. Null:
  // never. Setting it clears interrupted().
  typedef bool (*InterruptCheck)(void* context);
  void setInterrupt(InterruptCheck check, void* context);
  // True once the check has answered true.
  bool interrupted() const { return m_interrupted; }

 protected:
  void commonInitialization(EnergyFunction* e);
  // Asks the check (once it has answered true, answers true without asking).
  bool pollInterrupt();

  int m_width;
  int m_height;
  int m_nPixels;
  int m_nLabels;
  bool m_grid_graph;
  bool m_hasEdgeWeights = false;
  bool m_isInitialized = false;
  EnergyFunction* m_energy = nullptr;  // borrowed
  int m_dataKind = COST_ARRAY;
  int m_smoothKind = COST_ARRAY;
  bool m_cacheSmoothFn = true;
  InterruptCheck m_interruptCheck = nullptr;
  void* m_interruptContext = nullptr;
  bool m_interrupted = false;
};

}  // namespace mrfLib
