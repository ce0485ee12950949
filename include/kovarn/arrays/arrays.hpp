// The array library: coordinate orders, geometry, strided views and owning arrays.
#pragma once

#include "kovarn/arrays/assert.hpp"
#include "kovarn/arrays/constants.hpp"
#include "kovarn/arrays/coordinate_order.hpp"
#include "kovarn/arrays/geometry.hpp"
#include "kovarn/arrays/matrix.hpp"
#include "kovarn/arrays/tensa.hpp"
#include "kovarn/arrays/vector.hpp"
#include "kovarn/arrays/view.hpp"
