#pragma once
// Test hook of the MRF library's allocation function, for tests that make allocations fail.
// Not installed: user code has no use for it.

namespace mrfLib {

// After `count` further allocArray calls have been attempted, every later one fails (returns
// null). A negative count, the default, turns the hook off.
void setAllocationFailureCountdown(long count);

}  // namespace mrfLib
