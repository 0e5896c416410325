// Child processes, opening addresses and files, and ending the process on
// POSIX systems.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/os.h"

extern char** environ;

namespace vek::os {

struct ChildProcess::State {
    std::atomic<bool> ended{false};
};

namespace {

// Starts `program` (looked up on PATH when `search` is set) with `args`, and
// reaps it on a thread of its own as soon as it ends, so no child is ever
// left as a zombie, however long the parent runs. The state tells whether
// it still runs.
std::shared_ptr<ChildProcess::State> _spawn(const std::string& program,
                                            const std::vector<std::string>& args, bool search,
                                            std::string& error) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc =
        search ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        error = program + ": " + std::strerror(rc);
        return nullptr;
    }
    auto state = std::make_shared<ChildProcess::State>();
    std::thread([pid, state] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        state->ended.store(true);
    }).detach();
    return state;
}

// Hands `target` to the desktop's opener; its result comes later, if at all.
bool _open_with_desktop(const std::string& target, std::string& error) {
    return _spawn("xdg-open", {target}, true, error) != nullptr;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start_self(const std::vector<std::string>& args,
                                                     std::string& error) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = "cannot find the program's own file: " + ec.message();
        return std::nullopt;
    }
    auto state = _spawn(self.string(), args, false, error);
    if (!state) return std::nullopt;
    return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::running() const {
    return state_ && !state_->ended.load();
}

bool open_url(const std::string& url, std::string& error) {
    return _open_with_desktop(url, error);
}

bool open_with_default_app(const std::filesystem::path& file, std::string& error) {
    return _open_with_desktop(file.string(), error);
}

void exit_now(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace vek::os
