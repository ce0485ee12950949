// CoordinateOrder: which coordinate varies fastest in memory (or in scalar-index order).
#pragma once

namespace tensa {

enum CoordinateOrder {
    // The last coordinate has stride 1; each earlier stride is the product of the extents after it.
    LastCoordinateFastest = 0,
    // The first coordinate has stride 1; each later stride is the product of the extents before it.
    FirstCoordinateFastest = 1
};

} // namespace tensa
