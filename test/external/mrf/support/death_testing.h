#pragma once
// Checks of process-ending paths: the MRF library ends the process on usage errors and failed
// allocations, writing a fixed text to standard output or standard error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace mrf_test {

enum class Stream { Stdout, Stderr };

// Expects f to end the process with `status`, writing text that matches `regex` (anchor it with
// ^ and $ to match the whole text) to `stream`. A death test only reads standard error, so a
// text on standard output is checked twice: once with standard output sent into standard error
// (the regex sees it), once with it discarded (then nothing may reach standard error).
template <class F>
void expectExit(Stream stream, int status, const char* regex, F f) {
  if (stream == Stream::Stderr) {
    EXPECT_EXIT(f(), ::testing::ExitedWithCode(status), regex);
    return;
  }
  EXPECT_EXIT((std::fflush(stdout), dup2(2, 1), f()), ::testing::ExitedWithCode(status), regex);
  EXPECT_EXIT((std::freopen("/dev/null", "w", stdout), f()), ::testing::ExitedWithCode(status),
              "^$");
}

// The usual case: a text on standard error and status 1.
template <class F>
void expectExit(const char* regex, F f) {
  expectExit(Stream::Stderr, 1, regex, f);
}

// A text on standard output.
template <class F>
void expectStdoutExit(F f, int status, const char* regex) {
  expectExit(Stream::Stdout, status, regex, f);
}

}  // namespace mrf_test
