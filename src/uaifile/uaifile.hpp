#pragma once
// UAI files that may be gzip-compressed, for the programs and the Python module (zlib stays out
// of the model library). A path ending in ".gz" (any case) is inflated in memory, at most 1032
// bytes per compressed byte (deflate's largest ratio) so a hostile stream cannot grow without
// end, and read under its name without ".gz" (which then chooses the domain, as for ".LG.gz");
// any other path goes to the model library's reader unchanged.

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// The size a regular gzip file states for its contents (its last four bytes: the size of the last
// member modulo 2^32), capped at limit; 0 when it cannot be read. A hint that spares the
// inflated text its growth by doubling, not a promise.
inline std::size_t inflatedSizeHint(const std::string& path, double limit) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    unsigned char tail[4] = {0, 0, 0, 0};
    const bool read = std::fseek(file, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, file) == 4;
    std::fclose(file);
    if (!read) {
        return 0;
    }
    std::uint32_t stated = 0;
    for (int i = 3; i >= 0; --i) {
        stated = stated << 8 | tail[i];
    }
    return static_cast<std::size_t>(std::min(static_cast<double>(stated), limit));
}

// The inflated contents of the gzip file path. Throws kovarn::uai::ParseError naming path when
// it cannot be opened, is a directory, is not gzip data or inflates beyond the limit.
inline std::string inflateFile(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        throw kovarn::uai::ParseError(path, 0, "cannot be opened for reading");
    }
    if (S_ISDIR(info.st_mode)) {
        throw kovarn::uai::ParseError(path, 0, "is a directory, not a file");
    }
    const double limit =
        1032.0 * static_cast<double>(S_ISREG(info.st_mode) ? info.st_size : 0) + 65536.0;
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) {
        throw kovarn::uai::ParseError(path, 0, "cannot be opened for reading");
    }
    std::string text;
    if (S_ISREG(info.st_mode)) {
        text.reserve(inflatedSizeHint(path, limit));
    }
    char buffer[1 << 16];
    for (;;) {
        const int got = gzread(in, buffer, sizeof buffer);
        if (got < 0) {
            int code = 0;
            const std::string why = gzerror(in, &code);
            gzclose(in);
            throw kovarn::uai::ParseError(path, 0, "is not valid gzip data (" + why + ")");
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<double>(text.size()) > limit) {
            gzclose(in);
            throw kovarn::uai::ParseError(path, 0,
                                          "inflates to more than a gzip file of its size can hold");
        }
    }
    // A stream cut short reads as if it ended there: only the close tells.
    if (gzclose(in) == Z_BUF_ERROR) {
        throw kovarn::uai::ParseError(path, 0, "is truncated: its gzip data ends early");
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
    return kovarn::uai::readModelText(inflateFile(path), innerName(path), options, info);
}

inline kovarn::uai::Evidence readEvidence(const std::string& path) {
    if (!isGzip(path)) {
        return kovarn::uai::readEvidence(path);
    }
    std::istringstream in(inflateFile(path));
    return kovarn::uai::readEvidence(in, path);
}

} // namespace kovarn_uaifile
