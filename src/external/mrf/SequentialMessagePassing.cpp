// Sweeps, labelling and cost hand-over shared by TRWS and BPS.

#include "kovarn/mrf/SequentialMessagePassing.h"

#include <cassert>
#include <cstdio>

#include "kovarn/mrf/TRW-S.h"
#include "message_kernels.h"
#include "wavefront.h"

namespace mrfLib {

namespace {
// Runs alternating forward and backward message sweeps over a grid, on one or several threads, and
// labels the pixels from the result. Data and smoothness are set first, initializeAlg then sizes
// and zeroes the messages for the chosen m_type, and runSweeps does the work. It goes either
// through generalPasses, whose kernels also write the labels, or through binaryPasses followed by
// computeBinaryLabels. Two messages are stored per pixel, one for the edge to the right and one
// for the edge down. WavefrontState holds the counters the threads share during a pass.
const char kNoMemory[] = "Not enough memory!\n";

template <class T>
T* allocOrExit(std::size_t count) {
  // Callers use the result unchecked and rely on fatalExit not returning.
  T* p = allocArray<T>(count);
  if (p == nullptr) {
    fatalExit(stderr, kNoMemory, 1);
  }
  return p;
}

// Scalar message of a two-label edge of weight w: the difference of the two message entries,
// which the edge term bounds to [-|w|, |w|].
double clamp(double a, double w) {
  // A negative weight is handled by flipping both signs: clamp(3, -2) continues with a = -3 and w
  // = 2 and returns -2. A value within the bound only changes sign, so clamp(1, -2) gives -1.
  if (w < 0) {
    w = -w;
    a = -a;
  }
  if (a > w) {
    return w;
  }
  if (a < -w) {
    return -w;
  }
  return a;
}

// The shared state of the wavefront of `threads` threads on the grid, zeroed; with `bound` the
// bound's terms and partial sums too.
class WavefrontState {
 public:
  WavefrontState(int width, int height, int threads, bool bound)
      : m_wavefront(kernels::wavefrontShape(width, height, threads)) {
    // One thread needs no shared state, so nothing is allocated. The destructor still deletes the
    // four pointers, which wavefrontShape must therefore leave null.
    if (m_wavefront.threads <= 1) {
      return;
    }
    const int bands = m_wavefront.bands;
    m_wavefront.progress = zeroed<long long>(elementCount(bands, kernels::kCounterStride));
    if (bound) {
      // Each thread gets room for three terms per pixel of m_wavefront.rows rows. Two rows of
      // width 10 need 60 doubles before threadStride is applied.
      m_wavefront.termStride =
          kernels::threadStride<double>(elementCount(3, m_wavefront.rows, width));
      m_wavefront.terms =
          allocOrExit<double>(elementCount(m_wavefront.threads, m_wavefront.termStride));
      m_wavefront.partial = zeroed<double>(elementCount(bands, kernels::kCounterStride));
      m_wavefront.partialDone = zeroed<long long>(elementCount(bands, kernels::kCounterStride));
    }
  }
  // The destructor frees raw arrays, so a copy of this object would free them a second time.
  WavefrontState(const WavefrontState&) = delete;
  WavefrontState& operator=(const WavefrontState&) = delete;
  ~WavefrontState() {
    delete[] m_wavefront.progress;
    delete[] m_wavefront.terms;
    delete[] m_wavefront.partial;
    delete[] m_wavefront.partialDone;
  }

  const kernels::Wavefront& get() const { return m_wavefront; }

 private:
  template <class T>
  static T* zeroed(std::size_t count) {
    T* p = allocOrExit<T>(count);
    for (std::size_t i = 0; i < count; ++i) {
      p[i] = 0;
    }
    return p;
  }

