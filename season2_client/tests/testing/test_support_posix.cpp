// Test helpers on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "test_support.h"
#include "test_support_platform.h"

namespace vek::testing {

namespace fs = std::filesystem;

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The overwrite flag 1 replaces a value that is already set.
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

bool trust_test_authority(const fs::path& ca, std::string& error) {
    // The bundle libcurl reads, as Debian builds it.
    const fs::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    // The process id in the file name keeps test processes running side by side from writing the
    // same copy.
    const fs::path copy =
        fs::temp_directory_path() / ("vek_trusted_" + std::to_string(::getpid()) + ".pem");
    try {
        // The system bundle comes first and the test authority after a newline, so the bundle's
        // last line and the new certificate's header stay on separate lines; a missing file throws
        // out of read_file and becomes the error.
        write_file(copy, read_file(bundle) + "\n" + read_file(ca));
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // unshare gives this process its own mount namespace; making / recursively private keeps the
    // coming bind mount from spreading back to the host's namespace; the bind then lays the merged
    // copy over the bundle path for this process alone. These steps need privileges a plain user
    // may lack, and errno then names the step that failed.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(copy.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) error = std::string("no mount namespace of our own: ") + std::strerror(errno);
    std::error_code ignored;
    fs::remove(copy, ignored);  // the mount keeps it
    return mounted;
}

std::map<std::string, std::optional<std::string>> home_environment(const fs::path& home) {
    return {{"HOME", home.string()},
            {"USERPROFILE", std::nullopt},
            {"APPDATA", std::nullopt},
            // No Wine prefix but the ones a test makes in the home.
            {"WINEPREFIX", std::nullopt},
            // No desktop unless a test brings its own: the program's
            // windows take their fallbacks.
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
}

void set_mtime(const fs::path& path, double seconds) {
    // Splits the value into whole seconds and nanoseconds: 12.25 gives tv_sec 12 and tv_nsec
    // 250000000. Access and modification times both get it, and flags 0 follows a symbolic link.
    double whole = std::floor(seconds);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

int closed_port() {
    // Binding port 0 lets the kernel pick a free loopback port; getsockname reads which one, and
    // the socket is closed at once, so nothing listens there until someone else binds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind a loopback port");
    return ntohs(addr.sin_port);
}

namespace {

// Starts `program` with `args` and this process's environment, its input
// from nowhere and its output and error into the files `out` and `err`.
// Returns the process id, or 0 with `error` set.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& out,
            const fs::path& err, std::string& error) {
    // argv[0] is the program path, followed by args; the strings live in store so the char
    // pointers stay valid until posix_spawn returns, and the list ends with the null pointer exec
    // expects.
    std::vector<std::string> store = {program.string()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : store)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before the program starts: descriptor 0 from /dev/null, 1 and
    // 2 created or truncated with mode 0644.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path without a PATH search and passes environ, so variables
    // set through set_env reach the child. Failure comes back as the return value, not in errno.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return pid;
    error = std::strerror(rc);
    return 0;
}

}  // namespace

bool start_host_program(const fs::path& program, const std::vector<std::string>& args,
                        std::string& error) {
    // Its output goes nowhere: a server left running a moment after the test
    // must not hold the test's output open.
    return spawn(program, args, "/dev/null", "/dev/null", error) != 0;
}

struct ChildProgram::Process {
    pid_t pid = 0;
};

// A failed spawn leaves pid 0, which started(), interrupt() and the destructor read as no process.
ChildProgram::ChildProgram(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& out, const fs::path& err, bool)
    : process_(std::make_unique<Process>()) {
    std::string error;
    process_->pid = spawn(program, args, out, err, error);
}

ChildProgram::~ChildProgram() {
    // Only a child whose status wait() has not yet collected is killed; waitpid then reaps it so
    // no zombie remains.
    if (process_->pid > 0 && !status_) {
        ::kill(process_->pid, SIGKILL);
        ::waitpid(process_->pid, nullptr, 0);
    }
}

void ChildProgram::interrupt() {
    if (started()) ::kill(process_->pid, SIGINT);
}

bool ChildProgram::started() const {
    return process_->pid > 0;
}

long ChildProgram::id() const {
    return process_->pid;
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && started()) {
        int raw = 0;
        // WNOHANG returns at once, and only a result equal to the pid means the child ended: a
        // normal exit yields its code, death by a signal -1. Once status_ is set the loop is
        // skipped, so a reaped pid is never waited for twice.
        if (::waitpid(process_->pid, &raw, WNOHANG) == process_->pid) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

const std::string_view HTTP_TIMEOUT_TEXT = "Timeout";

bool make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the FIFO " + path.string());
    return true;
}

bool make_unreadable(const fs::path& path) {
    fs::permissions(path, fs::perms::none);
    // Permissions are removed in every case; the result tells the test whether that will actually
    // keep reads out.
    return ::geteuid() != 0;  // root reads any file
}

bool make_link(const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    return true;
}

void release_fifo_readers(const fs::path& path) {
    // O_NONBLOCK makes the open fail at once when no reader is there, so the call never hangs;
    // with a reader blocked in open, opening releases it and closing gives it end of file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

}  // namespace vek::testing
