#pragma once
// UAI files that may be gzip-compressed, for the programs and the Python module (zlib stays out
// of the model library). A path ending in ".gz" (any case) is inflated as it is parsed, at most
// 1032 bytes per compressed byte (deflate's largest ratio) so a hostile stream cannot grow
// without end, and read under its name without ".gz" (which then chooses the domain, as for
// ".LG.gz"); any other path goes to the model library's reader unchanged.

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>

#include "kovarn/io/uai.hpp"

namespace kovarn_uaifile {

inline bool isGzip(const std::string& path) {
    if (path.size() < 3) {
        return false;
    }
    const std::string tail = path.substr(path.size() - 3);
    return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') &&
        (tail[2] == 'z' || tail[2] == 'Z');
}

// The inflated contents of a gzip file, piece by piece. Throws kovarn::uai::ParseError naming
// the path when it cannot be opened, is a directory, is not gzip data, ends in the middle of
// its data or inflates beyond the limit.
class Inflater {
public:
    explicit Inflater(const std::string& path) : path_(path) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) {
            throw kovarn::uai::ParseError(path, 0, "cannot be opened for reading");
        }
        if (S_ISDIR(info.st_mode)) {
            throw kovarn::uai::ParseError(path, 0, "is a directory, not a file");
        }
        limit_ = 1032.0 * static_cast<double>(S_ISREG(info.st_mode) ? info.st_size : 0) + 65536.0;
        in_ = gzopen(path.c_str(), "rb");
        if (in_ == nullptr) {
            throw kovarn::uai::ParseError(path, 0, "cannot be opened for reading");
        }
    }

    ~Inflater() { close(); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The most bytes the file may inflate to.
    double limit() const noexcept { return limit_; }

    // Up to n inflated bytes into buffer; 0 at the end.
    std::size_t read(char* buffer, std::size_t n) {
        if (in_ == nullptr) {
            return 0;
        }
        const int got =
            gzread(in_, buffer, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 30)));
        if (got < 0) {
            int code = 0;
            const std::string why = gzerror(in_, &code);
            close();
            throw kovarn::uai::ParseError(path_, 0, "is not valid gzip data (" + why + ")");
        }
        if (got == 0) {
            // A stream cut short reads as if it ended there: only the close tells.
            if (close() == Z_BUF_ERROR) {
                throw kovarn::uai::ParseError(path_, 0, "is truncated: its gzip data ends early");
            }
            return 0;
        }
        inflated_ += static_cast<double>(got);
        if (inflated_ > limit_) {
            close();
            throw kovarn::uai::ParseError(path_, 0,
                                          "inflates to more than a gzip file of its size can hold");
        }
        return static_cast<std::size_t>(got);
    }

private:
    int close() {
        const int status = in_ == nullptr ? Z_OK : gzclose(in_);
        in_ = nullptr;
        return status;
    }

    std::string path_;
    gzFile in_ = nullptr;
    double limit_ = 0.0;
    double inflated_ = 0.0;
};

// The inflated contents of the gzip file path, whole.
inline std::string inflateFile(const std::string& path) {
    Inflater inflater(path);
    std::string text;
    char buffer[1 << 16];
    while (const std::size_t got = inflater.read(buffer, sizeof buffer)) {
        text.append(buffer, got);
    }
    return text;
}

// The name a compressed path is read under: without ".gz".
inline std::string innerName(const std::string& path) {
    return isGzip(path) ? path.substr(0, path.size() - 3) : path;
}

inline kovarn::uai::Model readModel(const std::string& path,
                                    const kovarn::uai::ReadOptions& options = {},
                                    kovarn::uai::ReadInfo* info = nullptr) {
    if (!isGzip(path)) {
        return kovarn::uai::readModel(path, options, info);
    }
    // Parsed as it inflates: the text is never held whole.
    Inflater inflater(path);
    return kovarn::uai::readModelFrom(
        [&inflater](char* buffer, std::size_t n) { return inflater.read(buffer, n); },
        static_cast<std::uint64_t>(inflater.limit()), innerName(path), options, info);
}

inline kovarn::uai::Evidence readEvidence(const std::string& path) {
    if (!isGzip(path)) {
        return kovarn::uai::readEvidence(path);
    }
    std::istringstream in(inflateFile(path));
    return kovarn::uai::readEvidence(in, path);
}

} // namespace kovarn_uaifile
