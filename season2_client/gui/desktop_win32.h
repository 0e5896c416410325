// Pieces of the Win32 desktop that its tests reach: how long the tray waits
// for the taskbar (Explorer may still be starting at sign-in), the call
// that adds the icon to it, and the icon's bitmaps. The program itself only
// uses native_desktop (native_desktop.h).
#pragma once

#include <windows.h>
// After windows.h, which defines the types it uses.
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>

#include "desktop.h"

namespace vek::client::win32 {

// Shell_NotifyIconW, or a stand-in that fails it on purpose.
using ShellNotify = std::function<BOOL(DWORD message, NOTIFYICONDATAW& data)>;

struct TrayWait {
    // From the first question for the tray on, the taskbar (a window of the
    // class `taskbar`) is waited for, and the icon's addition tried again,
    // for this long.
    std::chrono::milliseconds limit = std::chrono::minutes(2);
    std::chrono::milliseconds step = std::chrono::milliseconds(500);
    const wchar_t* taskbar = L"Shell_TrayWnd";
    // Adds, changes and takes away the icon.
    ShellNotify shell_notify = [](DWORD message, NOTIFYICONDATAW& data) {
        return ::Shell_NotifyIconW(message, &data);
    };
};

std::unique_ptr<Desktop> make_desktop(TrayWait wait);

// The image scaled to `size` pixels square, as an opaque icon; nothing when
// it cannot be made.
HICON icon_of(const Image& image, int size);

}  // namespace vek::client::win32
