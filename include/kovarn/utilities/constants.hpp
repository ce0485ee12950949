// Library-wide compile-time constants of the graphical-model library.
// The debug switches are all false: every assertion and argument check is active in every
// build type, whatever NDEBUG says.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovarn {

inline constexpr std::int32_t VERSION_MAJOR = 2;
inline constexpr std::int32_t VERSION_MINOR = 0;
inline constexpr std::int32_t VERSION_PATCH = 2;

// The usual largest factor order; informative only.
inline constexpr std::size_t USUAL_MAX_FACTOR_ORDER = 5;

// When true, KOVARN_ASSERT would compile to nothing. Kept false.
inline constexpr bool NO_DEBUG = false;

// Offset reserved for user-defined function type ids; the model numbers its own types from 0.
inline constexpr std::size_t FUNCTION_TYPE_ID_OFFSET = 16000;

// Further debug and argument-test switches; kept false.
inline constexpr bool SPMA_NO_DEBUG = false;
inline constexpr bool SPMA_NO_ARG_TEST = false;

} // namespace kovarn
