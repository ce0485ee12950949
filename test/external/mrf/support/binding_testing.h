#pragma once
// Scoped binding of the problem that cost callbacks read. Optimisers take plain function
// pointers, so a callback finds its problem through one process-wide slot per problem type;
// Binding sets the slot for its lifetime and restores the previous problem afterwards, so
// bindings must nest (the usual order of locals).

#include <cassert>

namespace mrf_test {

template <class Problem>
const Problem*& boundSlot() {
  static const Problem* problem = nullptr;
  return problem;
}

// The problem of the innermost live Binding of this type.
template <class Problem>
const Problem& bound() {
  assert(boundSlot<Problem>() != nullptr && "no problem bound for the cost callbacks");
  return *boundSlot<Problem>();
}

template <class Problem>
class Binding {
 public:
  explicit Binding(const Problem& problem) : previous_(boundSlot<Problem>()) {
    boundSlot<Problem>() = &problem;
  }
  ~Binding() { boundSlot<Problem>() = previous_; }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

 private:
  const Problem* previous_;  // borrowed
};

}  // namespace mrf_test