  kernels::Wavefront m_wavefront;
};
}  // namespace

SequentialMessagePassing::SequentialMessagePassing(int width, int height, int nLabels,
                                                   EnergyFunction* e)
    : MRF(width, height, nLabels, e) {
  construct();
}

SequentialMessagePassing::SequentialMessagePassing(int nPixels, int nLabels, EnergyFunction* e)
    : MRF(nPixels, nLabels, e) {
  construct();
}

void SequentialMessagePassing::construct() {
  m_type = NONE;
  m_truncation = 0;
  m_lambda = 0;
  m_V = nullptr;
  m_D = nullptr;
  m_DBinary = nullptr;
  m_horzWeights = nullptr;
  m_vertWeights = nullptr;
  m_horzWeightsBinary = nullptr;
  m_vertWeightsBinary = nullptr;
  m_dataFn = nullptr;
  m_smoothFn = nullptr;
  m_ownsV = false;
  m_ownsD = false;
  m_messages = nullptr;
  m_messageBytes = 0;
  m_transposedV = nullptr;
  m_threads = 1;
  m_answer = allocOrExit<int>(elementCount(m_nPixels));
}

SequentialMessagePassing::~SequentialMessagePassing() {
  delete[] m_answer;
  // m_D and m_V may be borrowed from the caller and are deleted only if a setter built them. The
  // weights from setCues are borrowed and never deleted here.
  if (m_ownsD) {
    delete[] m_D;
  }
  if (m_ownsV) {
    delete[] m_V;
  }
  delete[] m_messages;
  delete[] m_transposedV;
  delete[] m_DBinary;
  delete[] m_horzWeightsBinary;
  delete[] m_vertWeightsBinary;
}

double SequentialMessagePassing::dataEnergy() {
  const int n = m_nLabels;
  double energy = 0;
  for (int p = 0; p < m_nPixels; ++p) {
    // A data callback is called afresh here, although setData has also tabulated it in m_D.
    if (m_dataKind == COST_ARRAY) {
      energy += m_D[static_cast<std::size_t>(p) * n + m_answer[p]];
    } else {
      energy += m_dataFn(p, m_answer[p]);
    }
  }
  return energy;
}

double SequentialMessagePassing::smoothnessEnergy() {
  // Graphs other than grids report 0, since no edges are kept for them.
  if (!m_grid_graph) {
    return 0;
  }
  const int n = m_nLabels;
  // A callback is asked directly even when setSmoothness has cached it: the cache in m_V has one
  // block per edge, not the single n by n table read here.
  const bool table = m_smoothKind != COST_FUNCTION;
  double energy = 0;
  for (int y = 0; y < m_height; ++y) {
    for (int x = 1; x < m_width; ++x) {
      const int p = x + y * m_width;
      const int q = p - 1;
      // The label of the right pixel picks the row, and the weight is looked up at the left pixel
      // q.
      energy += table ? m_V[static_cast<std::size_t>(m_answer[p]) * n + m_answer[q]] * horzWeight(q)
                      : m_smoothFn(p, q, m_answer[p], m_answer[q]);
    }
  }
  for (int y = 1; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x) {
      const int p = x + y * m_width;
      const int q = p - m_width;
      energy += table ? m_V[static_cast<std::size_t>(m_answer[p]) * n + m_answer[q]] * vertWeight(q)
                      : m_smoothFn(p, q, m_answer[p], m_answer[q]);
    }
  }
  return energy;
}

void SequentialMessagePassing::setNeighbors(int, int, double) {
  fatalExit(stdout, "Not implemented", 1);
}

int* SequentialMessagePassing::getAnswerPtr() { return m_answer; }

int SequentialMessagePassing::getLabel(int pixel) { return m_answer[pixel]; }

void SequentialMessagePassing::setLabel(int pixel, int label) { m_answer[pixel] = label; }

void SequentialMessagePassing::clearAnswer() {
  for (int p = 0; p < m_nPixels; ++p) {
    m_answer[p] = 0;
  }
  // Zeroing the messages as well makes the next sweeps start afresh instead of continuing. Before
  // initializeAlg there are none to clear.
  if (m_messages != nullptr) {
    const std::size_t count = m_messageBytes / sizeof(double);
    for (std::size_t i = 0; i < count; ++i) {
      m_messages[i] = 0;
    }
  }
}

