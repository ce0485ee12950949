#pragma once
// Output files that are never destroyed by a failed or hostile write: the one writer of every
// path the library and its programs write.
//
// A symbolic link given as the output is resolved first, so its target is written and the link
// stays. A regular file, or a new one, is replaced atomically: the bytes go into a temporary file
// created exclusively under an unpredictable name in the target's own folder (a link planted
// there is never followed), which is then renamed over the target; an existing file keeps its
// mode, a new one gets 0666 less the umask (applied by the system, never read or changed here).
// Anything else (a character device, a FIFO) is opened and written in place, never renamed over.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kovarn {
namespace io {

// An output that cannot be written; the message names the path the caller gave.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail_output {

namespace fs = std::filesystem;

// The most links followed, as the system does for a path.
constexpr int kMaxLinks = 40;

[[noreturn]] inline void fail(const std::string& user, const std::string& reason) {
    throw OutputError(user + ": cannot be written (" + reason + ")");
}

[[noreturn]] inline void failErrno(const std::string& user, const int error) {
    fail(user, std::strerror(error));
}

// The file the bytes go to once the links are followed.
struct Target {
    fs::path path;
    bool exists = false; // false: a new file
    fs::file_type type = fs::file_type::not_found;
};

inline Target resolve(const std::string& user) {
    if (user.empty()) {
        throw OutputError("the output file name is empty");
    }
    Target target;
    target.path = user;
    for (int links = 0;; ++links) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(target.path, error);
        if (status.type() == fs::file_type::not_found) {
            return target;
        }
        if (error) {
            fail(user, error.message());
        }
        if (status.type() != fs::file_type::symlink) {
            if (status.type() == fs::file_type::directory) {
                fail(user, "it is a folder");
            }
            target.exists = true;
            target.type = status.type();
            return target;
        }
        if (links == kMaxLinks) {
            failErrno(user, ELOOP);
        }
        const fs::path link = fs::read_symlink(target.path, error);
        if (error) {
            fail(user, error.message());
        }
        if (link.empty()) {
            failErrno(user, ENOENT);
        }
        target.path = link.is_absolute() ? link : target.path.parent_path() / link;
    }
}

inline bool inPlace(const Target& target) {
    return target.exists && target.type != fs::file_type::regular;
}

// Writes all bytes to file and closes it; false (errno set) on a failed write or close.
inline bool writeAndClose(std::FILE* file, const std::string_view bytes) {
    const bool wrote =
        std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!wrote) {
        errno = error;
    }
    return wrote && closed;
}

// A file created exclusively beside the target under a name no other process can guess;
// removed on destruction unless it was renamed over the target.
class Temporary {
public:
    Temporary(const Target& target, const std::string& user) : user_(user) {
        std::random_device random;
        const fs::path folder = target.path.parent_path();
        const std::string stem = "." + target.path.filename().string() + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[24];
            const std::uint64_t draw = (std::uint64_t(random()) << 32) ^ random();
            std::snprintf(suffix, sizeof suffix, "%016llx.tmp",
                          static_cast<unsigned long long>(draw));
            path_ = (folder / (stem + suffix)).string();
            // "x": exclusive creation, which fails on any existing name, a link included; the
            // mode is 0666 less the umask.
            file_ = std::fopen(path_.c_str(), "wbx");
            if (file_ != nullptr) {
                return;
            }
            if (errno != EEXIST) {
                const int error = errno;
                path_.clear();
                failErrno(user_, error);
            }
        }
        path_.clear();
        fail(user_, "no free temporary name in its folder");
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }

    const std::string& path() const { return path_; }

    // Writes bytes and closes the file.
    void write(const std::string_view bytes) {
        std::FILE* const file = file_;
        file_ = nullptr;
        if (!writeAndClose(file, bytes)) {
            failErrno(user_, errno);
        }
    }

    // Renames the closed file over target.
    void replace(const fs::path& target) {
        if (std::rename(path_.c_str(), target.string().c_str()) != 0) {
            failErrno(user_, errno);
        }
        path_.clear();
    }

private:
    std::string user_;
    std::string path_;
    std::FILE* file_ = nullptr;
};

} // namespace detail_output

// Whether path (its symbolic links resolved) is written in place rather than replaced: a device
// or a FIFO, which a program writing a result several times should write only once. Throws
// OutputError for a folder or a path that cannot be examined.
inline bool writtenInPlace(const std::string& path) {
    return detail_output::inPlace(detail_output::resolve(path));
}

// Checks that path can be written, without changing it: a regular or new file's folder takes a
// temporary file (made and removed at once); a device or FIFO is not opened (a FIFO would wait
// for its reader). Call it before long work so that an output that cannot be written is
// reported first. Throws OutputError.
inline void checkOutput(const std::string& path) {
    const detail_output::Target target = detail_output::resolve(path);
    if (!detail_output::inPlace(target)) {
        const detail_output::Temporary probe(target, path);
    }
}

// Writes bytes to path by the rules above. Throws OutputError; a failed replacement leaves the
// target as it was and no temporary file behind.
inline void writeOutput(const std::string& path, const std::string_view bytes) {
    namespace fs = std::filesystem;
    const detail_output::Target target = detail_output::resolve(path);
    if (detail_output::inPlace(target)) {
        std::FILE* const file = std::fopen(target.path.string().c_str(), "wb");
        if (file == nullptr || !detail_output::writeAndClose(file, bytes)) {
            detail_output::failErrno(path, errno);
        }
        return;
    }
    detail_output::Temporary temporary(target, path);
    if (target.exists) {
        std::error_code error;
        const fs::perms mode = fs::status(target.path, error).permissions();
        if (!error) {
            fs::permissions(temporary.path(), mode, fs::perm_options::replace, error);
        }
        if (error) {
            detail_output::fail(path, error.message());
        }
    }
    temporary.write(bytes);
    temporary.replace(target.path);
}

} // namespace io
} // namespace kovarn
