#include "output.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovarn_io {
namespace {

// The most links followed, as the kernel does for a path.
constexpr int maxLinks = 40;

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw OutputError(path + ": cannot be written (" + reason + ")");
}

[[noreturn]] void failErrno(const std::string& path, int error) {
    fail(path, std::strerror(error));
}

// The file the bytes go to once the links are followed.
struct Target {
    std::string path;    // the resolved path
    bool exists = false; // false: a new file
    struct stat info = {};
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Target resolve(const std::string& user) {
    if (user.empty()) {
        throw OutputError("the output file name is empty");
    }
    Target target;
    target.path = user;
    for (int links = 0;; ++links) {
        if (::lstat(target.path.c_str(), &target.info) != 0) {
            if (errno != ENOENT) {
                failErrno(user, errno);
            }
            target.exists = false;
            return target;
        }
        if (!S_ISLNK(target.info.st_mode)) {
            target.exists = true;
            if (S_ISDIR(target.info.st_mode)) {
                fail(user, "it is a folder");
            }
            return target;
        }
        if (links == maxLinks) {
            failErrno(user, ELOOP);
        }
        std::string link(static_cast<std::size_t>(target.info.st_size) + 1, '\0');
        for (;;) {
            const ssize_t got = ::readlink(target.path.c_str(), &link[0], link.size());
            if (got < 0) {
                failErrno(user, errno);
            }
            if (static_cast<std::size_t>(got) < link.size()) {
                link.resize(static_cast<std::size_t>(got));
                break;
            }
            link.resize(link.size() * 2);
        }
        if (link.empty()) {
            failErrno(user, ENOENT);
        }
        target.path = link[0] == '/' ? link : folderOf(target.path) + "/" + link;
    }
}

bool inPlace(const Target& target) { return target.exists && !S_ISREG(target.info.st_mode); }

void writeAll(int fd, std::string_view bytes, const std::string& user) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            failErrno(user, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// A file created exclusively beside the target under a name no other process can guess, so a
// link planted in the folder is never followed; removed on destruction unless released.
class Temporary {
public:
    Temporary(const Target& target, const std::string& user) : user_(user) {
        std::random_device random;
        const std::string stem = folderOf(target.path) + "/." + nameOf(target.path) + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[24];
            const std::uint64_t draw = (std::uint64_t(random()) << 32) ^ random();
            std::snprintf(suffix, sizeof suffix, "%016llx.tmp",
                          static_cast<unsigned long long>(draw));
            path_ = stem + suffix;
            // 0666: the kernel applies the umask (and a default ACL of the folder).
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                return;
            }
            if (errno != EEXIST) {
                failErrno(user_, errno);
            }
        }
        fail(user_, "no free temporary name in its folder");
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    int fd() const { return fd_; }

    // Closes the file, reporting a failed write-back.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            failErrno(user_, errno);
        }
    }

    // Renames the closed file over target.
    void replace(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            failErrno(user_, errno);
        }
        path_.clear();
    }

private:
    std::string user_;
    std::string path_;
    int fd_ = -1;
};

} // namespace

void checkOutput(const std::string& path) {
    const Target target = resolve(path);
    if (inPlace(target)) {
        if (::access(target.path.c_str(), W_OK) != 0) {
            failErrno(path, errno);
        }
        return;
    }
    const Temporary probe(target, path);
}

void writeOutput(const std::string& path, std::string_view bytes) {
    const Target target = resolve(path);
    if (inPlace(target)) {
        const int fd = ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            failErrno(path, errno);
        }
        try {
            writeAll(fd, bytes, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0 && errno != EINTR) {
            failErrno(path, errno);
        }
        return;
    }
    Temporary temporary(target, path);
    if (target.exists) {
        // Keep the owner where allowed and the mode; chmod comes last since chown clears the
        // set-user-ID bits.
        if (::fchown(temporary.fd(), target.info.st_uid, target.info.st_gid) != 0) {
            // Not the owner's to give: the file keeps this process's owner.
        }
        if (::fchmod(temporary.fd(), target.info.st_mode & 07777) != 0) {
            failErrno(path, errno);
        }
    }
    writeAll(temporary.fd(), bytes, path);
    temporary.close();
    temporary.replace(target.path);
}

bool writtenInPlace(const std::string& path) { return inPlace(resolve(path)); }

} // namespace kovarn_io
