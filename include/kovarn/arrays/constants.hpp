// Compile-time constants of the array library. Both check switches are false: every invariant
// and argument check of the library runs in every build type.
#pragma once

#include "kovarn/arrays/coordinate_order.hpp"

namespace tensa {

// Constness parameter of a view: read-only or writable elements.
inline constexpr bool Const = true;
inline constexpr bool Mutable = false;

// Coordinate order used when a caller names none.
inline constexpr CoordinateOrder defaultOrder = FirstCoordinateFastest;

// When true, invariant checks (resp. argument checks) would be compiled out. Kept false.
inline constexpr bool TENSA_NO_DEBUG = false;
inline constexpr bool TENSA_NO_ARG_TEST = false;

// Tag type for constructors that leave elements uninitialised.
struct SkipInitializationType {};
inline constexpr SkipInitializationType SkipInitialization{};

} // namespace tensa
