// ICM: greedy raster sweeps over a grid; energies of grid and non-grid problems.

#include "kovarn/mrf/ICM.h"

#include <cassert>
#include <cstddef>

namespace mrfLib {

namespace {
// Lowers an energy on a grid by visiting the pixels in raster order and giving each the label that
// is cheapest for the current labels of its neighbours. optimizeAlg asks localEnergies for the
// cost of each label at one pixel and writes the winner straight into m_answer, so later pixels of
// the same sweep already see it. dataEnergy and smoothnessEnergy evaluate the labelling held in
// m_answer, the latter also for neighbour lists. Both terms come from arrays or callbacks, chosen
// by m_dataKind and m_smoothKind, and must be set before a sweep or an energy is requested.
const char kOutOfMemory[] = "\nNot enough memory, exiting";
}  // namespace

ICM::ICM(int width, int height, int nLabels, EnergyFunction* eng)
    : MRF(width, height, nLabels, eng) {
  ICM::initializeAlg();
}

ICM::ICM(int nPixels, int nLabels, EnergyFunction* eng) : MRF(nPixels, nLabels, eng) {
  ICM::initializeAlg();
}

ICM::~ICM() {
  delete[] m_answer;
  freeNeighbourLists(m_neighbours, m_nPixels);
  // m_V is deleted only while m_ownsV is set, which setSmoothness below does for the table it
  // builds.
  if (m_ownsV) {
    delete[] m_V;
  }
}

void ICM::initializeAlg() {
  // The new labelling is allocated and zeroed before it replaces the old one, so this method can
  // run again on an object that already holds labels.
  int* answer = allocArray<int>(elementCount(m_nPixels));
  if (answer == nullptr) {
    fatalExit(stdout, kOutOfMemory, 1);
  }
  for (int p = 0; p < m_nPixels; ++p) {
    answer[p] = 0;
  }
  delete[] m_answer;
  m_answer = answer;

  if (!m_grid_graph) {
    LinkedBlockList* lists = allocNeighbourLists(m_nPixels);
    if (lists == nullptr) {
      fatalExit(stdout, "Not enough memory,exiting", 1);
    }
    // Edges added before this run are not part of the energy afterwards.
    freeNeighbourLists(m_neighbours, m_nPixels);
    m_neighbours = lists;
  }
}

void ICM::clearAnswer() {
  for (int p = 0; p < m_nPixels; ++p) {
    m_answer[p] = 0;
  }
}

void ICM::setParameters(int, void*) { fatalExit(stdout, "No optional parameters to set", 1); }

void ICM::setSmoothness(int smoothExp, double truncation, double lambda) {
  // The new table is complete before an owned one from an earlier call is released.
  double* V = newTruncatedTable(m_nLabels, smoothExp, truncation, lambda);
  if (V == nullptr) {
    fatalExit(stderr, "Not enough memory!\n", 1);
  }
  if (m_ownsV) {
    delete[] m_V;
  }
  m_V = V;
  m_ownsV = true;
}

void ICM::setCues(double* hWeights, double* vWeights) {
  // Only the pointers are kept, so the arrays must outlive the sweeps and energy calls. Entry p of
  // hWeights belongs to the edge from p to p + 1, entry p of vWeights to the edge from p to p +
  // m_width.
  m_horzWeights = hWeights;
  m_vertWeights = vWeights;
}

void ICM::setNeighbors(int pixel1, int pixel2, double weight) {
  assert(!m_grid_graph);
  assert(pixel1 < m_nPixels && pixel1 >= 0 && pixel2 < m_nPixels && pixel2 >= 0);
  // The edge is recorded at both ends. Adding the same pair twice makes two records, and
  // smoothnessEnergy then counts both.
  if (!addNeighbourPair(m_neighbours, pixel1, pixel2, weight)) {
    fatalExit(stdout, kOutOfMemory, 1);
  }
}

// Fills E with what pixel (x, y) would pay for each label while its neighbours keep their current
// labels. E needs room for m_nLabels values.
void ICM::localEnergies(int x, int y, double* E) {
  const std::size_t n = static_cast<std::size_t>(m_nLabels);
  const int p = x + y * m_width;
  // The costs of one pixel lie side by side, so pixel 3 with 5 labels uses entries 15 to 19.
  // Widening before the multiplication keeps large grids from overflowing int.
  const std::size_t base = static_cast<std::size_t>(p) * n;

  if (m_dataKind == COST_ARRAY) {
    for (std::size_t l = 0; l < n; ++l) {
      E[l] = m_D[base + l];
    }
  } else {
    for (int l = 0; l < m_nLabels; ++l) {
      E[l] = m_dataFn(p, l);
    }
  }

  // Neighbours in the order left, upper, right, lower.
  const bool hasLeft = x > 0;
  const bool hasUp = y > 0;
  const bool hasRight = x < m_width - 1;
  const bool hasDown = y < m_height - 1;

  if (m_smoothKind != COST_FUNCTION) {
    // Up to four (row of V at the neighbour's label, edge weight) terms, in neighbour order;
    // each label's sum is formed in that order, one term after the other.
    const double* rows[4];
    double weights[4];
    int k = 0;
    auto term = [&](int q, double w) {
      // The neighbour's label picks the row and the pixel's own label the column. With 4 labels
      // and a neighbour labelled 2, label 1 reads m_V[9].
      rows[k] = m_V + static_cast<std::size_t>(m_answer[q]) * n;
      weights[k] = w;
      ++k;
    };
    const bool weighted = m_hasEdgeWeights;
    // A weight is stored at the left or upper end of its edge, so the first two terms read it at
    // the neighbour and the last two at p.
    if (hasLeft) term(p - 1, weighted ? m_horzWeights[p - 1] : 1.0);
    if (hasUp) term(p - m_width, weighted ? m_vertWeights[p - m_width] : 1.0);
    if (hasRight) term(p + 1, weighted ? m_horzWeights[p] : 1.0);
    if (hasDown) term(p + m_width, weighted ? m_vertWeights[p] : 1.0);
    if (k == 4) {
      // Interior pixel: one fused pass.
      for (std::size_t l = 0; l < n; ++l) {
        double e = E[l];
        e += rows[0][l] * weights[0];
        e += rows[1][l] * weights[1];
        e += rows[2][l] * weights[2];
        e += rows[3][l] * weights[3];
        E[l] = e;
      }
    } else {
      // Border pixels have fewer than four terms. A grid of one pixel has none, and E keeps the
      // data costs alone.
      for (int t = 0; t < k; ++t) {
        for (std::size_t l = 0; l < n; ++l) {
          E[l] += rows[t][l] * weights[t];
        }
      }
    }
  } else {
    // The neighbour is the first pixel argument and its label the first label, as the callback
    // contract reads: (pixel1, pixel2, label of pixel1, label of pixel2).
    if (hasLeft) {
      const int a = m_answer[p - 1];
      for (int l = 0; l < m_nLabels; ++l) E[l] += m_smoothFn(p - 1, p, a, l);
    }
    if (hasUp) {
      const int a = m_answer[p - m_width];
      for (int l = 0; l < m_nLabels; ++l) E[l] += m_smoothFn(p - m_width, p, a, l);
    }
    if (hasRight) {
      const int a = m_answer[p + 1];
      for (int l = 0; l < m_nLabels; ++l) E[l] += m_smoothFn(p + 1, p, a, l);
    }
    if (hasDown) {
      const int a = m_answer[p + m_width];
      for (int l = 0; l < m_nLabels; ++l) E[l] += m_smoothFn(p + m_width, p, a, l);
    }
  }
}

void ICM::optimizeAlg(int nIterations) {
  double* E = allocArray<double>(elementCount(m_nLabels));
  if (E == nullptr) {
    fatalExit(stdout, kOutOfMemory, 1);
  }
  if (!m_grid_graph) {
    delete[] E;
    fatalExit(stdout, "\nICM is not implemented for nongrids yet!", 1);
  }

  // Without labels there is nothing to choose.
  for (; nIterations > 0 && m_nLabels > 0; --nIterations) {
    // Interrupts are polled before a row starts, so no row is left half updated, and rows already
    // done keep their new labels.
    for (int y = 0; y < m_height && !pollInterrupt(); ++y) {
      for (int x = 0; x < m_width; ++x) {
        localEnergies(x, y, E);
        // Strictly better only, so ties keep the smaller label. Written without a branch:
        // with noisy costs the comparison is unpredictable.
        int label = 0;
        double best = E[0];
        // Costs 3, 1, 1, 2 give label 1: it beats the 3 of label 0, and the equal cost of label 2
        // does not replace it.
        for (int l = 1; l < m_nLabels; ++l) {
          const bool better = best > E[l];
          best = better ? E[l] : best;
          label = better ? l : label;
        }
        m_answer[x + y * m_width] = label;
      }
    }
  }

  delete[] E;
}

// The labels in m_answer index the cost table unchecked, so they must lie in [0, m_nLabels).
double ICM::dataEnergy() {
  const std::size_t n = static_cast<std::size_t>(m_nLabels);
  double energy = 0.0;
  if (m_dataKind == COST_ARRAY) {
    for (int p = 0; p < m_nPixels; ++p) {
      energy += m_D[static_cast<std::size_t>(p) * n + static_cast<std::size_t>(m_answer[p])];
    }
  } else {
    for (int p = 0; p < m_nPixels; ++p) {
      energy += m_dataFn(p, m_answer[p]);
    }
  }
  return energy;
}

double ICM::smoothnessEnergy() {
  const std::size_t n = static_cast<std::size_t>(m_nLabels);
  const bool table = m_smoothKind != COST_FUNCTION;
  auto V = [&](int a, int b) {
    return m_V[static_cast<std::size_t>(a) * n + static_cast<std::size_t>(b)];
  };
  double energy = 0.0;

  if (!m_grid_graph) {
    for (int i = 0; i < m_nPixels; ++i) {
      forEachNeighbour(m_neighbours[i], [&](int q, double weight) {
        // Both ends hold a record of the edge, and only the end with the smaller index counts it.
        // An edge between 2 and 5 is added at i = 2 and passed over at i = 5.
        if (q > i) {  // each edge once
          energy += table ? weight * V(m_answer[i], m_answer[q])
                          : m_smoothFn(i, q, m_answer[i], m_answer[q]);
        }
      });
    }
    return energy;
  }

  for (int y = 0; y < m_height; ++y) {
    // Starting at x = 1 meets each horizontal edge at its right end, so a row of three pixels
    // gives the pairs 1-0 and 2-1.
    for (int x = 1; x < m_width; ++x) {
      const int p = x + y * m_width;
      if (!table) {
        energy += m_smoothFn(p, p - 1, m_answer[p], m_answer[p - 1]);
      } else {
        const double w = m_hasEdgeWeights ? m_horzWeights[p - 1] : 1.0;
        energy += V(m_answer[p], m_answer[p - 1]) * w;
      }
    }
  }
  // Vertical edges are met at their lower end, while their weight is read at the upper one.
  for (int y = 1; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x) {
      const int p = x + y * m_width;
      if (!table) {
        energy += m_smoothFn(p, p - m_width, m_answer[p], m_answer[p - m_width]);
      } else {
        const double w = m_hasEdgeWeights ? m_vertWeights[p - m_width] : 1.0;
        energy += V(m_answer[p], m_answer[p - m_width]) * w;
      }
    }
  }
  return energy;
}

}  // namespace mrfLib
