// The client's operating-system calls on Windows. Every path reaches the
// system as UTF-16; texts leave as UTF-8.
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/command_line.h"
#include "platform/error_text.h"
#include "platform/os.h"
#include "platform/wide.h"

namespace vek::os {

namespace fs = std::filesystem;
using win::error_text;
using win::narrow;
using win::widen;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE _handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t _value(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

std::string _last_error() {
    return error_text(::GetLastError());
}

// Closes a handle however the scope ends.
struct Handle {
    HANDLE value;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE && value != nullptr) ::CloseHandle(value);
    }
    bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
};

// Opened only to be examined: no access asked, nothing locked out, links
// followed, folders accepted.
HANDLE _open_to_examine(const fs::path& path) {
    return ::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

constexpr std::uint64_t EPOCH_AS_FILETIME = 116444736000000000ULL;  // 1970-01-01 in 100 ns

double _seconds(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (static_cast<double>(ticks) - static_cast<double>(EPOCH_AS_FILETIME)) / 1e7;
}

std::uint64_t _join(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

FileInfo _info_of(DWORD attributes, const FILETIME& written, DWORD size_high, DWORD size_low) {
    FileInfo info;
    info.mtime = _seconds(written);
    info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.regular = !info.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.size = info.directory ? 0 : _join(size_high, size_low);
    return info;
}

std::optional<BY_HANDLE_FILE_INFORMATION> _examine(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(file, &data)) return std::nullopt;
    return data;
}

std::optional<BY_HANDLE_FILE_INFORMATION> _examine(const fs::path& path) {
    Handle file(_open_to_examine(path));
    if (!file.valid()) return std::nullopt;
    return _examine(file.value);
}

FileId _id_of(const BY_HANDLE_FILE_INFORMATION& data) {
    return FileId{data.dwVolumeSerialNumber, _join(data.nFileIndexHigh, data.nFileIndexLow)};
}

bool _winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// The port every bind fails for, as a reserved one does (tests only).
std::atomic<std::uint16_t> failing_port{0};

// A fresh TCP socket bound to 127.0.0.1:port, or INVALID_SOCKET when the bind
// fails, with the system's error code in `code`. SO_EXCLUSIVEADDRUSE: no
// other socket may bind the port beside it, whatever options that one sets.
// Not inherited by child processes, so a setup window started from the tray
// does not keep the tray's lock.
SOCKET _bound_socket(std::uint16_t port, int& code) {
    if (port != 0 && port == failing_port.load()) {
        code = WSAEACCES;  // what a port in a range the system reserved gives
        return INVALID_SOCKET;
    }
    if (!_winsock_ready()) {
        code = WSANOTINITIALISED;
        return INVALID_SOCKET;
    }
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        code = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    BOOL exclusive = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        code = ::WSAGetLastError();
        ::closesocket(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

PortLock::Bind _bind_failure(int code, std::string& error) {
    if (code == WSAEADDRINUSE) return PortLock::Bind::in_use;
    error = error_text(static_cast<DWORD>(code));
    return PortLock::Bind::unbindable;
}

void _close_socket(std::intptr_t handle) {
    if (handle != -1) ::closesocket(static_cast<SOCKET>(handle));
}

// A failure that lasts only while another program (an antivirus scanner, an
// indexer) holds the file open.
bool _transient(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Writes all of `bytes` at the file's position; on failure sets `error`.
bool _write_all(HANDLE file, std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(file, bytes.data(), size, &written, nullptr)) {
            error = _last_error();
            return false;
        }
        if (written == 0) {
            error = "nothing written";
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// About a second of attempts, for what another program holds for a moment.
constexpr int ATTEMPTS = 20;
constexpr auto ATTEMPT_PAUSE = std::chrono::milliseconds(50);

// `open()` again while another program's open of the file keeps it out
// (an open without sharing), for about a second.
template <typename Open>
HANDLE _open_retrying(Open open) {
    for (int attempt = 1;; ++attempt) {
        HANDLE file = open();
        if (file != INVALID_HANDLE_VALUE) return file;
        const DWORD code = ::GetLastError();
        if ((code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) ||
            attempt == ATTEMPTS) {
            ::SetLastError(code);
            return INVALID_HANDLE_VALUE;
        }
        std::this_thread::sleep_for(ATTEMPT_PAUSE);
    }
}

}  // namespace

std::string_view line_end() {
    return "\r\n";
}

std::optional<std::string> env(const char* name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);  // the size asked for, final zero included
    }
}

namespace {

std::optional<fs::path> _env_path(const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return fs::path(widen(*value));
}

}  // namespace

fs::path home_dir() {
    // USERPROFILE first, as the system's own shell does; HOMEDRIVE and
    // HOMEPATH when it is unset.
    if (auto profile = _env_path("USERPROFILE")) return *profile;
    auto drive = env("HOMEDRIVE");
    auto path = env("HOMEPATH");
    if (drive && path && !path->empty()) return fs::path(widen(*drive + *path));
    return {};
}

std::optional<fs::path> app_data_base() {
    return _env_path("APPDATA");
}

bool runs_windows_games_in_wine() {
    return false;
}

std::optional<fs::path> documents_dir() {
    wchar_t* found = nullptr;
    std::optional<fs::path> folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &found)) && found &&
        found[0] != L'\0')
        folder = fs::path(found);
    ::CoTaskMemFree(found);
    return folder;
}

