// The client's operating-system calls on POSIX systems.
#include "platform/os.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace vek::os {

namespace fs = std::filesystem;

namespace {

std::string _errno_text(int error) {
    return std::strerror(error);
}

int _fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// The port every bind fails for, as a reserved one does (tests only).
std::atomic<std::uint16_t> failing_port{0};

// A fresh TCP socket bound to 127.0.0.1:port, or -1 when the bind fails,
// with the system's error code in `code`. No SO_REUSEADDR: the bind must
// fail while anyone else holds the port.
int _bound_socket(std::uint16_t port, int& code) {
    if (port != 0 && port == failing_port.load()) {
        code = EACCES;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        code = errno;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        code = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

PortLock::Bind _bind_failure(int code, std::string& error) {
    if (code == EADDRINUSE) return PortLock::Bind::in_use;
    error = _errno_text(code);
    return PortLock::Bind::unbindable;
}

// `path` opened for writing (created when missing) with `flags` besides;
// -1 with `error` set on failure.
int _open_for_writing(const fs::path& path, int flags, std::string& error) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) error = _errno_text(errno);
    return fd;
}

// Writes all of `bytes`, the rest after a short write; on failure sets `error`.
bool _write_all(int fd, std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = _errno_text(errno);
            return false;
        }
        if (written == 0) {
            error = "nothing written";
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Every write of `fd` forced to the disk; EINTR tried again.
bool _sync(int fd, std::string& error) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    error = _errno_text(errno);
    return false;
}

}  // namespace

std::string_view line_end() {
    return "\n";
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

fs::path home_dir() {
    // An empty HOME is taken as unset: it would put the application folder
    // under whatever the current folder happens to be.
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

std::optional<fs::path> app_data_base() {
    return std::nullopt;
}

std::optional<fs::path> documents_dir() {
    return std::nullopt;
}

bool runs_windows_games_in_wine() {
    return true;
}

namespace {

FileInfo _info_of(const struct stat& st) {
    FileInfo info;
    info.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    return info;
}

bool _is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

std::optional<FileInfo> file_info(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return _info_of(st);
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    const int fd = file.fd;
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

ListResult list_folder(const fs::path& folder, std::vector<DirEntry>& entries) {
    std::size_t count = 0;
    ListResult result = ListResult::complete;
    // Closed however the loop ends, an allocation failure included.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        entries.clear();
        return ListResult::failed;
    }
    // Each entry is examined relative to the open folder, so the system
    // does not walk the folder's whole path again for every file.
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(dir.get());
        if (!found) {
            if (errno != 0) result = ListResult::cut_short;
            break;
        }
        if (_is_dot_or_dot_dot(found->d_name)) continue;
        if (count == entries.size()) entries.emplace_back();
        DirEntry& entry = entries[count++];
        entry.name.assign(found->d_name);
        struct stat st {};
        entry.has_info = ::fstatat(dir_fd, found->d_name, &st, 0) == 0;
        entry.info = entry.has_info ? _info_of(st) : FileInfo{};
    }
    entries.resize(count);
    return result;
}

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool atomic_replace(const fs::path& source, const fs::path& target, std::string& error) {
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    error = _errno_text(errno);
    return false;
}

bool write_file_synced(const fs::path& path, std::string_view bytes, std::string& error) {
    const int fd = _open_for_writing(path, O_TRUNC, error);
    if (fd < 0) return false;
    bool written = _write_all(fd, bytes, error) && _sync(fd, error);
    // A failed close can be the first report of a failed write.
    if (::close(fd) != 0 && written) {
        error = _errno_text(errno);
        written = false;
    }
    return written;
}

bool sync_folder(const fs::path& folder, std::string& error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = _errno_text(errno);
        return false;
    }
    const bool synced = _sync(fd, error);
    ::close(fd);
    return synced;
}

FileLock::FileLock(const fs::path& path) {
    take(path, true);
}

FileLock::FileLock(const fs::path& path, NoWait) {
    take(path, false);
}

void FileLock::take(const fs::path& path, bool wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A lock file that exists but is not ours to write can still be locked.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = _errno_text(errno);
        return;
    }
    int result;
    do {
        result = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        busy_ = errno == EWOULDBLOCK;
        error_ = _errno_text(errno);
        ::close(fd);
        return;
    }
    handle_ = fd;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (handle_ >= 0) ::close(_fd(handle_));
}

PortLock::Attempt PortLock::try_acquire(std::uint16_t port) {
    Attempt attempt;
    int code = 0;
    int fd = _bound_socket(port, code);
    if (fd >= 0 && ::listen(fd, 1) != 0) {
        code = errno;
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        attempt.bind = _bind_failure(code, attempt.error);
        return attempt;
    }
    attempt.bind = Bind::bound;
    attempt.lock = PortLock(fd);
    return attempt;
}

PortLock::Bind PortLock::probe(std::uint16_t port, std::string& error) {
    int code = 0;
    int fd = _bound_socket(port, code);
    if (fd < 0) return _bind_failure(code, error);
    ::close(fd);
    return Bind::bound;
}

void PortLock::fail_binds_for_testing(std::uint16_t port) {
    failing_port = port;
}

PortLock::PortLock(PortLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(_fd(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

PortLock::~PortLock() {
    if (handle_ >= 0) ::close(_fd(handle_));
}

std::optional<AppendFile> AppendFile::open(const fs::path& path, std::string& error) {
    const int fd = _open_for_writing(path, O_APPEND, error);
    if (fd < 0) return std::nullopt;
    return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(_fd(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ >= 0) ::close(_fd(handle_));
}

bool AppendFile::append(std::string_view bytes, std::string& error) {
    // One write(2) on an O_APPEND descriptor puts the whole buffer at the end
    // of the file. A short write only happens when the disk is full or a limit
    // is reached; the rest follows at once so that the line is not left cut.
    return _write_all(_fd(handle_), bytes, error);
}

std::optional<FileId> AppendFile::id() const {
    struct stat st {};
    if (::fstat(_fd(handle_), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> AppendFile::size() const {
    struct stat st {};
    if (::fstat(_fd(handle_), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vek::os
