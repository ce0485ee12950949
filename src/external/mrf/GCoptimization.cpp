// GCoptimization, Expansion and Swap: energies of grid and non-grid problems, the label table,
// and the expansion and swap moves, each written as a binary Energy and solved by one cut.

#include "kovarn/mrf/GCoptimization.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <ctime>

namespace mrfLib {

namespace {
// Widens to size_t before a product is formed, so that pixel * label count is not computed in int:
// 100000 pixels times 30000 labels is 3000000000, beyond a 32-bit int. Arguments must not be
// negative, as they would wrap to huge indices.
std::size_t idx(int a) { return static_cast<std::size_t>(a); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// GCoptimization
// ---------------------------------------------------------------------------------------------

GCoptimization::GCoptimization(int width, int height, int nLabels, EnergyFunction* eng)
    : MRF(width, height, nLabels, eng) {
  // Zero sizes pass this test; only negative ones end the program.
  terminateOnError(width < 0 || height < 0 || nLabels < 0, "Illegal negative parameters");
  m_grid_graph = true;
  commonGCinitialization();
}

GCoptimization::GCoptimization(int nPixels, int nLabels, EnergyFunction* eng)
    : MRF(nPixels, nLabels, eng) {
  terminateOnError(nPixels < 0 || nLabels < 0, "Illegal negative parameters");
  m_grid_graph = false;
  // The lists must exist before setNeighbors can add to them. A null result is accepted only for a
  // problem without pixels.
  m_neighbours = allocNeighbourLists(m_nPixels);
  terminateOnError(m_neighbours == nullptr && m_nPixels > 0, "Not enough memory");
  commonGCinitialization();
}

// After the neighbour lists of a non-grid problem: the labelling, all 0, then the scratch array
// and the label table.
void GCoptimization::commonGCinitialization() {
  // Unlike the neighbour lists, a null labelling is fatal even with zero pixels, so allocArray has
  // to return a real pointer for that size too.
  m_labeling = allocArray<int>(elementCount(m_nPixels));
  terminateOnError(m_labeling == nullptr, "out of memory");
  for (int p = 0; p < m_nPixels; ++p) {
    m_labeling[p] = 0;
  }
  // Until setSmoothness builds a table here, m_V is not this object's to free; the destructor and
  // a later setSmoothness both go by this flag.
  m_ownsV = false;
  m_randomLabelOrder = true;
  m_lookupPixVar = allocArray<int>(elementCount(m_nPixels));
  m_labelTable = allocArray<int>(elementCount(m_nLabels));
  terminateOnError(m_lookupPixVar == nullptr || m_labelTable == nullptr, "Not enough memory");
  // The table starts as the identity. Scrambling only exchanges entries, so it remains a
  // permutation of 0..m_nLabels-1 and a sweep over it misses no label.
  for (int i = 0; i < m_nLabels; ++i) {
    m_labelTable[i] = i;
  }
}

GCoptimization::~GCoptimization() {
  delete[] m_labeling;
  // The lists go with their records: nothing else refers to them.
  freeNeighbourLists(m_neighbours, m_nPixels);
  delete[] m_labelTable;
  delete[] m_lookupPixVar;
  // m_V is freed only if setSmoothness(int, double, double) built it.
  if (m_ownsV) {
    delete[] m_V;
  }
}

// Callers use the checked pointers and labels straight after this call, so they rely on fatalExit
// not coming back.
void GCoptimization::terminateOnError(bool error, const char* message) {
  if (error) {
    std::fprintf(stderr, "\n %s \n", message);
    fatalExit(stderr, "", 1);
  }
}

double GCoptimization::dataEnergy() {
  double energy = 0.0;
  if (m_dataKind == COST_ARRAY) {
    const std::size_t n = idx(m_nLabels);
    for (int p = 0; p < m_nPixels; ++p) {
      // m_D holds one row per pixel with m_nLabels costs in it: with 4 labels, pixel 2 at label 3
      // reads index 2 * 4 + 3 = 11.
      energy += m_D[idx(p) * n + idx(m_labeling[p])];
    }
  } else {
    for (int p = 0; p < m_nPixels; ++p) {
      energy += m_dataFn(p, m_labeling[p]);
    }
  }
  return energy;
}

// Sums the cost of the current labelling over the edges, counting a grid edge once, from its right
// or lower pixel. A 3 x 2 grid has 2 * 2 horizontal and 3 vertical edges, so 7 terms.
double GCoptimization::smoothnessEnergy() {
  double energy = 0.0;
  const int* l = m_labeling;
  if (m_grid_graph) {
    if (m_smoothKind != COST_FUNCTION) {
      if (m_hasEdgeWeights) {
        for (int y = 0; y < m_height; ++y) {
          for (int x = 1; x < m_width; ++x) {
            const int p = x + y * m_width;
            // An edge's weight is stored at its left pixel, or at its upper pixel for vertical
            // edges, hence the index p - 1 here and p - m_width below. The moves index the weights
            // in the same way.
            energy += V(l[p], l[p - 1]) * m_horzWeights[p - 1];
          }
        }
        for (int y = 1; y < m_height; ++y) {
          for (int x = 0; x < m_width; ++x) {
            const int p = x + y * m_width;
            energy += V(l[p], l[p - m_width]) * m_vertWeights[p - m_width];
          }
        }
      } else {
        for (int y = 0; y < m_height; ++y) {
          for (int x = 1; x < m_width; ++x) {
            const int p = x + y * m_width;
            energy += V(l[p], l[p - 1]);
          }
        }
        for (int y = 1; y < m_height; ++y) {
          for (int x = 0; x < m_width; ++x) {
            const int p = x + y * m_width;
            energy += V(l[p], l[p - m_width]);
          }
        }
      }
    } else {
      for (int y = 0; y < m_height; ++y) {
        for (int x = 1; x < m_width; ++x) {
          const int p = x + y * m_width;
          // The larger pixel number is passed first here, while an expansion move passes the
          // smaller one first for two move pixels. The two agree when the callback gives the same
          // cost for (p, q, a, b) and (q, p, b, a).
          energy += m_smoothFn(p, p - 1, l[p], l[p - 1]);
        }
      }
      for (int y = 1; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
          const int p = x + y * m_width;
          energy += m_smoothFn(p, p - m_width, l[p], l[p - m_width]);
        }
      }
    }
  } else {
    const bool table = m_smoothKind != COST_FUNCTION;
    for (int i = 0; i < m_nPixels; ++i) {
      forEachNeighbour(m_neighbours[i], [&](int j, double weight) {
        // Takes a pair from the list of its smaller pixel, so the record in the other list does
        // not count it twice. A pixel listed as its own neighbour adds nothing.
        if (j > i) {
          energy += table ? weight * V(l[i], l[j]) : m_smoothFn(i, j, l[i], l[j]);
        }
      });
    }
  }
  return energy;
}

// For non-grid problems only, since a grid derives its neighbours from the pixel number. The
// weight scales table costs; a smoothness callback is used without it. With NDEBUG defined, the
// allocation check is the only test left.
void GCoptimization::setNeighbors(int pixel1, int pixel2, double weight) {
  assert(pixel1 < m_nPixels && pixel1 >= 0 && pixel2 < m_nPixels && pixel2 >= 0);
  assert(m_grid_graph == 0);
  terminateOnError(!addNeighbourPair(m_neighbours, pixel1, pixel2, weight), "Not enough memory");
}

int GCoptimization::getLabel(int pixel) {
  assert(pixel >= 0 && pixel < m_nPixels);
  return m_labeling[pixel];
}

// The moves start from whatever labelling is stored, so this can set a starting point before
// optimizing.
void GCoptimization::setLabel(int pixel, int label) {
  assert(label >= 0 && label < m_nLabels && pixel >= 0 && pixel < m_nPixels);
  m_labeling[pixel] = label;
}

void GCoptimization::clearAnswer() {
  if (m_labeling == nullptr) {
    // A failure, so the status says so.
    fatalExit(stdout, "First initialize algorithm", 1);
  }
  for (int p = 0; p < m_nPixels; ++p) {
    m_labeling[p] = 0;
  }
}

// param must point to a bool, which is read at once and need not outlive the call. With any other
// count than one, the setting stays as it was.
void GCoptimization::setParameters(int numParam, void* param) {
  if (numParam != 1) {
    std::printf(
        "\nInvalid number of parameters, can only set one parameter\\that is boolean label order\n");
    return;
  }
  m_randomLabelOrder = *static_cast<bool*>(param);
}

// Replaces the smoothness table with one built from the three numbers. The old table is freed only
// if it was built here; one that came from elsewhere is just dropped. A null result is accepted
// when there are no labels.
void GCoptimization::setSmoothness(int smoothExp, double truncation, double lambda) {
  double* table = newTruncatedTable(m_nLabels, smoothExp, truncation, lambda);
  if (table == nullptr && m_nLabels > 0) {
    fatalExit(stderr, "Not enough memory!\n", 1);
  }
  if (m_ownsV) {
    delete[] m_V;
  }
  m_V = table;
  m_ownsV = true;
}

// Keeps the pointers without copying, so the arrays must stay valid as long as energies or moves
// read them. Whether they are read at all depends on m_hasEdgeWeights, which is not changed here.
void GCoptimization::setCues(double* hWeights, double* vWeights) {
  m_horzWeights = hWeights;
  m_vertWeights = vWeights;
}

// Shuffles by random exchanges, starting from the order the last sweep left. With zero labels the
// loop does not run, so draw never takes a remainder by zero.
void GCoptimization::scramble_label_table() {
  const int n = m_nLabels;
  if (!m_seededLabelOrder) {
    // This reseeds std::rand for the whole program, not just for this object. The seeded path
    // leaves that shared state alone and uses the object's own generator.
    std::srand(static_cast<unsigned>(static_cast<int>(std::clock())));
  }
  // The generator's raw output modulo n, so that a seed gives the same order on every platform.
  const auto draw = [this, n]() {
    return m_seededLabelOrder ? static_cast<int>(m_labelOrderGenerator() % static_cast<unsigned>(n))
                              : std::rand() % n;
  };
  // 2 * n exchanges, counted in 64 bits so that a huge label count cannot overflow the bound.
  for (long long k = 0; k < 2LL * n; ++k) {
    const int r1 = draw();
    const int r2 = draw();
    // If both draws hit the same slot, the exchange changes nothing.
    const int temp = m_labelTable[r1];
    m_labelTable[r1] = m_labelTable[r2];
    m_labelTable[r2] = temp;
  }
}

// Creates one binary variable per move pixel; entry k belongs to pixel k of the move's list. The
// caller owns the array and deletes it at the end of the move.
Energy::Var* GCoptimization::addVariables(Energy& e, int size, std::FILE* stream,
                                          const char* message) {
  Energy::Var* variables = allocArray<Energy::Var>(elementCount(size));
  if (variables == nullptr) {
    fatalExit(stream, message, 1);
  }
  for (int k = 0; k < size; ++k) {
    variables[k] = e.add_variable();
  }
  return variables;
}

// Adds the data cost of both choices: value 0 takes alpha, value 1 keeps the present label. With a
// row of {5, 2, 9}, label 0 and alpha 1, the term is 2 for value 0 and 5 for value 1. It reads
// m_lookupPixVar as a pixel list, so it must run before the smoothness pass rewrites that array.
void GCoptimization::add_t_links_ARRAY(Energy* e, Energy::Var* variables, int size, int alpha) {
  const std::size_t n = idx(m_nLabels);
  for (int k = 0; k < size; ++k) {
    const int p = m_lookupPixVar[k];
    const double* row = m_D + idx(p) * n;
    e->add_term1(variables[k], row[alpha], row[m_labeling[p]]);
  }
}

void GCoptimization::add_t_links_FnPix(Energy* e, Energy::Var* variables, int size, int alpha) {
  for (int k = 0; k < size; ++k) {
    const int p = m_lookupPixVar[k];
    // Named locals fix the order of the two callback calls; as arguments of add_term1 their order
    // would be unspecified.
    const double keep = m_dataFn(p, m_labeling[p]);
    const double take = m_dataFn(p, alpha);
    e->add_term1(variables[k], take, keep);
  }
}

// ---------------------------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------------------------

Expansion::Expansion(int width, int height, int nLabels, EnergyFunction* eng)
    : GCoptimization(width, height, nLabels, eng) {}

void Expansion::optimizeAlg(int nIterations) { expansion(nIterations); }

// The callable does one sweep and returns the total energy it reached, which lets
// sweepWhileFalling compare sweeps.
double Expansion::expansion(int maxIterations) {
  return sweepWhileFalling(maxIterations, [this] { return oneExpansionIteration(); });
}

// Runs a single move outside the sweep and recomputes the energy from the labelling rather than
// taking it from the cut.
double Expansion::alpha_expansion(int alpha) {
  terminateOnError(alpha < 0 || alpha >= m_nLabels, "Illegal Label to Expand On");
  perform_alpha_expansion(alpha);
  return dataEnergy() + smoothnessEnergy();
}

double Expansion::oneExpansionIteration() {
  // Kind 3 means "not set"; the cost records never produce it.
  terminateOnError(m_dataKind == 3, "You have to set up the data cost before running optimization");
  terminateOnError(m_smoothKind == 3,
                   "You have to set up the smoothness cost before running optimization");
  if (m_randomLabelOrder) {
    scramble_label_table();
  }
  // An interrupt is noticed only between moves, so the labelling is never left half updated and
  // the energy returned below belongs to it.
  for (int i = 0; i < m_nLabels && !pollInterrupt(); ++i) {
    perform_alpha_expansion(m_labelTable[i]);
  }
  return dataEnergy() + smoothnessEnergy();
}

// Lets any pixel not labelled alpha switch to alpha, all decided together by one cut. Pixels
// already at alpha get no variable and act as fixed neighbours. The order is list, variables, data
// terms, smoothness terms, minimize, read back.
void Expansion::perform_alpha_expansion(int alpha) {
  // One energy for all moves: its memory is reused from move to move.
  Energy& e = m_moveEnergy;
  e.reset();

  int size = 0;
  for (int p = 0; p < m_nPixels; ++p) {
    if (m_labeling[p] != alpha) {
      // Packs the move pixels in rising order. Labels {2, 1, 2, 0} with alpha 2 give the list {1,
      // 3} and size 2.
      m_lookupPixVar[size++] = p;
    }
  }
  if (size == 0) {
    return;
  }

  Energy::Var* variables = addVariables(e, size, stdout, "\nOut of memory, exiting");

  // Data terms go first because the smoothness passes overwrite the pixel list in m_lookupPixVar.
  if (m_dataKind == COST_ARRAY) {
    add_t_links_ARRAY(&e, variables, size, alpha);
  } else {
    add_t_links_FnPix(&e, variables, size, alpha);
  }

  if (m_grid_graph) {
    if (m_smoothKind == COST_FUNCTION) {
      expansionGridFn(&e, variables, size, alpha);
    } else {
      expansionGridTable(&e, variables, size, alpha, m_hasEdgeWeights);
    }
  } else if (m_smoothKind == COST_FUNCTION) {
    expansionNonGrid<false>(&e, variables, size, alpha);
  } else {
    expansionNonGrid<true>(&e, variables, size, alpha);
  }

  e.minimize();

  // The pixel list is gone by now, so the scan repeats the first one: same test, same rising
  // order, and k advances for a kept label too. This pairs variable k with its pixel again.
  // Writing alpha is harmless to the scan, as a pixel is tested just once.
  int k = 0;
  for (int p = 0; p < m_nPixels; ++p) {
    if (m_labeling[p] != alpha) {
      if (e.get_var(variables[k]) == 0) {
        m_labeling[p] = alpha;
      }
      ++k;
    }
  }
  delete[] variables;
}

// In every variant the variables are visited from the last to the first; visiting variable k of
// pixel p turns slot p of m_lookupPixVar into p's variable number. Slot p >= k, so the list
// entries still to be read are intact, and every neighbour with a larger number is mapped.

void Expansion::expansionGridTable(Energy* e, Energy::Var* variables, int size, int alpha,
                                   bool weighted) {
  const int* l = m_labeling;
  const double Vaa = V(alpha, alpha);
  for (int k = size - 1; k >= 0; --k) {
    const int p = m_lookupPixVar[k];
    // With the list {1, 3}, k = 1 sets slot 3 to 1, then k = 0 reads pixel 1 from slot 0 and sets
    // slot 1 to 0. Going upwards instead would overwrite slot 1 before it was read.
    m_lookupPixVar[p] = k;
    const int x = p % m_width;
    const int y = p / m_width;
    const int lp = l[p];
    const Energy::Var vp = variables[k];

    // Right and lower neighbours: binary when they are in the move, unary otherwise.
    auto later = [&](int q, double w) {
      const int lq = l[q];
      if (lq == alpha) {
        // The neighbour stays at alpha, so the edge depends on p alone: both at alpha for value 0,
        // or the old label against alpha for value 1.
        e->add_term1(vp, w * Vaa, w * V(lp, alpha));
      } else {
        // The four costs are for the values (0,0), (0,1), (1,0) and (1,1) of p and q. With V 0 for
        // equal and 1 for different labels, w = 3, alpha 2, lp 0 and lq 1, they are 0, 3, 3, 3. A
        // cut can represent the term when first plus last does not exceed the middle two, here 3
        // <= 6.
        e->add_term2(vp, variables[m_lookupPixVar[q]], w * Vaa, w * V(alpha, lq), w * V(lp, alpha),
                     w * V(lp, lq));
      }
    };
    // Left and upper neighbours already labelled alpha; the others are handled from their side.
    auto earlier = [&](int q, double w) {
      if (l[q] == alpha) {
        e->add_term1(vp, w * Vaa, w * V(lp, alpha));
      }
    };

    // The tests on x and y keep p + 1 from reaching into the next row and p + m_width from running
    // past the last one.
    if (x < m_width - 1) later(p + 1, weighted ? m_horzWeights[p] : 1.0);
    if (y < m_height - 1) later(p + m_width, weighted ? m_vertWeights[p] : 1.0);
    if (x > 0) earlier(p - 1, weighted ? m_horzWeights[p - 1] : 1.0);
    if (y > 0) earlier(p - m_width, weighted ? m_vertWeights[p - m_width] : 1.0);
  }
}

void Expansion::expansionGridFn(Energy* e, Energy::Var* variables, int size, int alpha) {
  const int* l = m_labeling;
  for (int k = size - 1; k >= 0; --k) {
    const int p = m_lookupPixVar[k];
    m_lookupPixVar[p] = k;
    const int x = p % m_width;
    const int y = p / m_width;
    const int lp = l[p];
    const Energy::Var vp = variables[k];

    // For a neighbour fixed at alpha; only p's own label is open.
    auto unary = [&](int q) {
      const double keep = m_smoothFn(p, q, lp, alpha);
      const double take = m_smoothFn(p, q, alpha, alpha);
      e->add_term1(vp, take, keep);
    };
    auto later = [&](int q) {
      const int lq = l[q];
      if (lq == alpha) {
        unary(q);
      } else {
        // A to D are the costs of the values (0,0), (0,1), (1,0) and (1,1), as in the table
        // version. They are computed in separate statements so that the callback order is fixed.
        const double D = m_smoothFn(p, q, lp, lq);
        const double C = m_smoothFn(p, q, lp, alpha);
        const double B = m_smoothFn(p, q, alpha, lq);
        const double A = m_smoothFn(p, q, alpha, alpha);
        e->add_term2(vp, variables[m_lookupPixVar[q]], A, B, C, D);
      }
    };

    if (x < m_width - 1) later(p + 1);
    if (y < m_height - 1) later(p + m_width);
    // A left or upper neighbour that is in the move adds the shared edge itself, through its own
    // later call, so only those at alpha are taken here.
    if (x > 0 && l[p - 1] == alpha) unary(p - 1);
    if (y > 0 && l[p - m_width] == alpha) unary(p - m_width);
  }
}

// The table and the callback version differ only in the edge cost; the callback is called in the
// order the terms are written below, and the record weight applies to the table only.
template <bool kTable>
void Expansion::expansionNonGrid(Energy* e, Energy::Var* variables, int size, int alpha) {
  const int* l = m_labeling;
  for (int k = size - 1; k >= 0; --k) {
    const int p = m_lookupPixVar[k];
    m_lookupPixVar[p] = k;
    const int lp = l[p];
    forEachNeighbour(m_neighbours[p], [&](int q, double w) {
      auto cost = [&](int a, int b) { return kTable ? w * V(a, b) : m_smoothFn(p, q, a, b); };
      const int lq = l[q];
      // The alpha neighbour has no variable and is not visited by the loop, so this edge must be
      // added from p's list whichever number is larger.
      if (lq == alpha) {
        const double keep = cost(lp, alpha);
        const double take = cost(alpha, alpha);
        e->add_term1(variables[k], take, keep);
      } else if (p < q) {
        const double D = cost(lp, lq);
        const double C = cost(lp, alpha);
        const double B = cost(alpha, lq);
        const double A = cost(alpha, alpha);
        e->add_term2(variables[k], variables[m_lookupPixVar[q]], A, B, C, D);
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Swap
// ---------------------------------------------------------------------------------------------

Swap::Swap(int width, int height, int nLabels, EnergyFunction* eng)
    : GCoptimization(width, height, nLabels, eng), m_pixels(nullptr) {
  // Swap keeps its pixel list in a separate array, so m_lookupPixVar serves only as the map from
  // pixel to variable and the smoothness passes can run in any order.
  m_pixels = allocArray<int>(elementCount(m_nPixels));
  terminateOnError(m_pixels == nullptr, "Not enough memory");
}

Swap::Swap(int nPixels, int nLabels, EnergyFunction* eng)
    : GCoptimization(nPixels, nLabels, eng), m_pixels(nullptr) {
  m_pixels = allocArray<int>(elementCount(m_nPixels));
  terminateOnError(m_pixels == nullptr, "Not enough memory");
}

Swap::~Swap() { delete[] m_pixels; }

void Swap::optimizeAlg(int nIterations) { swap(nIterations); }

double Swap::swap(int maxIterations) {
  return sweepWhileFalling(maxIterations, [this] { return oneSwapIteration(); });
}

// Equal labels pass the check and change nothing, since both values of a variable then stand for
// the same label.
double Swap::alpha_beta_swap(int alpha, int beta) {
  terminateOnError(alpha < 0 || alpha >= m_nLabels || beta < 0 || beta >= m_nLabels,
                   "Illegal Label to Expand On");
  perform_alpha_beta_swap(alpha, beta);
  return dataEnergy() + smoothnessEnergy();
}

double Swap::oneSwapIteration() {
  if (m_randomLabelOrder) {
    scramble_label_table();
  }
  for (int i = 0; i < m_nLabels; ++i) {
    for (int j = m_nLabels - 1; j >= 0; --j) {
      if (pollInterrupt()) {
        return dataEnergy() + smoothnessEnergy();
      }
      // The comparison lets each unordered pair through once, whatever the shuffle, and skips a
      // label paired with itself. The table {2, 0, 1} gives the moves (0,1), (0,2) and (1,2).
      if (m_labelTable[i] < m_labelTable[j]) {
        perform_alpha_beta_swap(m_labelTable[i], m_labelTable[j]);
      }
    }
  }
  return dataEnergy() + smoothnessEnergy();
}

// Redistributes alpha and beta among the pixels that hold either one; the others keep their labels
// and count as fixed neighbours.
void Swap::perform_alpha_beta_swap(int alpha, int beta) {
  // One energy for all moves: its memory is reused from move to move.
  Energy& e = m_moveEnergy;
  e.reset();

  int size = 0;
  for (int p = 0; p < m_nPixels; ++p) {
    if (m_labeling[p] == alpha || m_labeling[p] == beta) {
      m_pixels[size] = p;
      // Slots of pixels outside the move keep values from earlier use, so the passes below must
      // check a neighbour's label before they read its slot.
      m_lookupPixVar[p] = size;
      ++size;
    }
  }
  if (size == 0) {
    return;
  }

  Energy::Var* variables = addVariables(e, size, stderr, "Not enough memory!\n");

  // Value 0 gives alpha, value 1 beta.
  if (m_dataKind == COST_ARRAY) {
    const std::size_t n = idx(m_nLabels);
    for (int k = 0; k < size; ++k) {
      const double* row = m_D + idx(m_pixels[k]) * n;
      e.add_term1(variables[k], row[alpha], row[beta]);
    }
  } else {
    for (int k = 0; k < size; ++k) {
      const int p = m_pixels[k];
      const double toBeta = m_dataFn(p, beta);
      const double toAlpha = m_dataFn(p, alpha);
      e.add_term1(variables[k], toAlpha, toBeta);
    }
  }

  if (m_grid_graph) {
    if (m_smoothKind == COST_FUNCTION) {
      swapGridFn(&e, variables, size, alpha, beta);
    } else {
      swapGridTable(&e, variables, size, alpha, beta, m_hasEdgeWeights);
    }
  } else if (m_smoothKind == COST_FUNCTION) {
    swapNonGrid<false>(&e, variables, size, alpha, beta);
  } else {
    swapNonGrid<true>(&e, variables, size, alpha, beta);
  }

  e.minimize();

  // m_pixels is untouched by the smoothness passes, so variable k is matched to its pixel
  // directly, without a second scan of the labels.
  for (int k = 0; k < size; ++k) {
    m_labeling[m_pixels[k]] = e.get_var(variables[k]) == 1 ? beta : alpha;
  }
  delete[] variables;
}

// A pair of two move pixels is added once: on a grid from its right or lower pixel, in a
// neighbour list from the pixel with the smaller number.

void Swap::swapGridTable(Energy* e, Energy::Var* variables, int size, int alpha, int beta,
                         bool weighted) {
  const int* l = m_labeling;
  // A pair of move pixels can only end in these four label combinations, so the costs are read
  // once for the whole move and just scaled by the edge weight.
  const double Vaa = V(alpha, alpha);
  const double Vab = V(alpha, beta);
  const double Vba = V(beta, alpha);
  const double Vbb = V(beta, beta);
  for (int k = 0; k < size; ++k) {
    const int p = m_pixels[k];
    const int x = p % m_width;
    const int y = p / m_width;
    const Energy::Var vp = variables[k];

    // The neighbour keeps its label lq, leaving p to choose between alpha (value 0) and beta
    // (value 1).
    auto unary = [&](int lq, double w) { e->add_term1(vp, w * V(alpha, lq), w * V(beta, lq)); };
    auto earlier = [&](int q, double w) {
      const int lq = l[q];
      if (lq == alpha || lq == beta) {
        e->add_term2(vp, variables[m_lookupPixVar[q]], w * Vaa, w * Vab, w * Vba, w * Vbb);
      } else {
        unary(lq, w);
      }
    };
    auto later = [&](int q, double w) {
      const int lq = l[q];
      // Only fixed neighbours are taken on this side. If q is in the move, its own earlier call
      // adds the shared edge, and adding it here too would double its cost.
      if (lq != alpha && lq != beta) {
        unary(lq, w);
      }
    };

    if (x > 0) earlier(p - 1, weighted ? m_horzWeights[p - 1] : 1.0);
    if (y > 0) earlier(p - m_width, weighted ? m_vertWeights[p - m_width] : 1.0);
    if (x < m_width - 1) later(p + 1, weighted ? m_horzWeights[p] : 1.0);
    if (y < m_height - 1) later(p + m_width, weighted ? m_vertWeights[p] : 1.0);
  }
}

void Swap::swapGridFn(Energy* e, Energy::Var* variables, int size, int alpha, int beta) {
  const int* l = m_labeling;
  for (int k = 0; k < size; ++k) {
    const int p = m_pixels[k];
    const int x = p % m_width;
    const int y = p / m_width;
    const Energy::Var vp = variables[k];

    auto unary = [&](int q) {
      const int lq = l[q];
      // The beta cost is asked for first but passed second, because value 1 means beta.
      const double toBeta = m_smoothFn(p, q, beta, lq);
      const double toAlpha = m_smoothFn(p, q, alpha, lq);
      e->add_term1(vp, toAlpha, toBeta);
    };
    auto earlier = [&](int q) {
      const int lq = l[q];
      if (lq == alpha || lq == beta) {
        // Both pixels are open, so their present labels play no part: the first index is p's value
        // and the second q's, with 0 for alpha and 1 for beta.
        const double D = m_smoothFn(p, q, beta, beta);
        const double C = m_smoothFn(p, q, beta, alpha);
        const double B = m_smoothFn(p, q, alpha, beta);
        const double A = m_smoothFn(p, q, alpha, alpha);
        e->add_term2(vp, variables[m_lookupPixVar[q]], A, B, C, D);
      } else {
        unary(q);
      }
    };
    auto later = [&](int q) {
      const int lq = l[q];
      if (lq != alpha && lq != beta) {
        unary(q);
      }
    };

    if (x > 0) earlier(p - 1);
    if (y > 0) earlier(p - m_width);
    if (x < m_width - 1) later(p + 1);
    if (y < m_height - 1) later(p + m_width);
  }
}

// As for the expansion move: one version for the table and the callback.
template <bool kTable>
void Swap::swapNonGrid(Energy* e, Energy::Var* variables, int size, int alpha, int beta) {
  const int* l = m_labeling;
  for (int k = 0; k < size; ++k) {
    const int p = m_pixels[k];
    forEachNeighbour(m_neighbours[p], [&](int q, double w) {
      auto cost = [&](int a, int b) { return kTable ? w * V(a, b) : m_smoothFn(p, q, a, b); };
      const int lq = l[q];
      // A fixed neighbour is not visited by this loop, so its edge is added from p's side without
      // regard to the pixel numbers. The numbers matter only when both pixels are in the move.
      if (lq != alpha && lq != beta) {
        const double toBeta = cost(beta, lq);
        const double toAlpha = cost(alpha, lq);
        e->add_term1(variables[k], toAlpha, toBeta);
      } else if (p < q) {
        const double D = cost(beta, beta);
        const double C = cost(beta, alpha);
        const double B = cost(alpha, beta);
        const double A = cost(alpha, alpha);
        e->add_term2(variables[k], variables[m_lookupPixVar[q]], A, B, C, D);
      }
    });
  }
}

}  // namespace mrfLib