std::optional<FileInfo> file_info(const fs::path& path) {
    auto data = _examine(path);
    if (!data) return std::nullopt;
    return _info_of(data->dwFileAttributes, data->ftLastWriteTime, data->nFileSizeHigh,
                    data->nFileSizeLow);
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || ::GetFileType(file.value) != FILE_TYPE_DISK) return std::nullopt;
    auto data = _examine(file.value);
    if (!data || (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(_join(data->nFileSizeHigh, data->nFileSizeLow)));
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.value, chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        bytes.append(chunk, got);
    }
    return bytes;
}

ListResult list_folder(const fs::path& folder, std::vector<DirEntry>& entries) {
    std::size_t count = 0;
    WIN32_FIND_DATAW found{};
    const fs::path pattern = folder / L"*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        entries.clear();
        // A folder with nothing in it at all (a drive's root) lists as empty.
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? ListResult::complete : ListResult::failed;
    }
    ListResult result = ListResult::complete;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (count == entries.size()) entries.emplace_back();
        DirEntry& entry = entries[count++];
        entry.name = narrow(name);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link: the listing describes the link itself; its target is what counts.
            auto info = file_info(folder / name);
            entry.has_info = info.has_value();
            entry.info = info.value_or(FileInfo{});
        } else {
            entry.has_info = true;
            entry.info = _info_of(found.dwFileAttributes, found.ftLastWriteTime,
                                  found.nFileSizeHigh, found.nFileSizeLow);
        }
    } while (::FindNextFileW(search, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) result = ListResult::cut_short;
    ::FindClose(search);
    entries.resize(count);
    return result;
}

std::optional<FileId> file_id(const fs::path& path) {
    auto data = _examine(path);
    if (!data) return std::nullopt;
    return _id_of(*data);
}

bool atomic_replace(const fs::path& source, const fs::path& target, std::string& error) {
    // A scanner that opened the new file to look at it holds it for a moment:
    // try again for about a second before giving up.
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD code = ::GetLastError();
        if (!_transient(code) || attempt == ATTEMPTS) {
            error = error_text(code);
            return false;
        }
        std::this_thread::sleep_for(ATTEMPT_PAUSE);
    }
}

bool write_file_synced(const fs::path& path, std::string_view bytes, std::string& error) {
    Handle file(_open_retrying([&] {
        return ::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }));
    if (!file.valid()) {
        error = _last_error();
        return false;
    }
    if (!_write_all(file.value, bytes, error)) return false;
    if (!::FlushFileBuffers(file.value)) {
        error = _last_error();
        return false;
    }
    return true;
}

bool sync_folder(const fs::path&, std::string&) {
    // A rename with MOVEFILE_WRITE_THROUGH is on the disk when it returns.
    return true;
}

FileLock::FileLock(const fs::path& path) {
    take(path, true);
}

FileLock::FileLock(const fs::path& path, NoWait) {
    take(path, false);
}

