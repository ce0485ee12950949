// The safe output writer on every kind of target, all made in a scratch folder, and the
// library's path writers that use it.
#include "io/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kovarn/io/uai.hpp"
#include "model_testing.hpp"

namespace {

using kovarn_io::checkOutput;
using kovarn_io::OutputError;
using kovarn_io::writeOutput;

// Runs the output writer against real files, links, pipes and devices, and then checks what the
// file system holds. Each test gets its own scratch folder from SetUp, builds targets in it
// through at(), folder() and put(), calls the writer, and inspects the result with lstatOf() and
// contents(). The listing from entries() does two jobs: tests compare it with the exact names they
// expect, so a leftover temporary file fails them, and TearDown uses it to empty the tree.
// Subfolders have to be made through folder(), because TearDown removes only those recorded in
// folders_.
class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so the pattern then falls back to /tmp.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovarn-output-XXXXXX";
        // mkdtemp replaces the six X characters inside the string itself, so it needs a writable
        // buffer, and pattern holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Files go first because rmdir removes only empty folders. unlink removes a symbolic link
        // itself, so its target is not touched through it.
        for (const std::string& name : entries()) {
            ::unlink((dir_ + "/" + name).c_str());
        }
        for (const std::string& sub : folders_) {
            ::rmdir(sub.c_str());
        }
        ::rmdir(dir_.c_str());
    }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::string folder(const std::string& name) {
        const std::string path = at(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        // Inserting at the front puts later folders first, so a folder made inside an earlier one
        // is removed before its parent.
        folders_.insert(folders_.begin(), path);
        return path;
    }

    // The names in the scratch folder (and its subfolders, as "sub/name").
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::vector<std::string> todo = {""};
        while (!todo.empty()) {
            // Walks the tree with a stack instead of recursion. A prefix such as "sub/" is both
            // the path to open below dir_ and the text put before each name found there.
            const std::string prefix = todo.back();
            todo.pop_back();
            DIR* d = ::opendir((dir_ + "/" + prefix).c_str());
            if (d == nullptr) {
                continue;
            }
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                struct stat st;
                const std::string full = prefix + name;
                // lstat does not follow links, so a link to a folder is listed as a plain name and
                // not entered, which also keeps link loops from trapping the walk. A real folder
                // is only queued, so its own name is not in the result.
                if (::lstat((dir_ + "/" + full).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    todo.push_back(full + "/");
                } else {
                    names.push_back(full);
                }
            }
            ::closedir(d);
        }
        // The order is whatever readdir gives, so tests expecting several names sort them before
        // comparing.
        return names;
    }

    static std::string contents(const std::string& path) {
        // Opening follows links, and a file that cannot be opened reads as an empty string instead
        // of raising an error.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void put(const std::string& path, const std::string& text, mode_t mode) {
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before chmod runs. chmod then sets the exact mode, which the umask would
        // otherwise narrow.
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    static struct stat lstatOf(const std::string& path) {
        // Zeroed so that after a failed lstat the caller compares against a mode of 0 and not
        // against garbage. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        struct stat st = {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    std::string dir_;
    std::vector<std::string> folders_;
};

TEST_F(OutputTest, NewFileGetsTheUmaskModeAndNoTemporaryStays) {
    // In a child, so that this process's umask is left alone.
    const std::string path = at("new.txt");
    // The child leaves through _exit on both paths, so it never returns into the test framework or
    // runs TearDown on the shared folder. An exception becomes exit status 1, which the parent
    // checks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(027);
        try {
            writeOutput(path, "hello\n");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A new file starts from 0666, and the umask 027 clears group write and all bits for others:
    // 0666 & ~027 = 0640.
    EXPECT_EQ(lstatOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(contents(path), "hello\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"new.txt"});
}

TEST_F(OutputTest, ExistingFileIsReplacedWholeAndKeepsItsMode) {
    const std::string path = at("old.txt");
    // Mode 0604 is unlikely to arise by default (a umask of 022 would give 0644), so finding it
    // later shows that it was carried over.
    put(path, "a much longer old content\n", 0604);
    const ino_t before = lstatOf(path).st_ino;
    // A reader holding the old file still sees it whole: the new one is a new file.
    const int reader = ::open(path.c_str(), O_RDONLY);
    // The open descriptor also keeps the old inode allocated, so its number cannot be reused and
    // the inode comparison below is meaningful.
    ASSERT_GE(reader, 0);
    writeOutput(path, "new\n");
    const struct stat after = lstatOf(path);
    EXPECT_NE(after.st_ino, before);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(contents(path), "new\n");
    char buffer[64];
    // The old text is 26 bytes and the new one 4, so a file truncated and rewritten in place would
    // give 4 here.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 26);
    ::close(reader);
    EXPECT_EQ(entries(), std::vector<std::string>{"old.txt"});
}

// Links are followed: the link stays and its target (in another folder) is written, with no
// temporary file left in either folder; links planted at names an older writer used are never
// followed.
TEST_F(OutputTest, SymbolicLinksAreResolvedFirst) {
    const std::string elsewhere = folder("elsewhere");
    put(elsewhere + "/victim.txt", "keep\n", 0644);
    put(elsewhere + "/target.MPE", "old\n", 0640);
    // A relative link target is resolved from the folder holding the link, so chain.MPE leads to
    // link.MPE and on to elsewhere/target.MPE.
    ASSERT_EQ(::symlink("elsewhere/target.MPE", at("link.MPE").c_str()), 0);
    ASSERT_EQ(::symlink("link.MPE", at("chain.MPE").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/victim.txt").c_str(), at("out.png.partial").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/victim.txt").c_str(), at("out.png.tmp").c_str()), 0);
    // The target's folder exists but the file does not, so writing through this link has to create
    // elsewhere/fresh.txt.
    ASSERT_EQ(::symlink("elsewhere/fresh.txt", at("dangling.txt").c_str()), 0);

    writeOutput(at("chain.MPE"), "MPE\n1 0\n");
    EXPECT_TRUE(S_ISLNK(lstatOf(at("link.MPE")).st_mode));
    EXPECT_TRUE(S_ISLNK(lstatOf(at("chain.MPE")).st_mode));
    EXPECT_EQ(contents(elsewhere + "/target.MPE"), "MPE\n1 0\n");
    EXPECT_EQ(lstatOf(elsewhere + "/target.MPE").st_mode & 07777, 0640u);

    writeOutput(at("out.png"), "picture");
    EXPECT_EQ(contents(at("out.png")), "picture");
    // Both planted links lead to victim.txt, so opening either name for writing would have changed
    // this text.
    EXPECT_EQ(contents(elsewhere + "/victim.txt"), "keep\n");

    writeOutput(at("dangling.txt"), "made\n");
    EXPECT_TRUE(S_ISLNK(lstatOf(at("dangling.txt")).st_mode));
    EXPECT_EQ(contents(elsewhere + "/fresh.txt"), "made\n");

    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"chain.MPE", "dangling.txt", "elsewhere/fresh.txt",
                                        "elsewhere/target.MPE", "elsewhere/victim.txt", "link.MPE",
                                        "out.png", "out.png.partial", "out.png.tmp"}));
}