void SequentialMessagePassing::setThreads(int threads) {
  if (threads < 1) {
    fatalExit(stderr, "The number of threads must be at least 1\n", 1);
  }
  m_threads = threads;
}

int SequentialMessagePassing::getThreads() const { return m_threads; }

int SequentialMessagePassing::wavefrontThreads() const {
  // A smoothness callback is only ever called from one thread.
  if (m_type == GENERAL && m_V == nullptr) {
    return 1;
  }
  return m_threads;
}

void SequentialMessagePassing::setParameters(int, void*) {
  fatalExit(stdout, "No optional parameters to set", 1);
}

void SequentialMessagePassing::setData(double* D) {
  m_D = D;
  m_ownsD = false;
}

// The kernels receive the data costs only as an array, so the callback is evaluated here for every
// pixel and label.
void SequentialMessagePassing::setData(DataCostFunction dataFn) {
  const int n = m_nLabels;
  m_dataFn = dataFn;
  m_D = allocOrExit<double>(elementCount(m_nPixels, n));
  m_ownsD = true;
  for (int p = 0; p < m_nPixels; ++p) {
    for (int l = 0; l < n; ++l) {
      m_D[static_cast<std::size_t>(p) * n + l] = dataFn(p, l);
    }
  }
}

// The pointer is kept and the table not copied. generalPasses transposes it on each call, so
// changes made between calls take effect.
void SequentialMessagePassing::setSmoothness(double* V) {
  m_type = FIXED_MATRIX;
  m_V = V;
}

void SequentialMessagePassing::setSmoothness(int smoothExp, double truncation, double lambda) {
  assert(smoothExp == 1 || smoothExp == 2);
  assert(lambda >= 0);
  // Without asserts, any exponent other than 1 is treated as L2.
  m_type = smoothExp == 1 ? L1 : L2;
  m_ownsV = true;
  m_V = newTruncatedTable(m_nLabels, smoothExp, truncation, lambda);
  if (m_V == nullptr) {
    fatalExit(stderr, kNoMemory, 1);
  }
  m_truncation = truncation;
  m_lambda = lambda;
}

void SequentialMessagePassing::setSmoothness(SmoothnessCostFunction smoothFn) {
  assert(m_horzWeights == nullptr && m_vertWeights == nullptr && m_V == nullptr);
  m_smoothFn = smoothFn;
  m_type = GENERAL;
  if (!m_cacheSmoothFn || !m_grid_graph) {
    return;
  }
  const int n = m_nLabels;
  const std::size_t block = elementCount(n, n);
  double* table = allocArray<double>(elementCount(2, m_nPixels, n, n));
  // The cache is optional. If it cannot be allocated, m_V stays null and the sweeps are given the
  // callback alone, on one thread.
  if (table == nullptr) {
    return;
  }
  m_ownsV = true;
  m_V = table;
  for (int y = 0; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x) {
      const int p = x + y * m_width;
      // Each pixel has two blocks, the edge to the right first and the edge down second. With 3
      // labels a block has 9 entries, so those of pixel 2 start at 36 and 45.
      double* horizontal = m_V + 2 * block * p;
      double* vertical = horizontal + block;
      // Element t * n + s: s is the label of p, t that of the right or lower pixel.
      if (x < m_width - 1) {
        for (int t = 0; t < n; ++t) {
          for (int s = 0; s < n; ++s) {
            // With 3 labels, the cost of s = 1 and t = 2 goes to entry 7 of the block.
            horizontal[static_cast<std::size_t>(t) * n + s] = smoothFn(p, p + 1, s, t);
          }
        }
      }
      // The last row has no edge down, so its vertical blocks stay unfilled, as do the horizontal
      // blocks of the last column.
      if (y < m_height - 1) {
        for (int t = 0; t < n; ++t) {
          for (int s = 0; s < n; ++s) {
            vertical[static_cast<std::size_t>(t) * n + s] = smoothFn(p, p + m_width, s, t);
          }
        }
      }
    }
  }
}

