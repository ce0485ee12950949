// A progress display on standard error: one line rewritten in place on a terminal, one line per
// report otherwise (a log or a pipe keeps them all), nothing when quiet.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kovarn_examples {

class ProgressLine {
public:
    explicit ProgressLine(bool quiet) : quiet_(quiet), terminal_(isatty(STDERR_FILENO) != 0) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { finish(); }

    void show(const std::string& text) {
        if (quiet_) {
            return;
        }
        if (terminal_) {
            std::fprintf(stderr, "\r%s\033[K", text.c_str());
            open_ = true;
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }

    // Ends the line being rewritten, so that what follows starts on its own line.
    void finish() {
        if (open_) {
            std::fputc('\n', stderr);
            open_ = false;
        }
    }

    bool quiet() const { return quiet_; }

private:
    bool quiet_;
    bool terminal_;
    bool open_ = false;
};

} // namespace kovarn_examples
