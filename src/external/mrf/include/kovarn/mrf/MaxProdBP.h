#pragma once
// MaxProdBP: loopy max-product belief propagation on a 4-connected grid, in the negative-log
// domain with single-precision messages, damped updates and a fixed schedule of horizontal then
// vertical sweeps. Messages persist across optimize calls and are not reset by clearAnswer.
// The label count is shared by all live objects (OneNodeCluster::numStates): constructing one
// with a label count different from a live one ends the process.

#include "kovarn/mrf/mrf.h"
#include "kovarn/mrf/regions-maxprod.h"

namespace mrfLib {

class MaxProdBP : public MRF {
 public:
  // Allocates the labelling, the messages (all 0) and the clusters. Ends the process with
  // status 1 when another live MaxProdBP has a different label count.
  MaxProdBP(int width, int height, int nLabels, EnergyFunction* e);
  // Non-grid problems are not supported: fails an assertion.
  MaxProdBP(int nPixels, int nLabels, EnergyFunction* e);
  ~MaxProdBP() override;

  double dataEnergy() override;
  double smoothnessEnergy() override;
  // Not supported: fails an assertion.
  void setNeighbors(int pixel1, int pixel2, double weight) override;
  void optimizeAlg(int nIterations) override;
  int* getAnswerPtr() override;
  int getLabel(int pixel) override;
  void setLabel(int pixel, int label) override;
  // All labels 0; the messages are kept.
  void clearAnswer() override;
  // Prints "No optional parameters to set" on standard output and returns.
  void setParameters(int numParam, void* param) override;

  int getWidth() const { return m_width; }
  int getHeight() const { return m_height; }
  int getNLabels() const { return m_nLabels; }
  int getSmoothType() const { return m_smoothKind; }
  bool varWeights() const { return m_hasEdgeWeights; }
  // Weight of the edge from pixel col + row * width to its right (horizontal) or lower
  // (vertical) neighbour; 1 without edge weights, and always 1 for a smoothness callback, to
  // which weights never apply (its weights flag is ignored).
  double getHorizWeight(int row, int col) const;
  double getVertWeight(int row, int col) const;
  // Builds the pairwise matrix psi(s, t) of the edge from pixel1 (label s) to its neighbour
  // pixel2 (label t) in the scratch matrix, element s * n + t, and returns it: the label-pair
  // table times `weight` (the table itself for weight 1), or m_smoothFn(pixel1, pixel2, s, t)
  // for a callback. Read-only for callers: a table's matrix is reused while the weight stays
  // the same.
  float* getPsiMat(int pixel1, int pixel2, double weight);
  // The pairwise matrix built last (n * n floats, element s * n + t); with several threads, the
  // last one the calling thread built.
  float* getScratchMatrix() { return m_scratchMatrix; }

  // Threads that optimize() uses, 1 by default; fewer than 1 ends the process with "The number
  // of threads must be at least 1\n" on standard error, status 1. The rows of a horizontal sweep
  // (and the columns of a vertical one) are independent, so they are shared out among the
  // threads, with the same messages and labelling for every count. A smoothness callback always
  // runs on the calling thread.
  void setThreads(int threads);
  int getThreads() const { return m_threads; }

 protected:
  void setData(DataCostFunction dataFn) override;
  void setData(double* D) override;
  void setSmoothness(double* V) override;
  void setSmoothness(SmoothnessCostFunction smoothFn) override;
  void setSmoothness(int smoothExp, double truncation, double lambda) override;
  void setCues(double* hWeights, double* vWeights) override;
  // Nothing to do: the constructor prepared everything.
  void initializeAlg() override;

 private:
  void BPinitializeAlg();
  void allocateEvidence();
  // The pairwise matrices of one thread of the sweeps: getPsiMat of `self` when matrix is null,
  // else the table's matrix in `matrix`, cached while the weight stays the same.
  // Cache-line aligned: each thread writes its own.
  struct alignas(64) PsiWork {
    MaxProdBP* self;
    float* matrix;
    double weight;
    bool valid;
  };
  static float* pairwiseMatrix(void* work, int p, int q, double weight);
  // psi = V times weight (V itself for weight 1), n * n elements.
  static void scaleTable(float* psi, const double* V, int n, double weight);

  double m_lambda;
  double m_truncation;
  int m_smoothExp;
  int* m_answer;          // owned
  double* m_V;            // owned when m_ownsV
  double* m_D;            // borrowed
  double* m_horzWeights;  // borrowed
  double* m_vertWeights;  // borrowed
  DataCostFunction m_dataFn;
  SmoothnessCostFunction m_smoothFn;
  bool m_ownsV;
  float* m_scratchMatrix;      // owned: n * n pairwise matrix of the message being computed
  float* m_expV;               // owned: data costs as floats, row p for pixel p
  float* m_messages;           // owned: 4 * n floats per pixel
  OneNodeCluster* m_clusters;  // owned: one per pixel
  float* m_newMessage;         // owned: the n floats every cluster's newMessages points to
  double m_psiWeight;          // edge weight of the table matrix now in m_scratchMatrix
  bool m_psiValid;             // m_scratchMatrix holds the table times m_psiWeight
  int m_threads;               // setThreads

  // Number of MaxProdBP objects alive, which share OneNodeCluster::numStates.
  static int s_liveObjects;
};

// Inline: the sweeps call it for every table or callback message.
inline float* MaxProdBP::getPsiMat(int pixel1, int pixel2, double weight) {
  const int n = m_nLabels;
  float* psi = m_scratchMatrix;
  if (m_smoothKind == COST_FUNCTION) {
    m_psiValid = false;
    for (int s = 0; s < n; ++s) {
      for (int t = 0; t < n; ++t) {
        psi[static_cast<std::size_t>(s) * n + t] =
            static_cast<float>(m_smoothFn(pixel1, pixel2, s, t));
      }
    }
  } else if (!m_psiValid || !(weight == m_psiWeight)) {
    // The table's matrix depends on the edge weight alone: rebuilt only when that changes.
    scaleTable(psi, m_V, n, weight);
    m_psiWeight = weight;
    m_psiValid = true;
  }
  return psi;
}

inline void MaxProdBP::scaleTable(float* psi, const double* V, int n, double weight) {
  const std::size_t count = elementCount(n, n);
  if (weight == 1.0) {
    for (std::size_t i = 0; i < count; ++i) psi[i] = static_cast<float>(V[i]);
  } else {
    for (std::size_t i = 0; i < count; ++i) psi[i] = static_cast<float>(V[i] * weight);
  }
}

}  // namespace mrfLib
