// Small command-line helpers shared by the example programs: numbers and sizes parsed in full
// (trailing text is an error), and the exit codes they document.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kovarn_examples {

// 0 success, 1 usage error, 2 unreadable or unwritable file.
enum ExitCode { exitSuccess = 0, exitUsage = 1, exitFile = 2 };

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline double parseNumber(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) {
        throw UsageError(option + ": not a number: '" + text + "'");
    }
    return value;
}

inline std::size_t parseCount(const std::string& option, const std::string& text,
                              std::size_t largest) {
    const double value = parseNumber(option, text);
    if (value < 0 || value != static_cast<double>(static_cast<std::size_t>(value)) ||
        value > static_cast<double>(largest)) {
        throw UsageError(option + ": expected a whole number from 0 to " + std::to_string(largest) +
                         ", got '" + text + "'");
    }
    return static_cast<std::size_t>(value);
}

// "WxH" with both sides from 2 to largest.
inline void parseSize(const std::string& text, std::size_t largest, std::size_t& width,
                      std::size_t& height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) {
        throw UsageError("--size: expected WxH, got '" + text + "'");
    }
    width = parseCount("--size", text.substr(0, x), largest);
    height = parseCount("--size", text.substr(x + 1), largest);
    if (width < 2 || height < 2) {
        throw UsageError("--size: each side must be at least 2, got '" + text + "'");
    }
}

// The value that follows option at argv[i]; advances i.
inline std::string optionValue(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        throw UsageError(std::string(argv[i]) + ": missing value");
    }
    ++i;
    return argv[i];
}

} // namespace kovarn_examples
