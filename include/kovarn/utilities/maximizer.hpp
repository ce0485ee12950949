// Maximizer: accumulation tag of an inference task that maximises. Only its type identity is
// used; it has no operations.
#pragma once

namespace kovarn {

struct Maximizer {};

} // namespace kovarn