// A FIFO is written in place, never replaced: a reader in a child process gets the bytes, and
// an alarm ends the child should the writer never come.
TEST_F(OutputTest, FifoIsWrittenInPlace) {
    const std::string fifo = at("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(kovarn_io::writtenInPlace(fifo));
    // No reader exists yet, and a blocking open of a FIFO for writing would wait for one, so the
    // check has to return without doing that.
    checkOutput(fifo);
    // Larger than the usual 65536-byte Linux pipe buffer, so the writer cannot finish until the
    // child has drained part of it.
    const std::string text(100000, 'x');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        std::string got;
        char buffer[4096];
        // read returns 0 once the writer has closed its end, which ends the loop. A failed open
        // skips it, and the comparison then gives exit status 1.
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::_exit(got == text ? 0 : 1);
    }
    writeOutput(fifo, text);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by the alarm did not exit normally, so WIFEXITED is false and the test fails
    // instead of hanging.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
    // Through a link too.
    ASSERT_EQ(::symlink("pipe", at("pipe.link").c_str()), 0);
    EXPECT_TRUE(kovarn_io::writtenInPlace(at("pipe.link")));
    EXPECT_EQ(entries().size(), 2u);
}

// A character device node made in the scratch folder (the null device's numbers, as root only)
// is written in place and stays a device.
TEST_F(OutputTest, DeviceIsWrittenInPlace) {
    const std::string node = at("mynull");
    // Any mknod failure skips the test, since without the node there is nothing to check.
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here";
    }
    writeOutput(node, "MPE\n1 0\n");
    EXPECT_TRUE(S_ISCHR(lstatOf(node).st_mode));
    EXPECT_EQ(entries(), std::vector<std::string>{"mynull"});
}

