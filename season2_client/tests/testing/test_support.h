// Helpers for the client tests: a temporary home, real files, file times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// For its lifetime, every bind of `port` in this process is refused, as
// Windows refuses a port in a range it reserved (Hyper-V, WSL 2, Docker).
class RefusedPort {
  public:
    explicit RefusedPort(std::uint16_t port);
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
};

// Starts a program of the machine that runs the tests (for a Windows test
// under Wine, a host program) and leaves it running on its own; it must end
// by itself. On failure returns false and sets `error`.
bool start_host_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::string& error);

// A program run as a child process with this process's environment, its
// standard output and error going to files (its input from nowhere);
// killed if it still runs at destruction. An `interruptible` one can be
// sent Ctrl+C: on Windows it shares a console with this process, and its
// output goes to that console instead of `out`.
class ChildProgram {
  public:
    ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& out, const std::filesystem::path& err,
                 bool interruptible = false);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const;
    // The system's id of the process (for a signal on POSIX systems).
    long id() const;
    // The exit status once the program ended within `limit`; -1 when a
    // signal ended it, nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Ctrl+C, as from the terminal: SIGINT on POSIX systems, the console's
    // Ctrl+C event on Windows.
    void interrupt();

    struct Process;

  private:
    std::unique_ptr<Process> process_;
    std::optional<int> status_;
};

// Puts a FIFO at `path` where the platform has them; false elsewhere.
bool make_fifo(const std::filesystem::path& path);
// Opens and closes `path` for writing without waiting, which releases a
// reader blocked on a FIFO there; nothing where there are no FIFOs.
void release_fifo_readers(const std::filesystem::path& path);

// Takes every permission from the file or folder at `path` where that
// keeps this process from reading it (a POSIX system, not as root); false
// elsewhere.
bool make_unreadable(const std::filesystem::path& path);

// Puts a symbolic link to `target` at `link` where any user may make one
// (a POSIX system); false elsewhere. A broken link leads nowhere.
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link);
bool make_broken_link(const std::filesystem::path& link);

// How the platform's HTTP client begins the description of a request that
// ran out of time (curl's words, or WinHTTP's).
extern const std::string_view HTTP_TIMEOUT_TEXT;

// Waits until `done` holds, for at most `limit`; false when it never did.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// A replay of one status line whose game length tells it apart at a test server.
std::string replay(std::uint32_t duration_ms);

}  // namespace vek::testing
