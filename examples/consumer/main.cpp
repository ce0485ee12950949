// Smallest user of the installed package: includes a header of each side and
// links the MRF library.
#include "mrf.h"

#include <cstdio>

int main() {
  double data[2] = {0.0, 1.0};
  mrfLib::DataCost cost(data);
  std::printf("kind %d\n", cost.m_kind);
  return cost.m_kind == 1 ? 0 : 1;
}
