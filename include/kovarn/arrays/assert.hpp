// tensa_detail::Assert: the array library's always-on check. A false condition throws
// std::runtime_error with exactly "Assertion failed." (no expression, file or line).
#pragma once

#include <stdexcept>

namespace tensa {
namespace tensa_detail {

[[noreturn]] inline void assertionFailed() { throw std::runtime_error("Assertion failed."); }

template<class Condition>
inline void Assert(const Condition& condition) {
    if (!condition) {
        assertionFailed();
    }
}

} // namespace tensa_detail
} // namespace tensa