// Outputs that cannot be written: the message names the path given, checkOutput says so
// before any work, and nothing is left behind.
TEST_F(OutputTest, UnwritableOutputsAreReportedByTheirName) {
    folder("sub");
    ASSERT_EQ(::symlink("loop.b", at("loop.a").c_str()), 0);
    ASSERT_EQ(::symlink("loop.a", at("loop.b").c_str()), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {at("missing/x.png"), "No such file or directory"},
        {at("sub"), "it is a folder"},
        {at("loop.a"), "Too many levels of symbolic links"},
        {"", "empty"},
    };
    for (const auto& c : cases) {
        // Pass 0 calls checkOutput and pass 1 writeOutput, so both must refuse the same path with
        // the same reason.
        for (int write = 0; write < 2; ++write) {
            try {
                if (write != 0) {
                    writeOutput(c.path, "x");
                } else {
                    checkOutput(c.path);
                }
                ADD_FAILURE() << c.path << ": no error";
            } catch (const OutputError& e) {
                const std::string message = e.what();
                // Position 0 means the message begins with the path as the caller gave it, not
                // with a resolved link target.
                EXPECT_EQ(message.find(c.path), 0u) << message;
                EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            }
        }
    }
    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    // The folder "sub" is missing from this list because entries() reports only what is not a
    // folder.
    EXPECT_EQ(names, (std::vector<std::string>{"loop.a", "loop.b"}));
}

TEST_F(OutputTest, CheckOutputChangesNothing) {
    const std::string path = at("kept.txt");
    put(path, "kept\n", 0600);
    const ino_t before = lstatOf(path).st_ino;
    checkOutput(path);
    // This name does not exist, and the final listing shows that checking it did not create it.
    checkOutput(at("new.txt"));
    EXPECT_EQ(lstatOf(path).st_ino, before);
    EXPECT_EQ(contents(path), "kept\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"kept.txt"});
}

// The library's own path writers (models, results) go through the same writer: a link's target
// is written keeping its mode, the link stays, and a failure names the path given.
TEST_F(OutputTest, ModelAndResultWritersFollowTheRules) {
    kovarn_test::Model gm = kovarn_test::makeModel({2});
    kovarn_test::addFactor(gm, {0}, {0.0f, 1.0f});
    const struct {
        // The name's suffix also serves as the file name for target and link, and the model lambda
        // holds gm by reference, so gm must outlive the table.
        const char* name;
        std::function<void(const std::string&)> write;
    } writers[] = {
        {"model.LG", [&](const std::string& path) { kovarn::uai::writeModel(path, gm); }},
        {"result.MPE", [](const std::string& path) { kovarn::uai::writeResult(path, {1}); }},
    };
    const std::string elsewhere = folder("elsewhere");
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        const std::string target = elsewhere + "/" + w.name;
        put(target, "old\n", 0604);
        const std::string link = at(std::string("link.") + w.name);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        w.write(link);
        EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
        EXPECT_EQ(lstatOf(target).st_mode & 07777, 0604u);
        // This shows only that the old text is gone; the files are read back after the loop to
        // check that they parse.
        EXPECT_NE(contents(target), "old\n");
        const std::string missing = at("missing/") + w.name;
        try {
            w.write(missing);
            ADD_FAILURE() << "no error";
        } catch (const kovarn::io::OutputError& e) {
            EXPECT_EQ(std::string(e.what()).find(missing + ": cannot be written"), 0u) << e.what();
        }
    }
    EXPECT_EQ(kovarn::uai::readResult(elsewhere + "/result.MPE"), (std::vector<std::size_t>{1}));
    EXPECT_EQ(kovarn::uai::readModel(elsewhere + "/model.LG").numberOfVariables(), 1u);
    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"elsewhere/model.LG", "elsewhere/result.MPE",
                                        "link.model.LG", "link.result.MPE"}));
}

} // namespace
