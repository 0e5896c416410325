#include "platform/console.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace vek::os {

namespace {

// The handler only posts the semaphore (safe inside a signal handler); the
// waiting thread does the rest, so any thread may receive the signal.
sem_t _interrupted;

extern "C" void _on_signal(int) {
    ::sem_post(&_interrupted);
}

}  // namespace

bool exit_on_console_interrupt(std::function<void()> before_exit, std::string& error) {
    if (::sem_init(&_interrupted, 0, 0) != 0) {
        error = std::strerror(errno);
        return false;
    }
    try {
        std::thread([before_exit = std::move(before_exit)] {
            while (::sem_wait(&_interrupted) != 0 && errno == EINTR) {
            }
            try {
                if (before_exit) before_exit();
            } catch (...) {
                // Ending is what was asked for; a failing clean-up does not stop it.
            }
            std::_Exit(0);
        }).detach();
    } catch (const std::system_error& e) {
        error = e.what();
        return false;
    }
    struct sigaction action {};
    action.sa_handler = _on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            error = std::strerror(errno);
            return false;
        }
    }
    return true;
}

ParentConsole::ParentConsole() = default;
ParentConsole::~ParentConsole() = default;

}  // namespace vek::os
