// Operating-system facilities the client core needs, in one place.
// One implementation per platform (os_posix.cpp with process_posix.cpp,
// os_win.cpp); code outside this folder never asks which platform it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::os {

// The platform's line end ("\r\n" on Windows, "\n" elsewhere).
std::string_view line_end();

// An environment variable's value; nothing when it is unset.
std::optional<std::string> env(const char* name);

// The user's home folder.
std::filesystem::path home_dir();

// The per-user base folder for application data when the platform has one
// (APPDATA on Windows, when set and not empty); nothing elsewhere.
std::optional<std::filesystem::path> app_data_base();

// The shell's Documents folder where the platform keeps one of its own,
// wherever the user moved it (Windows' known folder, another drive
// included); nothing elsewhere.
std::optional<std::filesystem::path> documents_dir();

// Whether the user may run the game here under Wine, in Wine prefixes of
// their own (a Linux desktop): discovery then looks inside those prefixes'
// Documents folders too. False where the game runs natively.
bool runs_windows_games_in_wine();

struct FileInfo {
    double mtime = 0;  // seconds since the epoch
    std::uint64_t size = 0;
    bool regular = false;
    bool directory = false;
};
// Follows symbolic links; nothing when the path cannot be examined.
std::optional<FileInfo> file_info(const std::filesystem::path& path);

// The whole content of a regular file (links followed); nothing when the
// path is not a regular file or cannot be read. The type is checked on the
// opened file, and opening never waits, so a FIFO or a device put in a
// file's place cannot block the caller.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// One entry of a folder listing: its name, and what the listing learnt of
// it (links followed, as by `file_info`) when that could be read.
struct DirEntry {
    std::string name;
    FileInfo info;
    bool has_info = false;
};

enum class ListResult {
    complete,
    cut_short,  // an error ended the listing; the entries read before it are kept
    failed,     // the folder could not be opened for listing
};

// The entries directly inside `folder` ("." and ".." left out), in the order
// the system gives them, each with its modification time, size and type read
// along with the name (free on Windows, one stat per entry elsewhere).
// `entries` is overwritten and its elements reused, so a caller listing the
// same folders every few seconds keeps the strings' storage from pass to pass.
ListResult list_folder(const std::filesystem::path& folder, std::vector<DirEntry>& entries);
// The same, whole: nothing when the folder cannot be listed to its end.
inline std::optional<std::vector<DirEntry>> list_folder(const std::filesystem::path& folder) {
    std::vector<DirEntry> entries;
    if (list_folder(folder, entries) != ListResult::complete) return std::nullopt;
    return entries;
}

// Which file an open file or a path refers to; two equal ids are one file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};
// Follows symbolic links; nothing when the path cannot be examined.
std::optional<FileId> file_id(const std::filesystem::path& path);

// A file opened for appending (created when missing). Each `append` goes to
// the end of the file as it is at that moment, in one system call, so
// several processes appending to one file never interleave inside a write.
class AppendFile {
  public:
    // Nothing when the file cannot be opened; then `error` says why.
    static std::optional<AppendFile> open(const std::filesystem::path& path, std::string& error);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    ~AppendFile();

    // On failure returns false and sets `error`.
    bool append(std::string_view bytes, std::string& error);
    // The open file's id and current size on disk; nothing when it cannot be examined.
    std::optional<FileId> id() const;
    std::optional<std::uint64_t> size() const;

  private:
    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// Replaces `target` with `source` in one step. On failure returns false and
// sets `error`.
bool atomic_replace(const std::filesystem::path& source, const std::filesystem::path& target,
                    std::string& error);

// Writes `bytes` as the whole content of `path` (created or emptied) and
// forces them to the disk before returning, so that a rename that follows
// cannot reach the disk before the data. An open refused for a moment by
// another program (a virus scanner, an indexer) is tried again for about a
// second. On failure returns false and sets `error`.
bool write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                       std::string& error);

// Forces the entries of `folder` (a rename just done in it) to the disk
// where the system needs that asked for apart from the file's data; nothing
// to do elsewhere. On failure returns false and sets `error`.
bool sync_folder(const std::filesystem::path& folder, std::string& error);

// An exclusive advisory lock on a file, held until destruction. Blocks
// until the lock is had; `locked()` is false when the file could not be
// opened, and then `error()` says why. An open refused for a moment by
// another program is tried again for about a second.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    // Does not wait: when another holder has the lock, `locked()` is false
    // and `busy()` true.
    struct NoWait {};
    FileLock(const std::filesystem::path& path, NoWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return handle_ >= 0; }
    bool busy() const { return busy_; }
    const std::string& error() const { return error_; }

  private:
    void take(const std::filesystem::path& path, bool wait);
    std::intptr_t handle_ = -1;
    bool busy_ = false;
    std::string error_;
};

// A TCP socket bound to 127.0.0.1:port and listening with a backlog of 1.
// Whoever binds it holds the lock until it is closed.
class PortLock {
  public:
    // How a bind of the port went: only `in_use` means that another socket
    // holds it. `unbindable` is any other refusal (a port the system keeps
    // out of use, as Windows does for ranges it reserves), with the
    // system's reason.
    enum class Bind { bound, in_use, unbindable };
    struct Attempt;

    // The lock, or why the port could not be had.
    static Attempt try_acquire(std::uint16_t port);
    // Binds a fresh socket without listening and closes it at once;
    // `error` is set when the port is unbindable.
    static Bind probe(std::uint16_t port, std::string& error);

    // Nothing when the port could not be bound, for whatever reason.
    static std::optional<PortLock> acquire(std::uint16_t port);
    // True when the port could be bound.
    static bool probe_free(std::uint16_t port) {
        std::string error;
        return probe(port, error) == Bind::bound;
    }

    // For tests only: every later bind of `port` in this process fails as
    // a port reserved by the system does (access refused); 0 ends it.
    static void fail_binds_for_testing(std::uint16_t port);

    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    ~PortLock();

  private:
    explicit PortLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

struct PortLock::Attempt {
    std::optional<PortLock> lock;  // set when `bind` is `bound`
    Bind bind = Bind::unbindable;
    std::string error;  // the system's reason, when `bind` is `unbindable`
};

inline std::optional<PortLock> PortLock::acquire(std::uint16_t port) {
    return try_acquire(port).lock;
}

// A copy of this program started as a child process, kept by handle.
class ChildProcess {
  public:
    // Starts this program's own executable with `args` (no shell; the
    // arguments reach it as they are). Nothing on failure, with `error` set.
    static std::optional<ChildProcess> start_self(const std::vector<std::string>& args,
                                                  std::string& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    // Forgets the child without ending it; a child that ends later is still
    // reaped, never left as a zombie.
    ~ChildProcess();

    // Whether the child still runs (asked without waiting).
    bool running() const;

    struct State;  // the platform's own

  private:
    explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Opens an http or https address in the default web browser. On failure
// returns false and sets `error`.
bool open_url(const std::string& url, std::string& error);

// Opens a file with the application the desktop associates with its type.
// On failure returns false and sets `error`.
bool open_with_default_app(const std::filesystem::path& file, std::string& error);

// Ends the process at once with `status`: no destructors, no exit handlers,
// other threads stopped wherever they are.
[[noreturn]] void exit_now(int status);

}  // namespace vek::os
