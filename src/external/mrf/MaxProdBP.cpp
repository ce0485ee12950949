// MaxProdBP: allocation, cost hand-over, the sweep schedule and the message updates.

#include "kovarn/mrf/MaxProdBP.h"

#include <cassert>
#include <cstdio>

#include "message_kernels.h"

namespace mrfLib {

// Labels a grid by max-product message passing: it prepares messages, evidence and pairwise
// matrices, lets kernels::runMaxProduct update the messages, and picks the label with the largest
// belief at each pixel. The constructor allocates and zeroes the messages, and setData must have
// filled the float evidence before optimizeAlg runs. optimizeAlg does not clear the messages
// itself. Live objects share one static label count in OneNodeCluster, and s_liveObjects tells
// when it may change.
int MaxProdBP::s_liveObjects = 0;

namespace {
const char kNoMemory[] = "\nNot enough memory, exiting";
}  // namespace

MaxProdBP::MaxProdBP(int width, int height, int nLabels, EnergyFunction* e)
    : MRF(width, height, nLabels, e) {
  BPinitializeAlg();
}

MaxProdBP::MaxProdBP(int nPixels, int nLabels, EnergyFunction* e) : MRF(nPixels, nLabels, e) {
  BPinitializeAlg();
}

void MaxProdBP::BPinitializeAlg() {
  const int n = m_nLabels;
  // The clusters of every live object read the one static label count.
  if (s_liveObjects > 0 && OneNodeCluster::numStates != n) {
    fatalExit(stderr, "MaxProdBP: all live MaxProdBP objects must have the same number of labels\n",
              1);
  }
  m_lambda = 0;
  m_truncation = 0;
  m_smoothExp = 0;
  m_V = nullptr;
  m_D = nullptr;
  m_horzWeights = nullptr;
  m_vertWeights = nullptr;
  m_dataFn = nullptr;
  m_smoothFn = nullptr;
  m_ownsV = false;
  m_expV = nullptr;
  m_messages = nullptr;
  m_newMessage = nullptr;
  m_psiWeight = 0;
  m_psiValid = false;
  m_threads = 1;

  m_answer = allocArray<int>(elementCount(m_nPixels));
  m_scratchMatrix = allocArray<float>(elementCount(n, n));
  m_clusters = allocArray<OneNodeCluster>(elementCount(m_nPixels));
  if (m_answer == nullptr || m_scratchMatrix == nullptr || m_clusters == nullptr) {
    fatalExit(stdout, kNoMemory, 1);
  }
  // The check above has passed, so with other objects alive this writes the value already there.
  // An object with 16 labels rules out one with 8 until it is destroyed.
  OneNodeCluster::numStates = n;
  ++s_liveObjects;

  if (!m_grid_graph) {
    assert(0);
  }

  const std::size_t count = elementCount(4, m_nPixels, n);
  m_messages = allocArray<float>(count);
  m_newMessage = allocArray<float>(elementCount(n));
  if (m_messages == nullptr || m_newMessage == nullptr) {
    fatalExit(stdout, "\nNot enough memory for messages, exiting", 1);
  }
  for (std::size_t i = 0; i < count; ++i) {
    m_messages[i] = 0;
  }
  for (int p = 0; p < m_nPixels; ++p) {
    OneNodeCluster& c = m_clusters[p];
    for (int d = 0; d < 4; ++d) {
      // The store is ordered by pixel, then direction, then label. With 8 labels, direction 3 of
      // pixel 2 starts at (4 * 2 + 3) * 8 = 88.
      c.inMessages[d] = m_messages + (4 * static_cast<std::size_t>(p) + d) * n;
      // All clusters point at the same buffer of n floats, so it holds one new message at a time.
      c.newMessages[d] = m_newMessage;
    }
    c.localEvidence = nullptr;
  }
}

// The cost and weight arrays handed in by the caller are not deleted. Once the count falls to
// zero, the next object may use another number of labels.
MaxProdBP::~MaxProdBP() {
  delete[] m_answer;
  delete[] m_messages;
  if (m_ownsV) {
    delete[] m_V;
  }
  delete[] m_clusters;
  delete[] m_newMessage;
  delete[] m_scratchMatrix;
  delete[] m_expV;
  --s_liveObjects;
}

// Nothing is left to do here, as the constructors have run BPinitializeAlg.
void MaxProdBP::initializeAlg() {}

// The clusters hold raw pointers into m_expV, so each must be pointed at the new array whenever it
// is replaced. The callers fill in the values.
void MaxProdBP::allocateEvidence() {
  delete[] m_expV;
  m_expV = allocArray<float>(elementCount(m_nPixels, m_nLabels));
  if (m_expV == nullptr) {
    fatalExit(stdout, "", 1);
  }
  for (int p = 0; p < m_nPixels; ++p) {
    m_clusters[p].localEvidence = m_expV + static_cast<std::size_t>(p) * m_nLabels;
  }
}

// The costs are converted to float once. Later changes to D reach dataEnergy, which reads m_D, but
// not the evidence used by the sweeps.
void MaxProdBP::setData(double* D) {
  m_D = D;
  allocateEvidence();
  const std::size_t count = elementCount(m_nPixels, m_nLabels);
  for (std::size_t i = 0; i < count; ++i) {
    m_expV[i] = static_cast<float>(D[i]);
  }
}

// The callback is tabulated for the sweeps, while dataEnergy calls it directly.
void MaxProdBP::setData(DataCostFunction dataFn) {
  m_dataFn = dataFn;
  allocateEvidence();
  for (int p = 0; p < m_nPixels; ++p) {
    for (int l = 0; l < m_nLabels; ++l) {
      m_expV[static_cast<std::size_t>(p) * m_nLabels + l] = static_cast<float>(dataFn(p, l));
    }
  }
}

void MaxProdBP::setSmoothness(double* V) { m_V = V; }

void MaxProdBP::setSmoothness(SmoothnessCostFunction smoothFn) { m_smoothFn = smoothFn; }

void MaxProdBP::setSmoothness(int smoothExp, double truncation, double lambda) {
  // The parameters are kept beside the table because optimizeAlg passes them to the kernels.
  m_smoothExp = smoothExp;
  m_truncation = truncation;
  m_lambda = lambda;
  m_ownsV = true;
  m_V = newTruncatedTable(m_nLabels, smoothExp, truncation, lambda);
  if (m_V == nullptr) {
    fatalExit(stderr, "Not enough memory!\n", 1);
  }
}

void MaxProdBP::setCues(double* hWeights, double* vWeights) {
  m_horzWeights = hWeights;
  m_vertWeights = vWeights;
}

void MaxProdBP::setNeighbors(int, int, double) { assert(0); }

void MaxProdBP::setParameters(int, void*) { std::fputs("No optional parameters to set", stdout); }

int* MaxProdBP::getAnswerPtr() { return m_answer; }

int MaxProdBP::getLabel(int pixel) { return m_answer[pixel]; }

void MaxProdBP::setLabel(int pixel, int label) { m_answer[pixel] = label; }

void MaxProdBP::clearAnswer() {
  for (int p = 0; p < m_nPixels; ++p) {
    m_answer[p] = 0;
  }
}

// Weight of the edge from (row, col) to the pixel on its right, stored at the left end.
double MaxProdBP::getHorizWeight(int row, int col) const {
  // A callback gets no weight arrays (initialize() never hands them over).
  return m_hasEdgeWeights && m_smoothKind != COST_FUNCTION ? m_horzWeights[col + row * m_width]
                                                           : 1.0;
}

// Weight of the edge from (row, col) to the pixel below, stored at the upper end.
double MaxProdBP::getVertWeight(int row, int col) const {
  return m_hasEdgeWeights && m_smoothKind != COST_FUNCTION ? m_vertWeights[col + row * m_width]
                                                           : 1.0;
}

double MaxProdBP::dataEnergy() {
  double energy = 0;
  for (int p = 0; p < m_nPixels; ++p) {
    energy += m_dataKind == COST_ARRAY ? m_D[static_cast<std::size_t>(p) * m_nLabels + m_answer[p]]
                                       : m_dataFn(p, m_answer[p]);
  }
  return energy;
}

double MaxProdBP::smoothnessEnergy() {
  const int n = m_nLabels;
  const bool table = m_smoothKind != COST_FUNCTION;
  // The first pixel's label picks the row of the table. In a grid of width 4, pixel 5 is paired
  // with pixel 4 using horizontal weight 4, and with pixel 1 using vertical weight 1.
  auto edge = [&](int p, int q, double w) {
    return table ? m_V[static_cast<std::size_t>(m_answer[p]) * n + m_answer[q]] * w
                 : m_smoothFn(p, q, m_answer[p], m_answer[q]);
  };
  double energy = 0;
  for (int y = 0; y < m_height; ++y) {
    for (int x = 1; x < m_width; ++x) {
      const int p = x + y * m_width;
      energy += edge(p, p - 1, getHorizWeight(y, x - 1));
    }
  }
  for (int y = 1; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x) {
      const int p = x + y * m_width;
      energy += edge(p, p - m_width, getVertWeight(y - 1, x));
    }
  }
  return energy;
}

