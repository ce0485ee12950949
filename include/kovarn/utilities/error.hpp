// RuntimeError: the library's own exception. Its text is "Kovarn error: " followed by the
// message it was built with; it is a std::runtime_error, so handlers of that type catch it.
#pragma once

#include <stdexcept>
#include <string>

namespace kovarn {

class RuntimeError : public std::runtime_error {
public:
    explicit RuntimeError(const std::string& message)
        : std::runtime_error("Kovarn error: " + message) {}
    ~RuntimeError() override = default;
};

} // namespace kovarn
