// The built vornek_uploader run in a temporary home, against a loopback
// league server: what program_test.cpp and program_posix_test.cpp share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "submit_server.h"
#include "test_support.h"

namespace program_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vek::testing::read_file;
using vek::testing::SubmitServer;
using vek::testing::write_file;

// The program as a child process, its output going to files in `dir`.
// Killed if still running at destruction.
class Program {
  public:
    Program(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag,
            bool interruptible = false)
        : out_(dir / (tag + ".out")),
          err_(dir / (tag + ".err")),
          child_(VORNEK_UPLOADER_EXE, args, out_, err_, interruptible) {}

    bool started() const { return child_.started(); }
    long id() const { return child_.id(); }
    // The exit status once the program ended within `limit`; -1 when a
    // signal ended it, nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit = 20s) { return child_.wait(limit); }
    void interrupt() { child_.interrupt(); }
    std::string out() const { return vek::testing::read_file(out_); }
    std::string err() const { return vek::testing::read_file(err_); }

  private:
    fs::path out_, err_;
    vek::testing::ChildProgram child_;
};

class ProgramTest : public ::testing::Test {
  protected:
    fs::path app() const { return home.app_folder(); }
    std::string log_text() const {
        const auto path = app() / "client.log";
        return fs::exists(path) ? read_file(path) : std::string();
    }
    bool logged(const std::string& text) const {
        return log_text().find(text) != std::string::npos;
    }
    void write_config(const std::string& replay_dir) const {
        write_file(app() / "config.json",
                   nlohmann::json{{"server_url", server.url()}, {"replay_dir", replay_dir}}.dump());
    }
    // Runs the program to its end and returns its exit status.
    int run(const std::vector<std::string>& args, Program** keep = nullptr) {
        programs_.push_back(std::make_unique<Program>(args, out_dir.path(),
                                                      "run" + std::to_string(programs_.size())));
        Program& program = *programs_.back();
        EXPECT_TRUE(program.started());
        if (keep) *keep = &program;
        auto status = program.wait();
        return status.value_or(-2);
    }

    vek::testing::TempHome home;
    vek::testing::TempDir out_dir;
    SubmitServer server;
    fs::path folder = home.path() / "replays";
    std::vector<std::unique_ptr<Program>> programs_;
};

}  // namespace program_testing
