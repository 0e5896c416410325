// The machine-wide locks: a port in use means held, a port the system will
// not bind at all falls back to a lock file that every copy takes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "loopback_lock.h"
#include "platform/os.h"
#include "storage.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace os = vek::os;
using namespace std::chrono_literals;
using vek::client::LoopbackLock;
using vek::client::LoopbackLockName;

// The variable that makes this program the second copy of the two-copies
// test; it names the port.
constexpr const char* CHILD_PORT = "VEK_LOOPBACK_LOCK_CHILD_PORT";

class LoopbackLockTest : public ::testing::Test {
  protected:
    LoopbackLockTest() {
        std::string error;
        EXPECT_TRUE(vek::client::open_log(vek::client::app_dir(), error)) << error;
    }
    ~LoopbackLockTest() override { vek::client::close_log(); }
    fs::path lock_file() const { return home.app_folder() / "instance.lock"; }
    std::vector<std::string> logged() const {
        const auto path = home.app_folder() / "client.log";
        return vek::testing::log_messages(vek::testing::read_file(path));
    }

    vek::testing::TempHome home;
    const LoopbackLockName name{static_cast<std::uint16_t>(vek::testing::closed_port()),
                                "instance.lock"};
};

TEST_F(LoopbackLockTest, AFreePortIsTakenAndHeldUntilReleased) {
    auto lock = LoopbackLock::acquire(name);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(os::PortLock::probe_free(name.port));
    EXPECT_TRUE(LoopbackLock::held_elsewhere(name));
    EXPECT_FALSE(LoopbackLock::acquire(name).has_value());
    lock.reset();
    EXPECT_FALSE(LoopbackLock::held_elsewhere(name));
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

// A port in use is the one sign that another copy runs: no file stands in.
TEST_F(LoopbackLockTest, APortInUseIsHeldElsewhere) {
    auto theirs = os::PortLock::acquire(name.port);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_FALSE(LoopbackLock::acquire(name).has_value());
    EXPECT_TRUE(LoopbackLock::held_elsewhere(name));
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

// A port the system refuses (Windows reserves ranges for Hyper-V, WSL 2 and
// Docker) is not taken as held: the lock file in the application folder
// stands in, and the refusal is logged once with its reason.
TEST_F(LoopbackLockTest, AnUnbindablePortFallsBackToTheLockFile) {
    // Each test refuses a port of its own, since a refusal is logged once per
    // port and process; the port is never really bound.
    const LoopbackLockName name{1, "instance.lock"};
    vek::testing::RefusedPort refused(name.port);
    std::string reason;
    ASSERT_EQ(os::PortLock::probe(name.port, reason), os::PortLock::Bind::unbindable);

    EXPECT_FALSE(LoopbackLock::held_elsewhere(name));
    auto lock = LoopbackLock::acquire(name);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_TRUE(LoopbackLock::held_elsewhere(name));
    EXPECT_FALSE(LoopbackLock::acquire(name).has_value());
    lock.reset();
    EXPECT_FALSE(LoopbackLock::held_elsewhere(name));
    EXPECT_TRUE(LoopbackLock::acquire(name).has_value());

    const std::string port = std::to_string(name.port);
    EXPECT_EQ(logged(), (std::vector<std::string>{"ERROR 포트 " + port + " 사용 불가(" + reason +
                                                  ") — 잠금 파일 instance.lock 로 대신함"}));
}

// Without an application folder to hold the file, the program still runs
// (the lock holds nothing) and says why.
TEST_F(LoopbackLockTest, NoLockFileMeansRunningWithoutTheLock) {
    const LoopbackLockName name{2, "missing/instance.lock"};
    vek::testing::RefusedPort refused(name.port);
    EXPECT_FALSE(LoopbackLock::held_elsewhere(name));
    EXPECT_TRUE(LoopbackLock::acquire(name).has_value());
    const auto records = logged();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[1].starts_with("ERROR 잠금 파일 사용 불가(")) << records[1];
    EXPECT_NE(records[1].find("instance.lock"), std::string::npos) << records[1];
}

// Every copy follows the same rule, so two processes on such a machine
// still exclude each other. The second copy is this program again, running
// only the test below.
TEST_F(LoopbackLockTest, TwoCopiesOnAMachineThatRefusesThePortExcludeEachOther) {
    const LoopbackLockName name{3, "instance.lock"};
    vek::testing::RefusedPort refused(name.port);
    vek::testing::ScopedEnv child_env({{CHILD_PORT, std::to_string(name.port)}});
    vek::testing::TempDir out;
    int runs = 0;
    auto second_copy = [&]() -> std::optional<int> {
        const std::string tag = std::to_string(runs++);
        vek::testing::ChildProgram copy(TEST_PROGRAM_EXE,
                                        {"--gtest_filter=LoopbackLockSecondCopy.TakesTheLock"},
                                        out.path() / (tag + ".out"), out.path() / (tag + ".err"));
        EXPECT_TRUE(copy.started());
        return copy.wait(30s);
    };
    {
        auto mine = LoopbackLock::acquire(name);
        ASSERT_TRUE(mine.has_value());
        EXPECT_EQ(second_copy(), std::optional<int>(3));
    }
    EXPECT_EQ(second_copy(), std::optional<int>(0));
}

// The second copy: status 0 when it had the lock, 3 when another held it.
TEST(LoopbackLockSecondCopy, TakesTheLock) {
    const auto port = os::env(CHILD_PORT);
    if (!port) GTEST_SKIP() << "run by TwoCopiesOnAMachineThatRefusesThePortExcludeEachOther";
    const LoopbackLockName name{static_cast<std::uint16_t>(std::stoi(*port)), "instance.lock"};
    vek::testing::RefusedPort refused(name.port);
    const bool had = LoopbackLock::acquire(name).has_value();
    os::exit_now(had ? 0 : 3);
}

}  // namespace
