// MRF base: size checks, hand-over of the costs in initialize(), timing of optimize(), and the
// library's shared exit and allocation helpers.

#include "kovarn/mrf/mrf.h"

#include "allocation_hook.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace mrfLib {

// Does not return: std::exit() ends the process, so the checks in this file need no error path
// after calling it.
void fatalExit(std::FILE* stream, const char* text, int status) {
  std::fputs(text, stream);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

// Multiplies up to four sizes, giving kUnallocatable for a negative factor or a product that is
// too large. For example, (3, 4, 1, 1) gives 12 and (0, 5, 1, 1) gives 0.
std::size_t elementCount(long long a, long long b, long long c, long long d) {
  const long long factors[4] = {a, b, c, d};
  bool zero = false;
  for (long long f : factors) {
    // Negatives are looked for across all factors before zero is acted on, so (0, -1, 1, 1) is
    // unallocatable rather than empty.
    if (f < 0) {
      return kUnallocatable;
    }
    zero = zero || f == 0;
  }
  // Leaving here also keeps a zero divisor out of the overflow test below.
  if (zero) {
    return 0;
  }
  // The product stays below kUnallocatable, so that value only ever means "cannot be allocated".
  std::size_t product = 1;
  for (long long f : factors) {
    const std::size_t u = static_cast<std::size_t>(f);
    // Dividing the limit tests the product before it is formed, as an unsigned multiplication
    // would wrap silently.
    if (product > (kUnallocatable - 1) / u) {
      return kUnallocatable;
    }
    product *= u;
  }
  return product;
}

namespace {
// Negative means no limit, and zero means every request is refused. A count of 2 lets two requests
// through and refuses all later ones until it is set again.
long allocationCountdown = -1;
}  // namespace

namespace detail {
bool allocationAllowed() {
  if (allocationCountdown < 0) {
    return true;
  }
  if (allocationCountdown == 0) {
    return false;
  }
  --allocationCountdown;
  return true;
}
}  // namespace detail

void setAllocationFailureCountdown(long count) { allocationCountdown = count; }

// Builds a symmetric nLabels by nLabels table that the caller owns, or returns null when
// allocation fails. With smoothExp 2, truncation 5 and lambda 2, labels 1 apart cost 2, and labels
// 3 apart cost 10, as 9 is cut to 5 first.
double* newTruncatedTable(int nLabels, int smoothExp, double truncation, double lambda) {
  double* table = allocArray<double>(elementCount(nLabels, nLabels));
  if (table == nullptr) {
    return nullptr;
  }
  const std::size_t n = static_cast<std::size_t>(nLabels);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      // Integer distance in 64 bits so that squaring cannot overflow, then compared as a double.
      const long long diff = static_cast<long long>(j - i);
      double d = static_cast<double>(smoothExp == 1 ? diff : diff * diff);
      if (d > truncation) {
        d = truncation;
      }
      table[i * n + j] = d * lambda;
      table[j * n + i] = d * lambda;
    }
  }
  return table;
}

namespace {
// Negative sizes have no meaning and would turn into huge allocation sizes.
void checkCounts(long long a, long long b) {
  if (a < 0 || b < 0) {
    fatalExit(stderr, "\n Illegal negative parameters \n", 1);
  }
}

// Every pixel carries a label, so pixels without labels have no labelling at all: the
// optimisers would read label 0 of empty cost tables.
void checkLabels(long long nPixels, int nLabels) {
  if (nPixels > 0 && nLabels == 0) {
    fatalExit(stderr, "\n Illegal parameters: pixels without labels \n", 1);
  }
}
}  // namespace

MRF::MRF(int width, int height, int nLabels, EnergyFunction* e)
    : m_width(width), m_height(height), m_nPixels(0), m_nLabels(nLabels), m_grid_graph(true) {
  checkCounts(width, height);
  checkCounts(nLabels, 0);
  // Widened before multiplying: 50000 by 50000 is 2500000000, which does not fit a 32-bit int.
  // m_nPixels stays 0 until the range check has passed.
  const long long nPixels = static_cast<long long>(width) * height;
  if (nPixels > INT_MAX) {
    fatalExit(stderr, "\n Grid too large: width * height exceeds the largest pixel count \n", 1);
  }
  checkLabels(nPixels, nLabels);
  m_nPixels = static_cast<int>(nPixels);
  commonInitialization(e);
}

// Without a grid there is no width or height, and initialize() refuses edge weights for such a
// graph.
MRF::MRF(int nPixels, int nLabels, EnergyFunction* e)
    : m_width(0), m_height(0), m_nPixels(nPixels), m_nLabels(nLabels), m_grid_graph(false) {
  checkCounts(nPixels, nLabels);
  checkLabels(nPixels, nLabels);
  commonInitialization(e);
}

