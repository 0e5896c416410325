// Console handling on Windows.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/console.h"
#include "platform/error_text.h"
#include "platform/os.h"

namespace vek::os {

namespace {

std::function<void()> _before_exit;
// The code page to put back when the process ends on an interrupt; 0 for none.
std::atomic<unsigned> _code_page_to_restore{0};

// The system calls this on a thread of its own for Ctrl+C, Ctrl+Break,
// closing the console window, logging off and shutting down.
BOOL WINAPI _on_console_event(DWORD) {
    try {
        if (_before_exit) _before_exit();
    } catch (...) {
        // Ending is what was asked for; a failing clean-up does not stop it.
    }
    if (const unsigned code_page = _code_page_to_restore.load()) {
        std::fflush(stdout);
        ::SetConsoleOutputCP(code_page);
    }
    exit_now(0);
}

bool _redirected(DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool exit_on_console_interrupt(std::function<void()> before_exit, std::string& error) {
    _before_exit = std::move(before_exit);
    if (!::SetConsoleCtrlHandler(_on_console_event, TRUE)) {
        error = "SetConsoleCtrlHandler failed: " + win::error_text(::GetLastError());
        return false;
    }
    return true;
}

ParentConsole::ParentConsole() {
    // Output that already goes to a pipe or a file stays there.
    if (!_redirected(STD_OUTPUT_HANDLE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::FILE* ignored = nullptr;
        _wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
        if (!_redirected(STD_ERROR_HANDLE)) _wfreopen_s(&ignored, L"CONOUT$", L"w", stderr);
    }
    // Korean lines are written as UTF-8 bytes.
    previous_ = ::GetConsoleOutputCP();
    if (previous_ != 0 && previous_ != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
        _code_page_to_restore = previous_;
    else
        previous_ = 0;
}

ParentConsole::~ParentConsole() {
    if (previous_ == 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    _code_page_to_restore = 0;
    ::SetConsoleOutputCP(previous_);
}

}  // namespace vek::os
