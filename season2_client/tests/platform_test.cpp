// The platform layer on every system, against real files and sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.h"
#include "notify.h"
#include "platform/os.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace os = vek::os;
using vek::testing::TempDir;

TEST(PlatformTest, PortLockIsExclusiveWithinAProcess) {
    // The probe first confirms the test starts from a free port.
    const auto port = static_cast<std::uint16_t>(vek::testing::closed_port());
    ASSERT_TRUE(os::PortLock::probe_free(port));
    {
        auto held = os::PortLock::acquire(port);
        ASSERT_TRUE(held.has_value());
        // A second acquire in the same process fails too, so the lock excludes within a process as
        // well as between processes.
        EXPECT_FALSE(os::PortLock::acquire(port).has_value());
        EXPECT_FALSE(os::PortLock::probe_free(port));

        // Moving the lock keeps it held.
        os::PortLock moved = std::move(*held);
        // The moved-from PortLock is destroyed here and must not release the port that `moved` now
        // holds.
        held.reset();
        EXPECT_FALSE(os::PortLock::probe_free(port));
    }
    // Leaving the scope destroys `moved`, which frees the port.
    EXPECT_TRUE(os::PortLock::probe_free(port));
    EXPECT_TRUE(os::PortLock::acquire(port).has_value());
}

// Only a port that another socket holds is "in use"; any other refusal
// (here the injected one of a port the system reserved) is told apart, with
// the system's reason.
TEST(PlatformTest, PortLockTellsAPortInUseFromOneThatCannotBeBound) {
    using Bind = os::PortLock::Bind;
    const auto port = static_cast<std::uint16_t>(vek::testing::closed_port());
    std::string error;
    {
        // try_acquire reports the outcome in `bind`, the lock only when it is bound, and a reason
        // in `error`.
        auto held = os::PortLock::try_acquire(port);
        ASSERT_EQ(held.bind, Bind::bound);
        ASSERT_TRUE(held.lock.has_value());
        auto again = os::PortLock::try_acquire(port);
        EXPECT_EQ(again.bind, Bind::in_use);
        EXPECT_FALSE(again.lock.has_value());
        // A port in use carries no reason. Only an unbindable port gives the system's text.
        EXPECT_EQ(again.error, "");
        EXPECT_EQ(os::PortLock::probe(port, error), Bind::in_use);
    }
    // Makes binds of this port fail as a reserved port would, and the call with 0 below turns that
    // off again.
    os::PortLock::fail_binds_for_testing(port);
    auto refused = os::PortLock::try_acquire(port);
    EXPECT_EQ(refused.bind, Bind::unbindable);
    EXPECT_FALSE(refused.lock.has_value());
    EXPECT_NE(refused.error, "");
    EXPECT_EQ(os::PortLock::probe(port, error), Bind::unbindable);
    // probe hands back the same reason through its out-parameter.
    EXPECT_EQ(error, refused.error);
    // acquire treats an unbindable port as not acquired, just like one in use.
    EXPECT_FALSE(os::PortLock::acquire(port).has_value());
    os::PortLock::fail_binds_for_testing(0);
    EXPECT_EQ(os::PortLock::probe(port, error), Bind::bound);
}

TEST(PlatformTest, FileLockInAMissingFolderIsNotLocked) {
    TempDir dir;
    for (bool wait : {true, false}) {
        const auto path = dir.path() / "missing" / "lock";
        // Both constructors, the waiting one and NoWait, run against a folder that does not exist.
        auto lock = wait ? std::make_unique<os::FileLock>(path)
                         : std::make_unique<os::FileLock>(path, os::FileLock::NoWait{});
        EXPECT_FALSE(lock->locked());
        // busy means another holder has the lock, which is not the case when the file cannot even
        // be opened.
        EXPECT_FALSE(lock->busy());
        EXPECT_NE(lock->error(), "");
    }
}

// A second holder, even in the same process, finds the lock busy instead of
// waiting for it.
TEST(PlatformTest, FileLockWithoutWaitingFindsAHeldLockBusy) {
    TempDir dir;
    const auto path = dir.path() / "instance.lock";
    {
        os::FileLock first(path, os::FileLock::NoWait{});
        ASSERT_TRUE(first.locked());
        EXPECT_FALSE(first.busy());
        // A second FileLock in the same process finds the lock busy, so the lock is per open file,
        // not per process.
        os::FileLock second(path, os::FileLock::NoWait{});
        EXPECT_FALSE(second.locked());
        EXPECT_TRUE(second.busy());
    }
    // Once both locks are destroyed the lock can be taken again.
    os::FileLock after(path, os::FileLock::NoWait{});
    EXPECT_TRUE(after.locked());
}

