#pragma once
// SequentialMessagePassing: the state and sweeps shared by TRWS (beliefs weighted by one half,
// lower bound) and BPS (full beliefs, no bound) on a 4-connected grid.
// Each pixel p owns the message of its edge to the right, H(p), and of its edge downwards, W(p);
// an edge's one message is added to the beliefs of both its pixels and holds the message towards
// the pixel that updates it next. Messages persist between optimize calls; clearAnswer zeroes them.
// The store holds just these 2 * n doubles per pixel. The sweeps of the vector-message types run
// in the variant for the processor's instruction set, all giving bit-identical results. A failed allocation (other than the table of
// a smoothness callback) ends the process with "Not enough memory!\n" on standard error, status 1.

#include <cstddef>

#include "kovarn/mrf/mrf.h"

namespace mrfLib {

class SequentialMessagePassing : public MRF {
 public:
  // Smoothness types; L1 on two labels becomes BINARY in initializeAlg.
  enum Type { NONE = 0, L1 = 1, L2 = 2, FIXED_MATRIX = 3, GENERAL = 4, BINARY = 5 };

  ~SequentialMessagePassing() override;

  double dataEnergy() override;
  // 0 for a non-grid problem.
  double smoothnessEnergy() override;
  // Not supported: prints "Not implemented" on standard output, exit status 1.
  void setNeighbors(int pixel1, int pixel2, double weight) override;
  int* getAnswerPtr() override;
  int getLabel(int pixel) override;
  void setLabel(int pixel, int label) override;
  // All labels 0 and, once allocated, all messages 0.
  void clearAnswer() override;
  // Prints "No optional parameters to set" on standard output, exit status 1.
  void setParameters(int numParam, void* param) override;

  // Threads that optimize() and the labelling use, 1 by default; fewer than 1 ends the process
  // with "The number of threads must be at least 1\n" on standard error, status 1. Messages,
  // bounds and labellings are bit-identical for every count: the pixels of a sweep run as a
  // wavefront, each reading what it reads in the one-thread sweep. At most one thread per row
  // is used, and a smoothness callback that is not tabulated always runs on the calling thread.
  void setThreads(int threads);
  int getThreads() const;

 protected:
  SequentialMessagePassing(int width, int height, int nLabels, EnergyFunction* e);
  SequentialMessagePassing(int nPixels, int nLabels, EnergyFunction* e);

  void setData(DataCostFunction dataFn) override;
  void setData(double* D) override;
  void setSmoothness(double* V) override;
  // Tabulates the callback (2 * nPixels * nLabels^2 doubles); when that cannot be allocated the
  // callback is called during the sweeps instead.
  void setSmoothness(SmoothnessCostFunction smoothFn) override;
  void setSmoothness(int smoothExp, double truncation, double lambda) override;
  void setCues(double* hWeights, double* vWeights) override;
  void initializeAlg() override;

  // Runs nIterations forward and backward sweeps with belief weight gamma, then labels the
  // pixels. With lowerBound non-null, each backward sweep writes its bound there (0 for BINARY).
  void runSweeps(int nIterations, double gamma, double* lowerBound);

  int m_type;
  double m_truncation;
  double m_lambda;
  int* m_answer;                // owned
  double* m_V;                  // owned when m_ownsV
  double* m_D;                  // owned when m_ownsD
  double* m_DBinary;            // owned; BINARY: D(p, 1) - D(p, 0)
  double* m_horzWeights;        // borrowed
  double* m_vertWeights;        // borrowed
  double* m_horzWeightsBinary;  // owned; BINARY: weight of the edge (p, p + 1)
  double* m_vertWeightsBinary;  // owned; BINARY: weight of the edge (p, p + width)
  DataCostFunction m_dataFn;
  SmoothnessCostFunction m_smoothFn;
  bool m_ownsV;
  bool m_ownsD;
  double* m_messages;  // owned; H(p) at 2 * n * p, W(p) at 2 * n * p + n (BINARY: 2p, 2p + 1)
  std::size_t m_messageBytes;
  double* m_transposedV;  // owned; FIXED_MATRIX: element s * n + t holds m_V[t * n + s]
  int m_threads;          // setThreads

 private:
  void construct();
  // Forward and backward sweeps of the types with vector messages.
  void generalPasses(int nIterations, double gamma, double* lowerBound);
  void binaryPasses(int nIterations, double gamma);
  void computeBinaryLabels();
  // Threads asked for the sweeps and the labelling (the wavefront may use fewer).
  int wavefrontThreads() const;
  // label(p, x, y, thread) for every pixel, after its left and upper neighbours.
  template <class Label>
  void labelInWavefront(Label& label);
  // Weight of the edge whose left or upper pixel is p.
  double horzWeight(int p) const { return m_hasEdgeWeights ? m_horzWeights[p] : 1.0; }
  double vertWeight(int p) const { return m_hasEdgeWeights ? m_vertWeights[p] : 1.0; }
};

}  // namespace mrfLib
