// The built vornek_uploader ended by SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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

// A Linux player's account folder lies inside a Wine prefix.
TEST_F(ProgramTest, WhereFindsAnAccountFolderInAWinePrefix) {
    const fs::path replays = home.path() / ".wine/drive_c/users/player/Documents" /
                             "Warcraft III/BattleNet/Player#1234/Replays";
    write_file(replays / "LastReplay.w3g", replay(1000));
    Program* program = nullptr;
    EXPECT_EQ(run({"--where"}, &program), 0);
    EXPECT_EQ(program->out(), replays.string() + "\n");
}

// A save reaches the disk before it replaces the file, as seen from outside
// the program: the ".tmp" file's data is forced to the disk before the
// rename, and the folder's entries after it.
TEST_F(ProgramTest, ScanSavesTheStateToTheDiskBeforeTheRename) {
    const fs::path strace = "/usr/bin/strace";
    ASSERT_TRUE(fs::exists(strace)) << "scripts/bootstrap installs strace";
    fs::create_directories(folder);
    write_config(folder.string());
    const fs::path trace = out_dir.path() / "trace";
    vek::testing::ChildProgram scan(strace,
                                    {"-f", "-qq", "-s", "4096", "-o", trace.string(), "-e",
                                     "trace=open,openat,fsync,fdatasync,rename,renameat,renameat2",
                                     VORNEK_UPLOADER_EXE, "--scan"},
                                    out_dir.path() / "scan.out", out_dir.path() / "scan.err");
    ASSERT_EQ(scan.wait(30s), std::optional<int>(0)) << read_file(out_dir.path() / "scan.err");

    // The calls on the files of the save, in order, with the files for their
    // descriptors: "sync <path>" and "rename <from> <to>".
    const std::string tmp = (app() / "state.json.tmp").string();
    const std::string state = (app() / "state.json").string();
    const std::regex opened(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]*)".*\) = (\d+))re");
    const std::regex synced(R"re(f(?:data)?sync\((\d+)\))re");
    const std::regex renamed(
        R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)")re");
    std::map<std::string, std::string> files;
    std::vector<std::string> calls;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, opened)) {
            files[m[2]] = m[1];
        } else if (std::regex_search(line, m, synced)) {
            calls.push_back("sync " + files[m[1]]);
        } else if (std::regex_search(line, m, renamed) && m[1] == tmp) {
            calls.push_back("rename " + std::string(m[1]) + " " + std::string(m[2]));
        }
    }
    std::erase_if(calls, [&](const std::string& call) {
        return call != "sync " + tmp && !call.starts_with("rename ") &&
               call != "sync " + app().string();
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"sync " + tmp, "rename " + tmp + " " + state,
                                               "sync " + app().string()}));
}

}  // namespace
