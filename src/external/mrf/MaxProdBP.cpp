// MaxProdBP: allocation, cost hand-over, the sweep schedule and the message updates.

#include "kovarn/mrf/MaxProdBP.h"

#include <cassert>
#include <cstdio>

namespace mrfLib {

int MaxProdBP::s_liveObjects = 0;

namespace {
const char kNoMemory[] = "\nNot enough memory, exiting";
const float kDamping = 0.8f;  // weight of the new message in a damped update
}  // namespace

// Per-call work memory of optimizeAlg.
struct MaxProdBP::Work {
  float* sum;     // the sender's incoming messages other than the receiver's, n floats
  float* energy;  // data cost minus sum, n floats
  int* v;         // distance-transform vertices, n ints
  float* z;       // distance-transform boundaries, n + 1 floats
};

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

  m_answer = allocArray<int>(elementCount(m_nPixels));
  m_scratchMatrix = allocArray<float>(elementCount(n, n));
  m_clusters = allocArray<OneNodeCluster>(elementCount(m_nPixels));
  if (m_answer == nullptr || m_scratchMatrix == nullptr || m_clusters == nullptr) {
    fatalExit(stdout, kNoMemory, 1);
  }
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
      c.inMessages[d] = m_messages + (4 * static_cast<std::size_t>(p) + d) * n;
      c.newMessages[d] = m_newMessage;
    }
    c.localEvidence = nullptr;
  }
}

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

void MaxProdBP::initializeAlg() {}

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

void MaxProdBP::setData(double* D) {
  m_D = D;
  allocateEvidence();
  const std::size_t count = elementCount(m_nPixels, m_nLabels);
  for (std::size_t i = 0; i < count; ++i) {
    m_expV[i] = static_cast<float>(D[i]);
  }
}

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

double MaxProdBP::getHorizWeight(int row, int col) const {
  // A callback gets no weight arrays (initialize() never hands them over).
  return m_hasEdgeWeights && m_smoothKind != COST_FUNCTION ? m_horzWeights[col + row * m_width]
                                                           : 1.0;
}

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

void MaxProdBP::sendMessage(int p, int q, int skip, int into, double weight, Work& work) {
  const int n = m_nLabels;
  const OneNodeCluster& from = m_clusters[p];
  float* const out = from.newMessages[into];
  float* const S = work.sum;
  for (int j = 0; j < n; ++j) {
    S[j] = 0;
  }
  for (int d = 0; d < 4; ++d) {
    if (d != skip) {
      const float* in = from.inMessages[d];
      for (int j = 0; j < n; ++j) {
        S[j] += in[j];
      }
    }
  }
  const float* e = from.localEvidence;

  if (getSmoothType() == COST_TRUNCATED) {
    float* h = work.energy;
    for (int j = 0; j < n; ++j) {
      h[j] = e[j] - S[j];
    }
    const float cap = static_cast<float>(weight * m_truncation * m_lambda);
    const float slope = static_cast<float>(weight * m_lambda);
    if (m_smoothExp == 1) {
      l1_dist_trans_comp(cap, slope, out, h, n);
    } else {
      l2_dist_trans_comp(cap, slope, out, h, n, work.v, work.z);
    }
  } else {
    // Pairwise matrix psi(s, t), s the label of p and t that of q, at s * n + t.
    const float* psi = getPsiMat(p, q, weight);
    // out[t] = max over s of (S[s] - e[s] - psi(s, t)); row by row for cache locality, the
    // first s still winning ties.
    float* g = work.energy;
    for (int s = 0; s < n; ++s) {
      g[s] = S[s] - e[s];
    }
    for (int t = 0; t < n; ++t) {
      out[t] = g[0] - psi[t];
    }
    for (int s = 1; s < n; ++s) {
      const float* row = psi + static_cast<std::size_t>(s) * n;
      for (int t = 0; t < n; ++t) {
        // An unconditional store, so that the loop over t vectorises.
        const float c = g[s] - row[t];
        const float o = out[t];
        out[t] = c > o ? c : o;
      }
    }
  }

  const float first = out[0];
  float* const stored = m_clusters[q].inMessages[into];
  const float keep = 1.0f - kDamping;
  for (int j = 0; j < n; ++j) {
    stored[j] = kDamping * (out[j] - first) + keep * stored[j];
  }
}

void MaxProdBP::optimizeAlg(int nIterations) {
  if (!m_grid_graph) {
    fatalExit(stdout, "\nMaxProdBP is not implemented for nongrids yet!", 1);
  }
  const int n = m_nLabels;
  if (m_nPixels == 0 || n == 0) {
    return;
  }
  Work work;
  work.sum = allocArray<float>(elementCount(n));
  work.energy = allocArray<float>(elementCount(n));
  work.v = allocArray<int>(elementCount(n));
  work.z = allocArray<float>(elementCount(n + 1LL));
  if (work.sum == nullptr || work.energy == nullptr || work.v == nullptr || work.z == nullptr) {
    fatalExit(stdout, kNoMemory, 1);
  }

  using D = OneNodeCluster::Direction;
  for (int iter = 0; iter < nIterations; ++iter) {
    for (int y = 0; y < m_height; ++y) {
      const int row = y * m_width;
      for (int x = 0; x < m_width - 1; ++x) {
        sendMessage(row + x, row + x + 1, D::FROM_RIGHT, D::FROM_LEFT, getHorizWeight(y, x), work);
      }
      for (int x = m_width - 1; x >= 1; --x) {
        sendMessage(row + x, row + x - 1, D::FROM_LEFT, D::FROM_RIGHT, getHorizWeight(y, x - 1),
                    work);
      }
    }
    for (int x = 0; x < m_width; ++x) {
      for (int y = 0; y < m_height - 1; ++y) {
        const int p = x + y * m_width;
        sendMessage(p, p + m_width, D::FROM_DOWN, D::FROM_UP, getVertWeight(y, x), work);
      }
      for (int y = m_height - 1; y >= 1; --y) {
        const int p = x + y * m_width;
        sendMessage(p, p - m_width, D::FROM_UP, D::FROM_DOWN, getVertWeight(y - 1, x), work);
      }
    }
  }

  // Largest belief, the smallest label on ties.
  float* belief = work.sum;
  for (int p = 0; p < m_nPixels; ++p) {
    const OneNodeCluster& c = m_clusters[p];
    for (int j = 0; j < n; ++j) {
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

  delete[] work.sum;
  delete[] work.energy;
  delete[] work.v;
  delete[] work.z;
}

}  // namespace mrfLib
