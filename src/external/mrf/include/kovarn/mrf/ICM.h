#pragma once
// ICM: iterated conditional modes. Each sweep visits the grid pixels in raster order and gives
// each the label of least local energy (data cost plus the four neighbour terms, neighbours at
// their current labels); ties keep the smaller label. Non-grid problems can be described and
// evaluated but not optimised. Owns its labelling, its truncated-cost table and its neighbour
// lists with their records; the cost arrays and callbacks are borrowed.

#include "kovarn/mrf/LinkedBlockList.h"
#include "kovarn/mrf/mrf.h"

namespace mrfLib {

class ICM : public MRF {
 public:
  // Allocation failures end the process ("\nNot enough memory, exiting" or
  // "Not enough memory,exiting" on standard output, status 1).
  ICM(int width, int height, int nLabels, EnergyFunction* eng);
  ICM(int nPixels, int nLabels, EnergyFunction* eng);
  ~ICM() override;

  double dataEnergy() override;
  double smoothnessEnergy() override;
  // Non-grid problems only (assertion); both pixels in [0, nPixels) (assertion). Edges added
  // before initialize() are dropped by it; duplicates are not detected.
  void setNeighbors(int pixel1, int pixel2, double weight) override;
  // Exactly nIterations sweeps (none for nIterations <= 0); ends the process for a non-grid problem.
  void optimizeAlg(int nIterations) override;
  int* getAnswerPtr() override { return m_answer; }
  int getLabel(int pixel) override { return m_answer[pixel]; }
  void setLabel(int pixel, int label) override { m_answer[pixel] = label; }
  void clearAnswer() override;
  // ICM has no parameters: always ends the process.
  void setParameters(int numParam, void* param) override;

 protected:
  void setData(DataCostFunction dataFn) override { m_dataFn = dataFn; }
  void setData(double* D) override { m_D = D; }
  void setSmoothness(double* V) override { m_V = V; }
  void setSmoothness(SmoothnessCostFunction smoothFn) override { m_smoothFn = smoothFn; }
  // Builds the owned table min(|i - j|^smoothExp, truncation) * lambda.
  void setSmoothness(int smoothExp, double truncation, double lambda) override;
  void setCues(double* hWeights, double* vWeights) override;
  // Replaces the labelling (undefined until clearAnswer or setLabel) and, for a non-grid
  // problem, the neighbour lists, freeing the old ones.
  void initializeAlg() override;

 private:
  // Local energy of every label of grid pixel p into E (m_nLabels entries).
  void localEnergies(int x, int y, double* E);

  int* m_answer = nullptr;          // owned
  double* m_V = nullptr;            // owned when m_ownsV, else borrowed
  double* m_D = nullptr;            // borrowed
  double* m_horzWeights = nullptr;  // borrowed
  double* m_vertWeights = nullptr;  // borrowed
  DataCostFunction m_dataFn = nullptr;
  SmoothnessCostFunction m_smoothFn = nullptr;
  bool m_ownsV = false;
  LinkedBlockList* m_neighbours = nullptr;  // owned, with the records; null for grid problems
};

}  // namespace mrfLib
