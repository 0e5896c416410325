// Console handling on Windows.
#include <windows.h>

#include <cstdio>
#include <utility>

#include "platform/console.h"
#include "platform/os.h"
#include "platform/wide.h"

namespace vek::os {

namespace {

std::function<void()> _before_exit;

// The system calls this on a thread of its own for Ctrl+C, Ctrl+Break,
// closing the console window, logging off and shutting down.
BOOL WINAPI _on_console_event(DWORD) {
    try {
        if (_before_exit) _before_exit();
    } catch (...) {
        // Ending is what was asked for; a failing clean-up does not stop it.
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

void attach_parent_console() {
    // Output that already goes to a pipe or a file stays there.
    if (!_redirected(STD_OUTPUT_HANDLE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::FILE* ignored = nullptr;
        _wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
        if (!_redirected(STD_ERROR_HANDLE)) _wfreopen_s(&ignored, L"CONOUT$", L"w", stderr);
    }
    // Korean lines are written as UTF-8 bytes.
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace vek::os
