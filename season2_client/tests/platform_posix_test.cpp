// The POSIX platform layer: other processes, signals, FIFOs, symbolic
// links and HOME.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os.h"
#include "test_support.h"

// Handed to posix_spawn below so the started shell gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace os = vek::os;
using vek::testing::TempDir;

// A loopback port that was free a moment ago (the system picked it).
std::uint16_t free_port() {
    return static_cast<std::uint16_t>(vek::testing::closed_port());
}

// A pipe whose ends close with it.
struct Pipe {
    // A value of -1 marks an end as closed; close_read and close_write reset to -1, so an early
    // close followed by the destructor never closes a descriptor twice.
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        // On failure no descriptors exist, so the constructor throws rather than leave an object
        // whose ends are both -1.
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // The `(void)!` discards the result of write, so a failed send shows up only as the other
    // side's receive timing out.
    void send() const { (void)!::write(write, "x", 1); }
    // True when a byte arrived within `ms` milliseconds.
    bool receive(int ms) const {
        // Succeeds only when poll reports exactly one ready descriptor within `ms` and one byte is
        // read. A timeout (0), a poll error (-1) or end of file (read returns 0 once every write
        // end is closed) all give false.
        pollfd p{read, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        char c;
        return ::read(read, &c, 1) == 1;
    }
};

// Runs `body` in a child process and returns its pid; the child ends with
// status 0 when `body` returns true.
template <typename Body>
pid_t run_child(Body body) {
    // fork copies the whole process, including both Pipe objects' descriptors, so parent and child
    // talk over the same pipes. The lambda's captures are copies in the child's memory. On failure
    // -1 is returned unchanged.
    pid_t pid = ::fork();
    // _exit skips atexit handlers and stdio flushing, so the child's copy of the test runner
    // reports nothing and flushes nothing.
    if (pid == 0) ::_exit(body() ? 0 : 1);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Gives the child's exit code, or -1 when it did not end through exit, for example when a
    // signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformTest, PortLockHeldByAnotherProcessBlocksThisOne) {
    auto port = free_port();
    // `held` tells the parent that the child has the lock, and `done` tells the child to let it
    // go. The child exits 0 only when `done` arrives within 30 s while it still holds the port.
    Pipe held, done;
    pid_t child = run_child([&] {
        auto lock = os::PortLock::acquire(port);
        if (!lock) return false;
        held.send();
        return done.receive(30'000);
    });
    // Waiting for `held` first makes sure the checks below run while the child really holds the
    // port.
    ASSERT_TRUE(held.receive(10'000));
    EXPECT_FALSE(os::PortLock::acquire(port).has_value());
    EXPECT_FALSE(os::PortLock::probe_free(port));
    done.send();
    // Once the child has been reaped its socket is closed, so the probes below can count on the
    // port being free.
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_TRUE(os::PortLock::probe_free(port));
    EXPECT_TRUE(os::PortLock::acquire(port).has_value());
}

TEST(PlatformTest, PortLockIsNotInheritedByAStartedProgram) {
    // The tray starts other programs; they must not keep its lock alive.
    auto port = free_port();
    auto lock = os::PortLock::acquire(port);
    ASSERT_TRUE(lock.has_value());
    pid_t child = 0;
    // The arrays are writable because posix_spawn takes `char* const argv[]` and string literals
    // are const.
    char sh[] = "/bin/sh", flag[] = "-c", script[] = "exec sleep 30";
    char* argv[] = {sh, flag, script, nullptr};
    // With no file actions the shell keeps every descriptor that is not close-on-exec, and `exec
    // sleep 30` keeps that process alive with whatever it inherited.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    lock.reset();
    // The port reads free only if the spawned process holds no copy of the lock's socket.
    EXPECT_TRUE(os::PortLock::probe_free(port));
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}

TEST(PlatformTest, FileLockBlocksAnotherProcessUntilReleased) {
    TempDir dir;
    auto path = dir.path() / "lock";
    Pipe go, had;
    // Started before the lock is taken, so the child holds no copy of it.
    pid_t child = run_child([&] {
        // The child tries for the lock only after the parent signals, which it does once it
        // already holds the lock.
        if (!go.receive(30'000)) return false;
        os::FileLock theirs(path);
        if (!theirs.locked()) return false;
        had.send();
        return true;
    });
    // Kept in a unique_ptr so the lock can be released at a chosen moment with reset.
    auto lock = std::make_unique<os::FileLock>(path);
    ASSERT_TRUE(lock->locked());
    go.send();
    // No byte after 300 ms shows the child is still waiting inside FileLock's constructor.
    EXPECT_FALSE(had.receive(300));
    lock.reset();
    EXPECT_TRUE(had.receive(10'000));
    EXPECT_EQ(wait_child(child), 0);
}

TEST(PlatformTest, ReadRegularFileReadsOnlyRegularFilesAndNeverWaits) {
    TempDir dir;
    const fs::path file = dir.path() / "a.w3g";
    // Over 64 KiB with a marker at the very end, so a read that drops any tail fails the
    // comparison.
    const std::string content = std::string(70000, 'x') + "end";
    vek::testing::write_file(file, content);
    fs::create_directory(dir.path() / "folder.w3g");
    // A symbolic link to a regular file is followed and reads as that file.
    fs::create_symlink(file, dir.path() / "link.w3g");
    // Nobody writes to the FIFO: a reader that waited would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.w3g").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // A folder, the FIFO and a missing name each give nullopt instead of content.
    const std::vector<Case> cases = {
        {"a.w3g", content},         {"link.w3g", content},         {"folder.w3g", std::nullopt},
        {"fifo.w3g", std::nullopt}, {"missing.w3g", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os::read_regular_file(dir.path() / c.name), c.expected) << c.name;
}

TEST(PlatformTest, FileInfo) {
    TempDir dir;
    auto file = dir.path() / "a.w3g";
    vek::testing::write_file(file, "12345");
    vek::testing::set_mtime(file, 1'700'000'000.25);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(file, dir.path() / "link");
    // A link whose target is gone is expected to read as missing, not as a file.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    struct Case {
        const char* name;
        bool exists, regular, directory;
    };
    // Each case gives whether file_info finds the path and what kind of file it reports. `link` is
    // followed to the regular file, and `dangling` counts as missing.
    for (const auto& c : {Case{"a.w3g", true, true, false}, Case{"folder", true, false, true},
                          Case{"link", true, true, false}, Case{"missing", false, false, false},
                          Case{"dangling", false, false, false}}) {
        SCOPED_TRACE(c.name);
        auto info = os::file_info(dir.path() / c.name);
        ASSERT_EQ(info.has_value(), c.exists);
        if (!info) continue;
        EXPECT_EQ(info->regular, c.regular);
        EXPECT_EQ(info->directory, c.directory);
        if (c.regular) {
            EXPECT_EQ(info->size, 5u);
            // The fractional mtime checks that sub-second precision survives. EXPECT_DOUBLE_EQ
            // allows only a few units in the last place.
            EXPECT_DOUBLE_EQ(info->mtime, 1'700'000'000.25);
        }
    }
}

TEST(PlatformTest, ListFolderGivesEachEntryWithItsInformation) {
    TempDir dir;
    auto file = dir.path() / "a.w3g";
    vek::testing::write_file(file, "12345");
    vek::testing::set_mtime(file, 1'700'000'000.25);
    fs::create_directory(dir.path() / "folder");
    // This file must not show up below, because the listing does not descend into subfolders.
    vek::testing::write_file(dir.path() / "folder" / "inner.w3g", "not listed");
    fs::create_symlink(file, dir.path() / "link");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    // Filled over a longer listing, to show that stale entries do not survive.
    std::vector<os::DirEntry> entries(9, os::DirEntry{"stale", {}, true});
    // Nine stale entries are more than the four real ones, so any leftover would show up in names.
    ASSERT_EQ(os::list_folder(dir.path(), entries), os::ListResult::complete);

    std::vector<std::string> names, expected_names;
    for (const auto& entry : entries)
        names.push_back(entry.name);
    // directory_iterator also leaves out . and .., so its order is the reference for the system's
    // order.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        expected_names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, expected_names) << "the system's order, without . and ..";

    struct Case {
        const char* name;
        bool has_info, regular, directory;
    };
    // The dangling link is still listed, but has_info is false and its info fields stay false.
    for (const auto& c : {Case{"a.w3g", true, true, false}, Case{"folder", true, false, true},
                          Case{"link", true, true, false}, Case{"dangling", false, false, false}}) {
        SCOPED_TRACE(c.name);
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const os::DirEntry& e) { return e.name == c.name; });
        ASSERT_NE(entry, entries.end());
        ASSERT_EQ(entry->has_info, c.has_info);
        EXPECT_EQ(entry->info.regular, c.regular);
        EXPECT_EQ(entry->info.directory, c.directory);
        if (c.regular) {
            EXPECT_EQ(entry->info.size, 5u);
            EXPECT_DOUBLE_EQ(entry->info.mtime, 1'700'000'000.25);
        }
    }

    // The overload without an output vector returns the entries in an optional.
    auto whole = os::list_folder(dir.path());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), entries.size());
    // A missing path and a regular file both fail. The vector form empties its output and the
    // optional form returns nothing.
    for (const auto& path : {dir.path() / "missing", file}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(os::list_folder(path, entries), os::ListResult::failed);
        EXPECT_TRUE(entries.empty());
        EXPECT_FALSE(os::list_folder(path));
    }
}

TEST(PlatformTest, FileIdTellsFilesApart) {
    TempDir dir;
    auto a = dir.path() / "a";
    auto b = dir.path() / "b";
    vek::testing::write_file(a, "");
    vek::testing::write_file(b, "");
    fs::create_symlink(a, dir.path() / "link");
    // file_id follows links, so a link and its target share one id.
    EXPECT_EQ(os::file_id(a), os::file_id(dir.path() / "link"));
    EXPECT_NE(os::file_id(a), os::file_id(b));
    EXPECT_FALSE(os::file_id(dir.path() / "missing").has_value());

    std::string error;
    auto open = os::AppendFile::open(a, error);
    ASSERT_TRUE(open.has_value()) << error;
    // An AppendFile's id belongs to its open file, not its name. After atomic_replace moves `a`
    // onto `b`, the open file has `b`'s id.
    EXPECT_EQ(open->id(), os::file_id(a));
    ASSERT_TRUE(os::atomic_replace(a, b, error));
    EXPECT_EQ(open->id(), os::file_id(b));
}

TEST(PlatformTest, EnvironmentAndHome) {
    TempDir dir;
    {
        // A nullopt value unsets the variable. ScopedEnv restores every variable when it goes out
        // of scope.
        vek::testing::ScopedEnv env({{"HOME", dir.path().string()},
                                     {"VEK_SET", "값"},
                                     {"VEK_EMPTY", ""},
                                     {"VEK_UNSET", std::nullopt},
                                     {"APPDATA", "/somewhere"}});
        EXPECT_EQ(os::env("VEK_SET"), "값");
        // An empty variable is present, which differs from an unset one.
        EXPECT_EQ(os::env("VEK_EMPTY"), "");
        EXPECT_FALSE(os::env("VEK_UNSET").has_value());
        EXPECT_EQ(os::home_dir(), dir.path());
        // Only Windows has a separate application data base.
        EXPECT_FALSE(os::app_data_base().has_value());
        EXPECT_EQ(os::line_end(), "\n");
    }
    // Without HOME (or with an empty one) the account's home folder is used.
    for (std::optional<std::string> home :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        vek::testing::ScopedEnv env({{"HOME", home}});
        auto found = os::home_dir();
        EXPECT_FALSE(found.empty());
        EXPECT_TRUE(found.is_absolute());
    }
}

// The program's own file started again (here the test binary, told to run
// no test): running while it runs, then reaped at once, never a zombie.
TEST(PlatformTest, ChildProcessRunsAndIsReaped) {
    std::string error;
    // The filter matches no test, so the copy starts and ends quickly.
    auto child = os::ChildProcess::start_self({"--gtest_filter=None.None"}, error);
    ASSERT_TRUE(child) << error;
    EXPECT_TRUE(vek::testing::eventually([&] { return !child->running(); }));
    // Reaped: no child of this process is left to wait for.
    EXPECT_TRUE(vek::testing::eventually([] {
        // errno is cleared because waitpid sets it only on failure. ECHILD means this process has
        // no children left, which holds only if running() reaped the child and every earlier test
        // reaped its own.
        errno = 0;
        return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    }));
}

}  // namespace
