// The built vornek_uploader ended by SIGTERM.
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
