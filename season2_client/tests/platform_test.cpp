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
    const auto port = static_cast<std::uint16_t>(vek::testing::closed_port());
    ASSERT_TRUE(os::PortLock::probe_free(port));
    {
        auto held = os::PortLock::acquire(port);
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(os::PortLock::acquire(port).has_value());
        EXPECT_FALSE(os::PortLock::probe_free(port));

        // Moving the lock keeps it held.
        os::PortLock moved = std::move(*held);
        held.reset();
        EXPECT_FALSE(os::PortLock::probe_free(port));
    }
    EXPECT_TRUE(os::PortLock::probe_free(port));
    EXPECT_TRUE(os::PortLock::acquire(port).has_value());
}

TEST(PlatformTest, FileLockInAMissingFolderIsNotLocked) {
    TempDir dir;
    os::FileLock lock(dir.path() / "missing" / "lock");
    EXPECT_FALSE(lock.locked());
}

TEST(PlatformTest, AtomicReplace) {
    TempDir dir;
    auto source = dir.path() / "state.json.tmp";
    auto target = dir.path() / "state.json";
    vek::testing::write_file(source, "new");
    vek::testing::write_file(target, "old");
    std::string error;
    ASSERT_TRUE(os::atomic_replace(source, target, error)) << error;
    EXPECT_EQ(vek::testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(source));

    // A missing source fails, says why, and leaves the target alone.
    EXPECT_FALSE(os::atomic_replace(source, target, error));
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
    EXPECT_EQ(file->size(), 19u);
    ASSERT_TRUE(file->append("fourth\n", error));
    EXPECT_EQ(vek::testing::read_file(path), "first\nsecond\nthird\nfourth\n");

    EXPECT_FALSE(os::AppendFile::open(dir.path() / "missing" / "client.log", error));
    EXPECT_FALSE(error.empty());
}

TEST(ClockTest, TestClockReplacesTheRealOne) {
    using namespace std::chrono;
    double real = duration<double>(system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(vek::client::now_seconds(), real, 60);
    vek::client::set_clock_for_testing([] { return 1'000.5; });
    EXPECT_EQ(vek::client::now_seconds(), 1'000.5);
    vek::client::set_clock_for_testing({});
    EXPECT_NEAR(vek::client::now_seconds(), real, 60);
}

TEST(NotifyTest, ShowsWithTheTitleOnceATargetIsInstalled) {
    std::vector<std::pair<std::string, std::string>> shown;
    vek::client::_notify("before");
    vek::client::set_notify_target([&](const std::string& title, const std::string& message) {
        shown.emplace_back(title, message);
    });
    vek::client::_notify("게임 등록됨");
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
        throw 42;
    });
    EXPECT_NO_THROW(vek::client::_notify("two"));
    vek::client::set_notify_target({});
    EXPECT_EQ(calls, 2);
}

}  // namespace
