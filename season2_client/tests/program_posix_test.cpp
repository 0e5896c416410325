// The built vornek_uploader ended by signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_test.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_testing::Program;
using program_testing::ProgramTest;
using vek::testing::eventually;
using vek::testing::read_file;
using vek::testing::replay;
using vek::testing::write_file;

TEST_F(ProgramTest, ConsoleUploadsOnceHoldsTheLockAndEndsOnCtrlC) {
    write_file(folder / "before.w3g", replay(3001));
    write_config(folder.string());
    Program first({"--console"}, out_dir.path(), "first");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return logged("자동 업로드 시작 — 1개 폴더 확인 중"); }, 10s));
    std::this_thread::sleep_for(1s);  // past the baseline
    write_file(folder / "after.w3g", replay(3002));

    // A second copy, console or tray, finds the lock taken and leaves.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--console"}, std::vector<std::string>{}}) {
        EXPECT_EQ(run(args), 0);
    }
    const auto log = log_text();
    const std::string busy = "INFO 이미 실행 중 — 종료";
    EXPECT_NE(log.find(busy), std::string::npos) << log;
    EXPECT_NE(log.find(busy), log.rfind(busy)) << "once for each copy";
    // The server counts the upload before the client has saved its state.
    EXPECT_TRUE(
        eventually([&] { return server.count() == 1 && fs::exists(app() / "state.json"); }, 15s));

    ::kill(static_cast<pid_t>(first.id()), SIGINT);
    EXPECT_EQ(first.wait(5s), std::optional<int>(0));
    EXPECT_EQ(server.durations(), std::vector<long long>{3002});
    EXPECT_FALSE(logged("자동 업로드 중지"));
    EXPECT_EQ(nlohmann::json::parse(read_file(app() / "state.json"))["uploaded"].size(), 1u);
    // Whoever started the console mode sees the log as it is written.
    const auto err = first.err();
    EXPECT_NE(err.find("INFO 자동 업로드 시작 — 1개 폴더 확인 중"), std::string::npos) << err;
    EXPECT_NE(err.find("INFO 등록됨 "), std::string::npos) << err;
}

// No argument, or any first argument that is not an option, is tray mode;
// only the first argument is looked at.
TEST_F(ProgramTest, TrayModeRunsTheConsoleWatcherAndEndsOnTerminate) {
    write_config(folder.string());
    fs::create_directories(folder);
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--help"}, {"-h", "--scan"}, {"--help", "--where"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t before = log_text().size();
        auto since = [&](const std::string& text) {
            return log_text().find(text, before) != std::string::npos;
        };
        Program tray(cases[i], out_dir.path(), "tray" + std::to_string(i));
        ASSERT_TRUE(tray.started());
        ASSERT_TRUE(eventually([&] { return since("자동 업로드 시작"); }, 10s));
        EXPECT_TRUE(since("WARNING 트레이 사용 불가("));
        EXPECT_TRUE(since(") — 콘솔 모드로 실행"));
        ::kill(static_cast<pid_t>(tray.id()), SIGTERM);
        EXPECT_EQ(tray.wait(5s), std::optional<int>(0));
        EXPECT_FALSE(since("자동 업로드 중지"));
        EXPECT_EQ(tray.out(), "");
    }
}

}  // namespace
