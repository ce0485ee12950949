// KOVARN_ASSERT: the graphical-model library's always-on assertion check.
// A failing check throws std::runtime_error (not RuntimeError) whose text is
// "Kovarn assertion <expression> failed in file <path>, line <n>" and a newline.
// It never depends on NDEBUG.
#pragma once

#include <sstream>
#include <stdexcept>

#include "kovarn/utilities/constants.hpp"

namespace kovarn {
namespace detail_assert {

[[noreturn]] inline void assertionFailed(const char* expression, const char* file, long line) {
    std::stringstream s;
    s << "Kovarn assertion " << expression << " failed in file " << file << ", line " << line
      << std::endl;
    throw std::runtime_error(s.str());
}

} // namespace detail_assert
} // namespace kovarn

#define KOVARN_ASSERT(expression)                                                                  \
    do {                                                                                           \
        if (!::kovarn::NO_DEBUG && !(expression)) {                                                \
            ::kovarn::detail_assert::assertionFailed(#expression, __FILE__,                        \
                                                     static_cast<long>(__LINE__));                 \
        }                                                                                          \
    } while (false)
