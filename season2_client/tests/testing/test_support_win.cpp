// Test helpers on Windows.
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
// After windows.h, which defines the types it uses.
#include <wincrypt.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "path_text.h"
#include "platform/command_line.h"
#include "platform/error_text.h"
#include "platform/wide.h"
#include "test_support.h"
#include "test_support_platform.h"

namespace vek::testing {

namespace fs = std::filesystem;
using os::win::widen;

// A null value deletes the variable; names and values are widened to UTF-16 first.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The process environment, which os::env reads and child processes inherit.
    ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

std::map<std::string, std::optional<std::string>> home_environment(const fs::path& home) {
    // USERPROFILE is the home on Windows; HOME and APPDATA are removed so no inherited value
    // points somewhere else.
    return {
        {"USERPROFILE", client::text_of(home)}, {"HOME", std::nullopt}, {"APPDATA", std::nullopt}};
}

void set_mtime(const fs::path& path, double seconds) {
    // FILETIME counts 100 ns from 1601-01-01.
    const auto ticks =
        static_cast<std::uint64_t>(std::llround(seconds * 1e7)) + 116444736000000000ULL;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Write-attributes access is enough for SetFileTime; FILE_FLAG_BACKUP_SEMANTICS lets the same
    // call open a folder, and the share flags avoid failing on a file the test still holds open.
    // The creation time (nullptr) is left as is.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool set = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, &time, &time);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!set) throw std::runtime_error("cannot set the time of " + client::text_of(path));
}

int closed_port() {
    // Winsock needs WSAStartup before the first socket call of the process; further calls only
    // raise its reference count.
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Winsock");
    // As on POSIX: bind port 0 on loopback, read back the chosen port, close the socket.
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) throw std::runtime_error("cannot open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::closesocket(socket);
    if (!bound) throw std::runtime_error("cannot bind a loopback port");
    return ::ntohs(addr.sin_port);
}

namespace {

// A program and its arguments as one command line.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line;
    // The program and every argument go through append_quoted, joined by single spaces, since
    // CreateProcessW takes one command line.
    os::win::append_quoted(line, program);
    for (const auto& arg : args) {
        line += L' ';
        os::win::append_quoted(line, widen(arg));
    }
    return line;
}

}  // namespace