void FileLock::take(const fs::path& path, bool wait) {
    HANDLE file = _open_retrying([&] {
        return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    });
    // A lock file that exists but is not ours to write can still be locked.
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
        file = _open_retrying([&] {
            return ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        });
    if (file == INVALID_HANDLE_VALUE) {
        error_ = _last_error();
        return;
    }
    OVERLAPPED whole{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD code = ::GetLastError();
        busy_ = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
        error_ = error_text(code);
        ::CloseHandle(file);
        return;
    }
    handle_ = _value(file);
}

FileLock::~FileLock() {
    // Closing the handle releases the lock.
    if (handle_ != -1) ::CloseHandle(_handle(handle_));
}

PortLock::Attempt PortLock::try_acquire(std::uint16_t port) {
    Attempt attempt;
    int code = 0;
    SOCKET socket = _bound_socket(port, code);
    if (socket != INVALID_SOCKET && ::listen(socket, 1) != 0) {
        code = ::WSAGetLastError();
        ::closesocket(socket);
        socket = INVALID_SOCKET;
    }
    if (socket == INVALID_SOCKET) {
        attempt.bind = _bind_failure(code, attempt.error);
        return attempt;
    }
    attempt.bind = Bind::bound;
    attempt.lock = PortLock(static_cast<std::intptr_t>(socket));
    return attempt;
}

PortLock::Bind PortLock::probe(std::uint16_t port, std::string& error) {
    int code = 0;
    SOCKET socket = _bound_socket(port, code);
    if (socket == INVALID_SOCKET) return _bind_failure(code, error);
    ::closesocket(socket);
    return Bind::bound;
}

void PortLock::fail_binds_for_testing(std::uint16_t port) {
    failing_port = port;
}

PortLock::PortLock(PortLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
    if (this != &other) {
        _close_socket(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

PortLock::~PortLock() {
    _close_socket(handle_);
}

std::optional<AppendFile> AppendFile::open(const fs::path& path, std::string& error) {
    // Append-only access makes every write go to the current end of the file.
    // Others may read, write, and rename or delete it (log rotation by
    // another process) while it is open here.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = _last_error();
        return std::nullopt;
    }
    return AppendFile(_value(file));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::CloseHandle(_handle(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ != -1) ::CloseHandle(_handle(handle_));
}

bool AppendFile::append(std::string_view bytes, std::string& error) {
    return _write_all(_handle(handle_), bytes, error);
}

std::optional<FileId> AppendFile::id() const {
    auto data = _examine(_handle(handle_));
    if (!data) return std::nullopt;
    return _id_of(*data);
}

std::optional<std::uint64_t> AppendFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(_handle(handle_), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

std::wstring _own_exe() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The shell wants COM set up on the calling thread; a thread that already
// has it in another mode is fine as it is.
void _com_ready() {
    thread_local const HRESULT result =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    (void)result;
}

bool _shell_open(const std::wstring& target, std::string& error) {
    _com_ready();
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    error = win::shell_error_text(result);
    return false;
}

}  // namespace

struct ChildProcess::State {
    HANDLE process = nullptr;
    ~State() {
        if (process) ::CloseHandle(process);
    }
};

std::optional<ChildProcess> ChildProcess::start_self(const std::vector<std::string>& args,
                                                     std::string& error) {
    const std::wstring exe = _own_exe();
    if (exe.empty()) {
        error = _last_error();
        return std::nullopt;
    }
    std::wstring line;
    win::append_quoted(line, exe);
    for (const std::string& arg : args) {
        line += L' ';
        win::append_quoted(line, widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
        error = _last_error();
        return std::nullopt;
    }
    ::CloseHandle(info.hThread);
    auto state = std::make_shared<State>();
    state->process = info.hProcess;
    return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
// Closing the handle leaves the child running; Windows keeps no zombies.
ChildProcess::~ChildProcess() = default;

bool ChildProcess::running() const {
    return state_ && state_->process && ::WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT;
}

bool open_url(const std::string& url, std::string& error) {
    return _shell_open(widen(url), error);
}

bool open_with_default_app(const fs::path& file, std::string& error) {
    return _shell_open(file.wstring(), error);
}

void exit_now(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace vek::os
