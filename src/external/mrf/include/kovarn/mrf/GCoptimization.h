#pragma once
// GCoptimization: common base of the graph-cut optimisers Expansion and Swap. It keeps the
// labelling and the costs, evaluates the energy on grids and on non-grid problems (edges from
// setNeighbors), owns the label table that fixes the order in which moves try labels, and adds the
// data terms of an expansion move to a binary Energy. Every move is one minimum cut.
// Owns the labelling, the label table, the scratch array, the neighbour lists with their records
// and a table built from truncated-distance parameters; cost arrays and callbacks are borrowed.
// The label-pair table is read as m_V[a + b * nLabels] (it is symmetric).

#include <random>

#include "kovarn/mrf/LinkedBlockList.h"
#include "kovarn/mrf/energy.h"
#include "kovarn/mrf/mrf.h"

namespace mrfLib {

class GCoptimization : public MRF {
 public:
  // Grid problem. Negative sizes end the process ("Illegal negative parameters"), as do failed
  // allocations ("out of memory" for the labelling, "Not enough memory" otherwise), all on
  // standard error with status 1.
  GCoptimization(int width, int height, int nLabels, EnergyFunction* eng);
  // Non-grid problem; edges are added with setNeighbors before optimisation.
  GCoptimization(int nPixels, int nLabels, EnergyFunction* eng);
  ~GCoptimization() override;

  double dataEnergy() override;
  double smoothnessEnergy() override;
  // Non-grid problems only; both pixels in [0, nPixels) (assertions). Adds the edge once to each
  // end's list; each edge must be added once.
  void setNeighbors(int pixel1, int pixel2, double weight) override;
  void optimizeAlg(int nIterations) override = 0;
  int* getAnswerPtr() override { return m_labeling; }
  // pixel in [0, nPixels) (assertion).
  int getLabel(int pixel) override;
  // label in [0, nLabels), pixel in [0, nPixels) (assertion).
  void setLabel(int pixel, int label) override;
  // Sets every label to 0.
  void clearAnswer() override;
  // numParam 1: param points to a bool, the random label order setting. Any other count prints
  // a message on standard output and changes nothing.
  void setParameters(int numParam, void* param) override;

  // If error, writes "\n <message> \n" to standard error and ends the process with status 1.
  static void terminateOnError(bool error, const char* message);
  // True: the label table is shuffled before every sweep (the default).
  void setLabelOrder(bool randomOrder) { m_randomLabelOrder = randomOrder; }
  // From now on the shuffles draw from a generator of this optimiser seeded with seed, never
  // from srand/rand, so that the label order is reproducible and independent of other code.
  void setLabelOrderSeed(unsigned seed) {
    m_labelOrderGenerator.seed(seed);
    m_seededLabelOrder = true;
  }
  // Makes 2 * nLabels exchanges of randomly drawn entries: drawn from the seeded generator after
  // setLabelOrderSeed, otherwise from rand after reseeding srand from clock().
  void scramble_label_table();

 protected:
  void setData(DataCostFunction dataFn) override { m_dataFn = dataFn; }
  void setData(double* D) override { m_D = D; }
  void setSmoothness(double* V) override { m_V = V; }
  void setSmoothness(SmoothnessCostFunction smoothFn) override { m_smoothFn = smoothFn; }
  // Builds the owned table min(truncation, |i - j|^smoothExp) * lambda.
  void setSmoothness(int smoothExp, double truncation, double lambda) override;
  void setCues(double* hWeights, double* vWeights) override;
  void initializeAlg() override {}

  // Data terms of an expansion move on alpha: variable k stands for pixel m_lookupPixVar[k];
  // value 0 gives it alpha, value 1 keeps its label.
  void add_t_links_ARRAY(Energy* e, Energy::Var* variables, int size, int alpha);
  void add_t_links_FnPix(Energy* e, Energy::Var* variables, int size, int alpha);
  // Adds `size` variables to e and returns their handles in a new array (free with delete[]).
  // When the array cannot be allocated, writes `message` on `stream` and ends the process with
  // status 1.
  static Energy::Var* addVariables(Energy& e, int size, std::FILE* stream, const char* message);
  // The sweep loop: after a first sweep, further sweeps run while the total energy strictly falls,
  // at most maxIterations in all. sweep() runs one and returns the energy after it; the result is
  // the energy after the last.
  template <class Sweep>
  double sweepWhileFalling(int maxIterations, Sweep sweep) {
    double energy = dataEnergy() + smoothnessEnergy();
    double newEnergy = sweep();
    for (int k = 2; newEnergy < energy && k <= maxIterations; ++k) {
      energy = newEnergy;
      newEnergy = sweep();
    }
    return newEnergy;
  }

