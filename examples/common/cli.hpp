// Small command-line helpers shared by the example programs: numbers and sizes parsed in full
// (trailing text is an error), and the exit codes they document.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image.hpp"

namespace kovarn_examples {

// 0 success, 1 usage error, 2 unreadable or unwritable file, 3 not enough memory.
enum ExitCode { exitSuccess = 0, exitUsage = 1, exitFile = 2, exitMemory = 3 };
// The last lines of every program's usage text.
inline constexpr const char* exitText =
    "Exit status: 0 success, 1 usage error, 2 unreadable or unwritable file, 3 not enough\n"
    "memory.\n";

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

// A seed: a whole number from 0 to 2^32 - 1.
inline unsigned parseSeed(const std::string& option, const std::string& text) {
    return static_cast<unsigned>(parseCount(option, text, 4294967295u));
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

// A non-negative finite number.
inline double parseNonNegative(const std::string& option, const std::string& text) {
    const double value = parseNumber(option, text);
    if (!(value >= 0) || value > 1e300) {
        throw UsageError(option + ": a finite number, not negative, got '" + text + "'");
    }
    return value;
}

// What every program takes besides its own options: --help, file arguments, or --synthetic DIR
// with --size WxH.
struct ProgramArguments {
    std::string help; // the usage text
    bool helpShown = false;
    std::vector<std::string> files;
    std::string synthetic;
    std::size_t width = 0;
    std::size_t height = 0;

    ProgramArguments(std::string usage, std::size_t w, std::size_t h)
        : help(std::move(usage)), width(w), height(h) {}

    // Takes argv[i] (and its value): --help (printed to standard output), --synthetic, --size or
    // a file. Throws UsageError for any other option.
    void take(int argc, char** argv, int& i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << help;
            helpShown = true;
        } else if (arg == "--synthetic") {
            synthetic = optionValue(argc, argv, i);
        } else if (arg == "--size") {
            parseSize(optionValue(argc, argv, i), maxImageSide, width, height);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }

    // Whether the run is synthetic; throws UsageError when files are given too, or when a file
    // run does not have the expected count (expected names them).
    bool isSynthetic(std::size_t count, const char* expected) const {
        if (!synthetic.empty()) {
            if (!files.empty()) {
                throw UsageError("--synthetic takes no file arguments");
            }
            return true;
        }
        if (files.size() != count) {
            throw UsageError(std::string("expected ") + expected);
        }
        return false;
    }
};

// Runs a program's body and turns its failures into the documented exit codes, with a
// diagnostic on standard error (and the usage text after a usage error).
template<class BODY>
int runProgram(const char* name, const std::string& usage, BODY body) {
    try {
        return body();
    } catch (const UsageError& e) {
        std::cerr << name << ": " << e.what() << "\n" << usage;
        return exitUsage;
    } catch (const ImageError& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return exitFile;
    } catch (const std::bad_alloc& e) {
        std::cerr << name << ": not enough memory: " << e.what() << "\n";
        return exitMemory;
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return exitUsage;
    }
}

} // namespace kovarn_examples
