#pragma once
// Per-pixel message views of MaxProdBP and the distance transforms of its truncated costs.
// Messages and beliefs are negative energies (larger is better), in single precision.

namespace mrfLib {

// One pixel's view into the message store of a MaxProdBP; it owns nothing.
struct OneNodeCluster {
  // Index of an incoming message by the neighbour it comes from.
  enum Direction { FROM_UP = 0, FROM_DOWN = 1, FROM_LEFT = 2, FROM_RIGHT = 3 };

  float* inMessages[4];   // borrowed: numStates floats each
  float* newMessages[4];  // borrowed: the shared buffer a new message is computed into
  float* localEvidence;   // borrowed: the pixel's data costs, numStates floats

  // Label count of the live MaxProdBP objects (they must all agree).
  static int numStates;
};

}  // namespace mrfLib

// out[i] = -min(min over j of (h[j] + slope * |i - j|), min over j of h[j] + cap), K >= 1.
void l1_dist_trans_comp(float cap, float slope, float* out, const float* h, int K);
// out[i] = -min(min over j of (h[j] + coef * (i - j)^2), min over j of h[j] + cap), K >= 1, with
// work memory v (K ints) and z (K + 1 floats). With coef 0 every out[i] is -min h.
void l2_dist_trans_comp(float cap, float coef, float* out, const float* h, int K, int* v, float* z);
// The same with work memory allocated per call; allocation failure ends the process with
// "Not enough memory!\n" on standard error, status 1.
void l2_dist_trans_comp(float cap, float coef, float* out, const float* h, int K);