// The arrays are borrowed. In BINARY mode initializeAlg copies their products with the table, so
// later changes no longer reach those sweeps.
void SequentialMessagePassing::setCues(double* hWeights, double* vWeights) {
  m_horzWeights = hWeights;
  m_vertWeights = vWeights;
}

void SequentialMessagePassing::initializeAlg() {
  assert(m_type != NONE);
  const int n = m_nLabels;
  // With two labels only the difference between the message entries matters, so one number per
  // message is enough. For 100 pixels that is a store of 200 doubles instead of 400.
  if (m_type == L1 && n == 2) {
    m_type = BINARY;
  }

  // Only the half of the store that the sweeps use: one message per pixel and direction.
  const std::size_t count =
      m_type == BINARY ? elementCount(2, m_nPixels) : elementCount(2, m_nPixels, n);
  // Calling this again discards the old messages, and the sweeps restart from zero.
  delete[] m_messages;
  m_messages = allocOrExit<double>(count);
  m_messageBytes = count * sizeof(double);
  for (std::size_t i = 0; i < count; ++i) {
    m_messages[i] = 0;
  }
  if (m_type == FIXED_MATRIX) {
    // Only the space is reserved here. generalPasses fills it at the start of each call.
    delete[] m_transposedV;
    m_transposedV = allocOrExit<double>(elementCount(n, n));
  }

  if (m_type == BINARY) {
    // These arrays must not exist yet, so the BINARY set-up can run only once per object.
    assert(m_DBinary == nullptr && m_horzWeightsBinary == nullptr &&
           m_vertWeightsBinary == nullptr);
    m_DBinary = allocOrExit<double>(elementCount(m_nPixels));
    m_horzWeightsBinary = allocOrExit<double>(elementCount(m_nPixels));
    m_vertWeightsBinary = allocOrExit<double>(elementCount(m_nPixels));
    for (int p = 0; p < m_nPixels; ++p) {
      const std::size_t i = 2 * static_cast<std::size_t>(p);
      // Cost of label 1 minus cost of label 0, so a positive value favours label 0. Costs 2 and 5
      // give 3.
      m_DBinary[p] =
          m_dataKind == COST_ARRAY ? m_D[i + 1] - m_D[i] : m_dataFn(p, 1) - m_dataFn(p, 0);
    }
    // The scalar form needs a symmetric table with a zero diagonal, because V[1] alone then
    // describes it.
    assert(m_V[0] == 0 && m_V[1] == m_V[2] && m_V[3] == 0);
    for (int p = 0; p < m_nPixels; ++p) {
      // All m_nPixels entries of both weight arrays are read, including those of the last column
      // and row, which have no such edge.
      m_horzWeightsBinary[p] = m_hasEdgeWeights ? m_horzWeights[p] * m_V[1] : m_V[1];
      m_vertWeightsBinary[p] = m_hasEdgeWeights ? m_vertWeights[p] * m_V[1] : m_V[1];
    }
  }
}