// Gives the kernels the matrix of one edge, with work being the PsiWork of one thread. A null
// matrix sends the request to getPsiMat. The other threads scale m_V themselves and can ignore p
// and q, because a smoothness callback restricts the run to one thread.
float* MaxProdBP::pairwiseMatrix(void* work, int p, int q, double weight) {
  PsiWork& w = *static_cast<PsiWork*>(work);
  if (w.matrix == nullptr) {
    return w.self->getPsiMat(p, q, weight);
  }
  // The matrix is rebuilt only when the weight changes. The valid flag covers the first request,
  // where a weight of 0 would match the initial value although the matrix is still unfilled.
  if (!w.valid || !(weight == w.weight)) {
    scaleTable(w.matrix, w.self->m_V, w.self->m_nLabels, weight);
    w.weight = weight;
    w.valid = true;
  }
  return w.matrix;
}

void MaxProdBP::setThreads(int threads) {
  if (threads < 1) {
    fatalExit(stderr, "The number of threads must be at least 1\n", 1);
  }
  m_threads = threads;
}

void MaxProdBP::optimizeAlg(int nIterations) {
  if (!m_grid_graph) {
    fatalExit(stdout, "\nMaxProdBP is not implemented for nongrids yet!", 1);
  }
  const int n = m_nLabels;
  // With no pixels or no labels the labelling is left as it is.
  if (m_nPixels == 0 || n == 0) {
    return;
  }
  kernels::MaxProductArgs args;
  args.width = m_width;
  args.height = m_height;
  args.n = n;
  // The kernels get 0 unless the smoothness is of the truncated kind, then 1 for exponent 1 and 2
  // for any other.
  args.smoothExp = getSmoothType() != COST_TRUNCATED ? 0 : m_smoothExp == 1 ? 1 : 2;
  args.messages = m_messages;
  args.evidence = m_expV;
  // A callback gets no weights (initialize() never hands them over).
  const bool weighted = m_hasEdgeWeights && m_smoothKind != COST_FUNCTION;
  args.hWeights = weighted ? m_horzWeights : nullptr;
  args.vWeights = weighted ? m_vertWeights : nullptr;
  args.lambda = m_lambda;
  args.truncation = m_truncation;
  args.psi = &pairwiseMatrix;
  // A callback is only ever called from one thread.
  const int threads = m_smoothKind == COST_FUNCTION ? 1 : m_threads;
  args.threads = threads;
  // Thread 0 builds its matrices with getPsiMat, the others in their own.
  PsiWork* psiWork = allocArray<PsiWork>(elementCount(threads));
  void** contexts = allocArray<void*>(elementCount(threads));
  using kernels::threadStride;
  const std::size_t matrixStride = threadStride<float>(elementCount(n, n));
  // Thread 0 needs no matrix here, so thread t uses slice t - 1. With 4 threads there are 3
  // slices, and thread 3 starts at 2 * matrixStride.
  float* matrices = allocArray<float>(elementCount(threads - 1, matrixStride));
  args.contexts = contexts;
  args.sum = allocArray<float>(elementCount(threads, threadStride<float>(n)));
  args.energy =
      allocArray<float>(elementCount(threads, threadStride<float>(n + 2LL * kernels::kPadding)));
  // A single thread writes straight into the buffer shared by the clusters. Several threads need a
  // slice each, so a separate array is used and its first slice copied back afterwards.
  args.out = threads == 1 ? m_newMessage
                          : allocArray<float>(elementCount(threads, threadStride<float>(n)));
  args.v = allocArray<int>(elementCount(threads, threadStride<int>(n)));
  args.z = allocArray<float>(elementCount(threads, threadStride<float>(n + 1LL)));
  if (psiWork == nullptr || contexts == nullptr || matrices == nullptr || args.sum == nullptr ||
      args.energy == nullptr || args.out == nullptr || args.v == nullptr || args.z == nullptr) {
    fatalExit(stdout, kNoMemory, 1);
  }
  for (int t = 0; t < threads; ++t) {
    psiWork[t] = {this, t == 0 ? nullptr : matrices + (t - 1) * matrixStride, 0, false};
    // The contexts point into psiWork, which therefore has to stay allocated until the sweeps have
    // returned.
    contexts[t] = &psiWork[t];
  }
  kernels::runMaxProduct(kernels::selectedIsa(), args, nIterations);
  if (args.out != m_newMessage) {
    // The shared buffer of the clusters holds the last new message of the calling thread.
    for (int j = 0; j < n; ++j) {
      m_newMessage[j] = args.out[j];
    }
    delete[] args.out;
  }
  delete[] psiWork;
  delete[] contexts;
  delete[] matrices;

  // Largest belief, the smallest label on ties.
  float* belief = args.sum;
  // The beliefs reuse the start of args.sum, which is why that buffer is deleted only after this
  // loop.
  for (int p = 0; p < m_nPixels; ++p) {
    const OneNodeCluster& c = m_clusters[p];
    for (int j = 0; j < n; ++j) {
      // Evidence is a cost and is subtracted, so a larger belief is better. Incoming values 1, 0,
      // 2, 0 with a cost of 2 give a belief of 1.
      belief[j] = c.inMessages[0][j] + c.inMessages[1][j] + c.inMessages[2][j] +
          c.inMessages[3][j] - c.localEvidence[j];
    }
    int best = 0;
    for (int j = 1; j < n; ++j) {
      if (belief[j] > belief[best]) {
        best = j;
      }
    }
    m_answer[p] = best;
  }

  delete[] args.sum;
  delete[] args.energy;
  delete[] args.v;
  delete[] args.z;
}

}  // namespace mrfLib