  // Table value of the label pair (a, b).
  double V(int a, int b) const {
    return m_V[static_cast<std::size_t>(a) +
               static_cast<std::size_t>(b) * static_cast<std::size_t>(m_nLabels)];
  }
  // Data cost of label l at pixel p, from the array or the callback.
  double D(int p, int l) const {
    return m_dataKind == COST_ARRAY
        ? m_D[static_cast<std::size_t>(p) * static_cast<std::size_t>(m_nLabels) +
              static_cast<std::size_t>(l)]
        : m_dataFn(p, l);
  }

  int* m_labeling = nullptr;  // owned
  bool m_randomLabelOrder = true;
  bool m_ownsV = false;
  double* m_D = nullptr;                    // borrowed
  double* m_V = nullptr;                    // owned when m_ownsV, else borrowed
  double* m_vertWeights = nullptr;          // borrowed
  double* m_horzWeights = nullptr;          // borrowed
  LinkedBlockList* m_neighbours = nullptr;  // owned, with the records; null for grid problems
  int* m_labelTable = nullptr;              // owned
  int* m_lookupPixVar = nullptr;            // owned: move pixels, then the pixel-to-variable map
  Energy m_moveEnergy;                      // the energy of every move, reset between moves
  DataCostFunction m_dataFn = nullptr;
  SmoothnessCostFunction m_smoothFn = nullptr;
  std::mt19937 m_labelOrderGenerator;
  bool m_seededLabelOrder = false;

 private:
  void commonGCinitialization();
};

// Alpha-expansion: each sweep tries, for every label alpha in label-table order, the move in
// which any set of pixels switches to alpha; sweeps repeat while the energy falls.
class Expansion : public GCoptimization {
 public:
  Expansion(int width, int height, int nLabels, EnergyFunction* eng);

  // Sweeps (at most nIterations, at least one) while the energy falls.
  void optimizeAlg(int nIterations) override;

  // Sweeps while the energy strictly falls, at most maxIterations; returns the final energy.
  double expansion(int maxIterations = 1000000000);
  // One expansion move on alpha; ends the process for a label out of range
  // ("Illegal Label to Expand On"). Returns the total energy afterwards.
  double alpha_expansion(int alpha);

 private:
  double oneExpansionIteration();
  void perform_alpha_expansion(int alpha);
  void expansionGridFn(Energy* e, Energy::Var* variables, int size, int alpha);
  void expansionGridTable(Energy* e, Energy::Var* variables, int size, int alpha, bool weighted);
  // Non-grid problems: kTable for a table (record weights applied), else the callback.
  template <bool kTable>
  void expansionNonGrid(Energy* e, Energy::Var* variables, int size, int alpha);
};

// Alpha-beta swap: each sweep tries, for every unordered pair of labels, the move in which the
// pixels labelled alpha or beta choose between the two; sweeps repeat while the energy falls.
class Swap : public GCoptimization {
 public:
  Swap(int width, int height, int nLabels, EnergyFunction* eng);
  Swap(int nPixels, int nLabels, EnergyFunction* eng);
  ~Swap() override;

  // Sweeps (at most nIterations, at least one) while the energy falls.
  void optimizeAlg(int nIterations) override;

  // Sweeps while the energy strictly falls, at most maxIterations; returns the final energy.
  double swap(int maxIterations = 1000000000);
  // One swap move on (alpha, beta); ends the process for a label out of range
  // ("Illegal Label to Expand On"). Returns the total energy afterwards.
  double alpha_beta_swap(int alpha, int beta);

 private:
  double oneSwapIteration();
  void perform_alpha_beta_swap(int alpha, int beta);
  void swapGridFn(Energy* e, Energy::Var* variables, int size, int alpha, int beta);
  void swapGridTable(Energy* e, Energy::Var* variables, int size, int alpha, int beta,
                     bool weighted);
  template <bool kTable>
  void swapNonGrid(Energy* e, Energy::Var* variables, int size, int alpha, int beta);

  int* m_pixels;  // owned: the pixels of the current move
};

}  // namespace mrfLib