TEST(PlatformTest, WriteFileSyncedReplacesTheWholeContent) {
    TempDir dir;
    const auto path = dir.path() / "state.json.tmp";
    vek::testing::write_file(path, "an older and longer content");
    std::string error;
    // The file is truncated: no tail of the longer old content survives.
    ASSERT_TRUE(os::write_file_synced(path, "new", error)) << error;
    EXPECT_EQ(vek::testing::read_file(path), "new");
    ASSERT_TRUE(os::write_file_synced(dir.path() / "empty", "", error)) << error;
    EXPECT_EQ(vek::testing::read_file(dir.path() / "empty"), "");
    EXPECT_TRUE(os::sync_folder(dir.path(), error)) << error;

    // A missing folder makes the write fail with a non-empty error.
    EXPECT_FALSE(os::write_file_synced(dir.path() / "missing" / "state.json.tmp", "new", error));
    EXPECT_NE(error, "");
}

TEST(PlatformTest, AtomicReplace) {
    TempDir dir;
    auto source = dir.path() / "state.json.tmp";
    auto target = dir.path() / "state.json";
    vek::testing::write_file(source, "new");
    vek::testing::write_file(target, "old");
    std::string error;
    // The source is moved onto the target, so afterwards only the target remains, holding the new
    // content.
    ASSERT_TRUE(os::atomic_replace(source, target, error)) << error;
    EXPECT_EQ(vek::testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(source));

    // A missing source fails, says why, and leaves the target alone.
    EXPECT_FALSE(os::atomic_replace(source, target, error));
    // The error text is checked after the failed call, since a later failure must fill it.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(vek::testing::read_file(target), "new");
}

TEST(PlatformTest, AppendFileAppendsAndReportsItsSize) {
    TempDir dir;
    auto path = dir.path() / "client.log";
    vek::testing::write_file(path, "first\n");
    std::string error;
    auto file = os::AppendFile::open(path, error);
    ASSERT_TRUE(file.has_value()) << error;
    ASSERT_TRUE(file->append("second\n", error)) << error;
    // Another writer's bytes count in the size and are not overwritten.
    {
        auto other = os::AppendFile::open(path, error);
        ASSERT_TRUE(other.has_value());
        ASSERT_TRUE(other->append("third\n", error));
    }
    // The size counts "first\n" (6 bytes), "second\n" (7) and "third\n" (6), which makes 19,
    // including the other writer's bytes.
    EXPECT_EQ(file->size(), 19u);
    ASSERT_TRUE(file->append("fourth\n", error));
    // "fourth" lands after "third", not over it at the handle's own earlier offset.
    EXPECT_EQ(vek::testing::read_file(path), "first\nsecond\nthird\nfourth\n");

    EXPECT_FALSE(os::AppendFile::open(dir.path() / "missing" / "client.log", error));
    EXPECT_FALSE(error.empty());
}

TEST(ClockTest, TestClockReplacesTheRealOne) {
    using namespace std::chrono;
    double real = duration<double>(system_clock::now().time_since_epoch()).count();
    // The 60 s tolerance lets the real clock be checked without exact timing.
    EXPECT_NEAR(vek::client::now_seconds(), real, 60);
    vek::client::set_clock_for_testing([] { return 1'000.5; });
    EXPECT_EQ(vek::client::now_seconds(), 1'000.5);
    // An empty function puts the real clock back.
    vek::client::set_clock_for_testing({});
    EXPECT_NEAR(vek::client::now_seconds(), real, 60);
}

TEST(NotifyTest, ShowsWithTheTitleOnceATargetIsInstalled) {
    std::vector<std::pair<std::string, std::string>> shown;
    // With no target installed the message is dropped, so `shown` never sees "before".
    vek::client::_notify("before");
    vek::client::set_notify_target([&](const std::string& title, const std::string& message) {
        shown.emplace_back(title, message);
    });
    vek::client::_notify("게임 등록됨");
    // An empty target removes it, so "after" is not shown either.
    vek::client::set_notify_target({});
    vek::client::_notify("after");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "VornEK 업로더");
    EXPECT_EQ(shown[0].second, "게임 등록됨");
}

TEST(NotifyTest, FailuresOfTheTargetAreIgnored) {
    int calls = 0;
    vek::client::set_notify_target([&](const std::string&, const std::string&) {
        ++calls;
        throw std::runtime_error("tray gone");
    });
    EXPECT_NO_THROW(vek::client::_notify("one"));
    vek::client::set_notify_target([&](const std::string&, const std::string&) {
        ++calls;
        // A thrown value that is not an exception type is swallowed as well. `calls` reaching 2
        // shows that each target still ran.
        throw 42;
    });
    EXPECT_NO_THROW(vek::client::_notify("two"));
    vek::client::set_notify_target({});
    EXPECT_EQ(calls, 2);
}

}  // namespace
