#pragma once
// The support of the message-passing tests under one namespace: grid energies, optimiser set-up
// and process-ending checks.

#include "death_testing.h"
#include "grid_energy_testing.h"
#include "optimiser_testing.h"

namespace mptest {

using namespace mrfLib;
using namespace mrf_test;

using Energy = GridCosts;

}  // namespace mptest