// Collects the inputs and the buffers of each thread for kernels::runSweeps. A null lowerBound
// means that no bound is wanted, and its storage is then not allocated.
void SequentialMessagePassing::generalPasses(int nIterations, double gamma, double* lowerBound) {
  const int n = m_nLabels;
  kernels::SweepArgs args;
  args.width = m_width;
  args.height = m_height;
  args.n = n;
  args.type = m_type;
  args.gamma = gamma;
  args.D = m_D;
  args.messages = m_messages;
  args.hWeights = m_hasEdgeWeights ? m_horzWeights : nullptr;
  args.vWeights = m_hasEdgeWeights ? m_vertWeights : nullptr;
  args.lambda = m_lambda;
  args.truncation = m_truncation;
  args.table = m_V;
  args.smoothFn = m_smoothFn;
  args.lowerBound = lowerBound;
  args.answer = m_answer;
  // labelTable keeps the original orientation, while table is replaced by the transposed copy for
  // FIXED_MATRIX.
  args.labelTable = m_V;
  if (m_type == FIXED_MATRIX) {
    // Transposed once per call (the table is borrowed), so that the kernels read rows.
    for (int t = 0; t < n; ++t) {
      for (int s = 0; s < n; ++s) {
        // With 3 labels, entry 6 (t = 2, s = 0) moves to entry 2.
        m_transposedV[static_cast<std::size_t>(s) * n + t] =
            m_V[static_cast<std::size_t>(t) * n + s];
      }
    }
    args.table = m_transposedV;
  }
  // args.wavefront copies the pointers of this object, so it has to live until the sweeps have
  // returned.
  const WavefrontState wavefront(m_width, m_height, wavefrontThreads(), lowerBound != nullptr);
  args.wavefront = wavefront.get();
  // The buffers follow the thread count of the wavefront, which need not be the number requested.
  const int threads = args.wavefront.threads;
  using kernels::threadStride;
  args.belief = allocOrExit<double>(elementCount(threads, threadStride<double>(n)));
  args.scratch =
      allocOrExit<double>(elementCount(threads, threadStride<double>(kernels::scratchDoubles(n))));
  kernels::runSweeps(kernels::selectedIsa(), args, nIterations);
  delete[] args.belief;
  delete[] args.scratch;
}

// Each edge has one slot that serves both directions. The forward sweep writes the message going
// right or down, and the backward sweep overwrites it with the one going left or up.
void SequentialMessagePassing::binaryPasses(int nIterations, double gamma) {
  const int width = m_width;
  // Scalar messages: H(p) at 2p, W(p) at 2p + 1.
  auto H = [this](int p) -> double& { return m_messages[2 * static_cast<std::size_t>(p)]; };
  auto W = [this](int p) -> double& { return m_messages[2 * static_cast<std::size_t>(p) + 1]; };
  // Adds the messages on all edges that p has to its data difference and scales the sum by gamma.
  // Border pixels skip the sides where there is no neighbour.
  auto weighted = [&](int p, int x, int y) {
    double b = m_DBinary[p];
    if (x > 0) {
      b += H(p - 1);
    }
    if (y > 0) {
      b += W(p - width);
    }
    if (x < width - 1) {
      b += H(p);
    }
    if (y < m_height - 1) {
      b += W(p);
    }
    return gamma * b;
  };

  auto forward = [&](int p, int x, int y, int) {
    // The sum is taken before either slot is overwritten, so both updates start from the old
    // messages.
    const double half = weighted(p, x, y);
    if (x < width - 1) {
      // H(p) still holds the message that came from the right pixel. Subtracting it keeps that
      // pixel from getting its own opinion back. With half = 4, an old value of 1 and a weight of
      // 2, the result is 3 clamped to 2.
      H(p) = clamp(half - H(p), m_horzWeightsBinary[p]);
    }
    if (y < m_height - 1) {
      W(p) = clamp(half - W(p), m_vertWeightsBinary[p]);
    }
  };
  auto backward = [&](int p, int x, int y, int) {
    const double half = weighted(p, x, y);
    if (x > 0) {
      // The slot holds what the left pixel sent in the forward sweep, and it is replaced by the
      // reply.
      H(p - 1) = clamp(half - H(p - 1), m_horzWeightsBinary[p - 1]);
    }
    if (y > 0) {
      W(p - width) = clamp(half - W(p - width), m_vertWeightsBinary[p - width]);
    }
  };

  const WavefrontState state(m_width, m_height, wavefrontThreads(), false);
  const kernels::Wavefront& wavefront = state.get();
  if (wavefront.threads <= 1) {
    for (int iter = 0; iter < nIterations; ++iter) {
      for (int y = 0, p = 0; y < m_height; ++y) {
        for (int x = 0; x < width; ++x, ++p) {
          forward(p, x, y, 0);
        }
      }
      for (int y = m_height - 1, p = m_nPixels - 1; y >= 0; --y) {
        for (int x = width - 1; x >= 0; --x, --p) {
          backward(p, x, y, 0);
        }
      }
    }
    return;
  }
  auto task = [&](int t) {
    for (int iter = 0; iter < nIterations; ++iter) {
      // Each iteration uses two sweep numbers, even for forward and odd for backward, so iteration
      // 3 runs sweeps 6 and 7. The long long factor keeps the product from overflowing int.
      kernels::sweepThread<false>(wavefront, width, m_height, t, 2LL * iter, forward);
      kernels::sweepThread<true>(wavefront, width, m_height, t, 2LL * iter + 1, backward);
    }
  };
  kernels::onThreads(wavefront.threads, task);
}

