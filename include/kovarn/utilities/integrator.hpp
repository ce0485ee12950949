// Integrator: accumulation tag of an inference task that sums over labellings. Only its type
// identity is used; it has no operations.
#pragma once

namespace kovarn {

struct Integrator {};

} // namespace kovarn
