// Shared helpers of the tests that check failure texts: the text a call throws, and a check
// that a call fails a KOVARN_ASSERT on a given expression.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kovarn/utilities/error.hpp"

namespace kovarn_test {

// Runs f and returns the text of the std::runtime_error it throws; a note instead when it
// throws the library's own error or nothing.
template<class F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const kovarn::RuntimeError&) {
        return "wrong type: RuntimeError";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// Runs f, which must throw the plain assertion error for expression, whose text is
// "Kovarn assertion <expression> failed in file <path>, line <n>" and a newline; with file
// given, path must end in file.
template<class F>
void expectAssertion(F&& f, const std::string& expression, const std::string& file = "") {
    try {
        f();
        ADD_FAILURE() << "no exception for " << expression;
    } catch (const kovarn::RuntimeError& e) {
        ADD_FAILURE() << "library error instead of an assertion: " << e.what();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        const std::string head = "Kovarn assertion " + expression + " failed in file ";
        EXPECT_EQ(what.compare(0, head.size(), head), 0) << what;
        const std::size_t line = what.find(", line ", head.size());
        ASSERT_NE(line, std::string::npos) << what;
        if (!file.empty()) {
            const std::string path = what.substr(head.size(), line - head.size());
            EXPECT_GE(path.size(), file.size()) << what;
            EXPECT_EQ(
                path.compare(path.size() - std::min(path.size(), file.size()), file.size(), file),
                0)
                << what;
        }
        EXPECT_EQ(what.back(), '\n') << what;
    }
}

} // namespace kovarn_test
