// Helpers for the client tests: a temporary home, real files, file times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::testing {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets environment variables for its lifetime (nothing = unset) and
// restores the previous values afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::map<std::string, std::optional<std::string>> values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home folder: HOME points at it; USERPROFILE, APPDATA and the
// display variables are unset.
class TempHome {
  public:
    TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }
    // The application folder inside this home.
    std::filesystem::path app_folder() const;

  private:
    TempDir dir_;
    ScopedEnv env_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// Sets a file's modification time (seconds since the epoch).
void set_mtime(const std::filesystem::path& path, double seconds);

// The records of log text from byte `offset` on, each as "LEVEL message"
// (date and time cut off).
std::vector<std::string> log_messages(std::string_view text, std::size_t offset = 0);

// A loopback port nobody listens on (bound, read and closed again).
int closed_port();

// Starts a program of the machine that runs the tests (for a Windows test
// under Wine, a host program) and leaves it running on its own; it must end
// by itself. On failure returns false and sets `error`.
bool start_host_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::string& error);

// Waits until `done` holds, for at most `limit`; false when it never did.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// A replay of one status line whose game length tells it apart at a test server.
std::string replay(std::uint32_t duration_ms);

}  // namespace vek::testing