MRF::~MRF() = default;

// Keeps only the pointer to e, so e and its cost objects must live until initialize() has read
// them. The cost kinds are copied here, and later changes to them go unnoticed.
void MRF::commonInitialization(EnergyFunction* e) {
  assert(e != nullptr && e->m_dataCost != nullptr && e->m_smoothCost != nullptr);
  m_dataKind = e->m_dataCost->m_kind;
  m_smoothKind = e->m_smoothCost->m_kind;
  m_hasEdgeWeights = e->m_smoothCost->m_hasEdgeWeights;
  m_isInitialized = false;
  m_energy = e;
  m_cacheSmoothFn = true;
}

bool MRF::isValid() { return true; }

double MRF::lowerBound() { return 0.0; }

int MRF::checkEnergy() {
  if (!m_isInitialized) {
    fatalExit(stderr, "Call initialize() first,exiting!", 1);
  }
  return 2;
}

// Hands over the data costs, then the smoothness costs, then any edge weights, and calls
// initializeAlg() last so that it can rely on all of them.
void MRF::initialize() {
  m_isInitialized = true;

  const DataCost* data = m_energy->m_dataCost;
  if (m_dataKind == COST_ARRAY) {
    setData(data->m_costArray);
  } else {
    setData(data->m_costFunction);
  }

  const SmoothnessCost* smooth = m_energy->m_smoothCost;
  // Edge weights are looked at only in the other branch, so a smoothness function is passed on
  // without them.
  if (m_smoothKind == COST_FUNCTION) {
    setSmoothness(smooth->m_costFunction);
  } else {
    if (m_smoothKind == COST_ARRAY) {
      checkArray(smooth->m_V);
      setSmoothness(smooth->m_V);
    } else {
      if (smooth->m_smoothExp != 1 && smooth->m_smoothExp != 2) {
        fatalExit(stderr, "Wrong exponent in setSmoothness()!\n", 1);
      }
      setSmoothness(smooth->m_smoothExp, smooth->m_truncation, smooth->m_lambda);
    }
    if (smooth->m_hasEdgeWeights) {
      if (!m_grid_graph) {
        fatalExit(stderr, "Edge multiplier cannot be used with non-grid graphs\n", 1);
      }
      setCues(smooth->m_horzWeights, smooth->m_vertWeights);
    }
  }

  initializeAlg();
}

void MRF::checkArray(double* V) {
  const std::size_t n = static_cast<std::size_t>(m_nLabels);
  for (std::size_t i = 0; i < n; ++i) {
    // Starting at the diagonal compares each entry there with itself, which fails only for NaN.
    for (std::size_t j = i; j < n; ++j) {
      // Written as "not equal" through == so that a NaN on either side counts as asymmetric.
      if (!(V[i * n + j] == V[j * n + i])) {
        fatalExit(stderr, "Error in setSmoothness(): V is not symmetric!\n", 1);
      }
    }
  }
}

double MRF::totalEnergy() {
  if (!isValid()) {
    fatalExit(stderr, "totalEnergy() cannot be called for invalid energy!\n", 1);
  }
  if (!m_isInitialized) {
    fatalExit(stderr, "Call initialize() first!\n", 1);
  }
  // Separate statements fix the order of the two calls, which the operands of a single + would
  // leave open.
  const double data = dataEnergy();
  const double smooth = smoothnessEnergy();
  return data + smooth;
}

// Also clears an earlier interruption, so installing a check again re-arms polling. The context is
// handed to the check unchanged.
void MRF::setInterrupt(InterruptCheck check, void* context) {
  m_interruptCheck = check;
  m_interruptContext = context;
  m_interrupted = false;
}

// Once the check has returned true the answer is kept, and the check is not called again until
// setInterrupt(). With no check installed, this returns the stored flag.
bool MRF::pollInterrupt() {
  if (!m_interrupted && m_interruptCheck != nullptr) {
    m_interrupted = m_interruptCheck(m_interruptContext);
  }
  return m_interrupted;
}

// Requires initialize() to have run. A stored interruption is not cleared here, so it carries over
// into optimizeAlg().
void MRF::optimize(int nIterations, float& time) {
  if (!isValid()) {
    fatalExit(stderr, "optimize() cannot be called for invalid energy!\n", 1);
  }
  if (!m_isInitialized) {
    fatalExit(stderr, "run initialize() first!\n", 1);
  }
  const std::clock_t start = std::clock();
  optimizeAlg(nIterations);
  const std::clock_t end = std::clock();
  time = static_cast<float>(static_cast<double>(end - start) / 1000000.0);
}

}  // namespace mrfLib
