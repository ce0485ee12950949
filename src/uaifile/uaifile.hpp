#pragma once
// UAI files that may be gzip-compressed, for the programs and the Python module (zlib stays out
// of the model library). A path ending in ".gz" (any case) is inflated in memory, at most 1032
// bytes per compressed byte (deflate's largest ratio) so a hostile stream cannot grow without
// end, and read under its name without ".gz" (which then chooses the domain, as for ".LG.gz");
// any other path goes to the model library's reader unchanged.

#include <zlib.h>

#include <sys/stat.h>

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
    gzclose(in);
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
    std::istringstream in(inflateFile(path));
    return kovarn::uai::readModel(in, innerName(path), options, info);
}

inline kovarn::uai::Evidence readEvidence(const std::string& path) {
    if (!isGzip(path)) {
        return kovarn::uai::readEvidence(path);
    }
    std::istringstream in(inflateFile(path));
    return kovarn::uai::readEvidence(in, path);
}

} // namespace kovarn_uaifile