// Calls label once per pixel. computeBinaryLabels reads the labels of the left and upper pixels,
// so these must be finished before a pixel is visited, whatever the number of threads.
template <class Label>
void SequentialMessagePassing::labelInWavefront(Label& label) {
  // Sweep numbers start again at 0 here, so this pass needs counters of its own, freshly zeroed.
  const WavefrontState state(m_width, m_height, wavefrontThreads(), false);
  const kernels::Wavefront& wavefront = state.get();
  if (wavefront.threads <= 1) {
    for (int y = 0, p = 0; y < m_height; ++y) {
      for (int x = 0; x < m_width; ++x, ++p) {
        label(p, x, y, 0);
      }
    }
    return;
  }
  auto task = [&](int t) {
    auto visit = [&](int p, int x, int y, int) { label(p, x, y, t); };
    kernels::sweepThread<false>(wavefront, m_width, m_height, t, 0, visit);
  };
  kernels::onThreads(wavefront.threads, task);
}

void SequentialMessagePassing::runSweeps(int nIterations, double gamma, double* lowerBound) {
  assert(m_type != NONE);
  if (!m_grid_graph) {
    fatalExit(stdout, "\nNot implemented for general graphs yet, exiting!", 1);
  }
  // An empty problem leaves both the labels and *lowerBound as they were.
  if (m_nPixels == 0 || m_nLabels == 0) {
    return;
  }
  switch (m_type) {
    case L1:
    case L2:
    case FIXED_MATRIX:
    case GENERAL:
      // The sweeps label the pixels too.
      generalPasses(nIterations, gamma, lowerBound);
      return;
    case BINARY:
      // The scalar passes compute no bound, so 0 is reported if one is asked for. They do not
      // label the pixels either, hence the separate step after them.
      binaryPasses(nIterations, gamma);
      if (lowerBound != nullptr) {
        *lowerBound = 0;
      }
      computeBinaryLabels();
      return;
    default:
      assert(0);
  }
}

// Labels each pixel from its data difference, the labels already chosen to the left and above, and
// the messages from the right and below, where no label has been chosen yet in this pass.
void SequentialMessagePassing::computeBinaryLabels() {
  const int width = m_width;
  auto label = [&](int p, int x, int y, int) {
    double v = m_DBinary[p];
    if (x > 0) {
      const double w = m_horzWeightsBinary[p - 1];
      // A neighbour labelled 0 adds the weight and pulls towards label 0, and one labelled 1
      // subtracts it.
      v += m_answer[p - 1] != 0 ? -w : w;
    }
    if (y > 0) {
      const double w = m_vertWeightsBinary[p - width];
      v += m_answer[p - width] != 0 ? -w : w;
    }
    if (x < width - 1) {
      v += m_messages[2 * static_cast<std::size_t>(p)];
    }
    if (y < m_height - 1) {
      v += m_messages[2 * static_cast<std::size_t>(p) + 1];
    }
    // v stands for the cost of label 1 minus that of label 0, and a tie goes to 0. A data
    // difference of 1 and a single neighbour, on the left, labelled 1 with weight 3 give -2, hence
    // label 1.
    m_answer[p] = v >= 0 ? 0 : 1;
  };
  labelInWavefront(label);
}

}  // namespace mrfLib