namespace {

// A path of the host (under Wine, the machine that runs the tests) as a
// Windows path: the host's root is drive Z:.
std::wstring host_path(const fs::path& path) {
    std::wstring text = path.wstring();
    // An absolute POSIX path such as /tmp/x becomes Z:\tmp\x; a path not starting with / only has
    // its slashes turned.
    if (!text.empty() && text[0] == L'/') text = L"Z:" + text;
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

}  // namespace

bool start_host_program(const fs::path& program, const std::vector<std::string>& args,
                        std::string& error) {
    // The program path is mapped onto drive Z:, so a host program given by its POSIX path can be
    // started under Wine.
    std::wstring line = command_line(host_path(program), args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle inheritance and default standard handles; both returned handles are closed at
    // once, so the process is not tracked after it starts.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
        error = os::win::error_text(::GetLastError());
        return false;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

bool trust_test_authority(const fs::path& ca, std::string& error) {
    std::string pem;
    try {
        // The certificate path also goes through host_path, so a POSIX path from the test can be
        // read from inside Wine.
        pem = read_file(host_path(ca));
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    DWORD size = 0;
    std::string der;
    // Two-call pattern: the first call with a null buffer only reports the DER size in size, the
    // second fills der. CRYPT_STRING_BASE64HEADER accepts the PEM text with its header and footer
    // lines.
    bool added =
        ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
    if (added) {
        der.resize(size);
        added = ::CryptStringToBinaryA(
            pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    }
    // The current user's Root store needs no administrator rights. Each step runs only if the one
    // before succeeded, so added ends false at the first failure and GetLastError describes that
    // failure.
    HCERTSTORE root = added ? ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                              CERT_SYSTEM_STORE_CURRENT_USER, L"Root")
                            : nullptr;
    // CERT_STORE_ADD_REPLACE_EXISTING lets a repeated call with the same certificate succeed.
    added = root && ::CertAddEncodedCertificateToStore(
                        root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!added)
        error = "cannot add to the user's root store: " + os::win::error_text(::GetLastError());
    if (root) ::CertCloseStore(root, 0);
    return added;
}

namespace {

// A file handle the child inherits, for one of its standard streams.
HANDLE inheritable(const fs::path& path, bool write) {
    // bInheritHandle TRUE lets the child receive the handle when CreateProcessW inherits handles;
    // writing uses CREATE_ALWAYS, which truncates an earlier file, while reading needs the file to
    // exist.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

struct ChildProgram::Process {
    PROCESS_INFORMATION info{};
    bool started = false;
};

// Gives this process a console of its own, once, for the children that
// take Ctrl+C. Its standard handles (the test's output) stay where they are.
static void own_console() {
    // A function-local static initializer runs once per process. FreeConsole detaches from any
    // inherited console before AllocConsole makes a new one, so a later Ctrl+C reaches only this
    // process and the children attached to that console.
    static const bool done = [] {
        ::FreeConsole();
        ::AllocConsole();
        return true;
    }();
    (void)done;
}

ChildProgram::ChildProgram(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& out, const fs::path& err, bool interruptible)
    : process_(std::make_unique<Process>()) {
    // The console is set up before the child is created, so the child, started without console
    // flags, attaches to it.
    if (interruptible) own_console();
    std::wstring line = command_line(program.wstring(), args);
    HANDLE in = inheritable(L"NUL", false);
    HANDLE out_file = inheritable(out, true);
    HANDLE err_file = inheritable(err, true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    // Without an output of its own the program attaches to this console.
    startup.hStdOutput = interruptible ? nullptr : out_file;
    startup.hStdError = err_file;
    // The child is created only when both output files opened; inheritance TRUE passes every
    // inheritable handle of this process, not only these three.
    if (out_file != INVALID_HANDLE_VALUE && err_file != INVALID_HANDLE_VALUE)
        process_->started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                                             nullptr, nullptr, &startup, &process_->info);
    // The parent's copies are closed whether or not the start worked, since the child holds its
    // own; hProcess alone is kept, for waiting and the exit code.
    for (HANDLE handle : {in, out_file, err_file})
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (process_->started) ::CloseHandle(process_->info.hThread);
}

ChildProgram::~ChildProgram() {
    if (!process_->started) return;
    // A child whose exit code wait() collected is left alone; any other is ended with code 1 and
    // given up to 10 seconds before the handle is closed.
    if (!status_) {
        ::TerminateProcess(process_->info.hProcess, 1);
        ::WaitForSingleObject(process_->info.hProcess, 10'000);
    }
    ::CloseHandle(process_->info.hProcess);
}

void ChildProgram::interrupt() {
    // To every process of the console, this one included, which from now on
    // ignores it (set only now: children inherit the setting).
    if (!started()) return;
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

bool ChildProgram::started() const {
    return process_->started;
}

long ChildProgram::id() const {
    return static_cast<long>(process_->info.dwProcessId);
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds limit) {
    // A known status or a child never started returns without waiting. The exit code is taken as
    // it is: unlike POSIX, no case maps it to -1.
    if (status_ || !started()) return status_;
    if (::WaitForSingleObject(process_->info.hProcess, static_cast<DWORD>(limit.count())) ==
        WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(process_->info.hProcess, &code);
        status_ = static_cast<int>(code);
    }
    return status_;
}

const std::string_view HTTP_TIMEOUT_TEXT = "timed out";

bool make_fifo(const fs::path&) {
    return false;
}

// Permissions are not taken away here; false tells the test this case does not apply.
bool make_unreadable(const fs::path&) {
    return false;
}

bool make_link(const fs::path&, const fs::path&) {
    // Links need a privilege or developer mode on Windows.
    return false;
}

void release_fifo_readers(const fs::path&) {}

}  // namespace vek::testing
