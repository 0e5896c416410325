// The Win32 views under Wine, on a display of their own: the tray's wait
// for the taskbar and for its icon, its barrier for the core's exceptions,
// its notifications, the update box, the setup window's hint, and the icon.
#include <windows.h>
// After windows.h, which defines the types they use.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui/desktop_win32.h"
#include "icon.h"
#include "platform/wide.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vek::client;
using vek::os::win::widen;
using vek::testing::eventually;
using win32::make_desktop;
using win32::TrayWait;

// The taskbar as Explorer shows it late at sign-in: a window of its class
// (under a name of the test's own: Wine's explorer has a "Shell_TrayWnd"),
// made after `delay` on a thread of its own, until destruction.
constexpr const wchar_t* TASKBAR = L"VornEK_Test.Shell_TrayWnd";

class LateTaskbar {
  public:
    explicit LateTaskbar(std::chrono::milliseconds delay)
        : thread_([this, delay] {
              std::this_thread::sleep_for(delay);
              WNDCLASSW window_class{};
              window_class.lpfnWndProc = ::DefWindowProcW;
              window_class.hInstance = ::GetModuleHandleW(nullptr);
              window_class.lpszClassName = TASKBAR;
              ::RegisterClassW(&window_class);
              HWND window = ::CreateWindowExW(0, TASKBAR, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                              nullptr, window_class.hInstance, nullptr);
              std::unique_lock lock(mutex_);
              done_.wait(lock, [this] { return finished_; });
              if (window) ::DestroyWindow(window);
          }) {}
    ~LateTaskbar() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

TEST(Win32Tray, TaskbarThatShowsLateIsWaitedFor) {
    {
        auto desktop = make_desktop(TrayWait{30s, 20ms, TASKBAR});
        LateTaskbar taskbar(300ms);
        EXPECT_TRUE(desktop->tray_available());
    }
    // None comes: the wait ends at its limit.
    auto desktop = make_desktop(TrayWait{200ms, 20ms, TASKBAR});
    EXPECT_FALSE(desktop->tray_available());
}

// The shell's side: every call recorded, the first `refused` additions of
// the icon refused (Explorer not ready yet), the rest passed to the system.
struct Shell {
    std::mutex mutex;
    std::vector<std::pair<DWORD, NOTIFYICONDATAW>> calls;
    int refused = 0;
    std::function<void(const NOTIFYICONDATAW&)> on_balloon;  // on the tray's thread

    TrayWait wait(std::chrono::milliseconds limit) {
        return TrayWait{limit, 20ms, L"Shell_TrayWnd",
                        [this](DWORD message, NOTIFYICONDATAW& data) -> BOOL {
                            {
                                std::lock_guard lock(mutex);
                                calls.emplace_back(message, data);
                                if (message == NIM_ADD && refused > 0) {
                                    --refused;
                                    return FALSE;
                                }
                            }
                            if (message == NIM_MODIFY && (data.uFlags & NIF_INFO) && on_balloon)
                                on_balloon(data);
                            return ::Shell_NotifyIconW(message, &data);
                        }};
    }
    int count(DWORD message) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& call) { return call.first == message; }));
    }
    NOTIFYICONDATAW first_added() {
        std::lock_guard lock(mutex);
        for (const auto& [message, data] : calls)
            if (message == NIM_ADD) return data;
        return {};
    }
};

class Actions final : public TrayActions {
  public:
    void started(std::shared_ptr<TrayView> view) override {
        view_ = std::move(view);
        if (on_started) on_started(*view_);
    }
    std::vector<MenuEntry> menu() override {
        if (menu_fails) throw std::runtime_error("the menu failed");
        return {};
    }
    void activate(int, TrayView&) override {}

    std::function<void(TrayView&)> on_started;
    bool menu_fails = false;
    std::shared_ptr<TrayView> view_;
};

// Explorer refuses the icon three times before it takes it; a notification
// from another thread becomes the icon's balloon; a restarted Explorer
// ("TaskbarCreated") gets the icon again; the icon goes at the end.
TEST(Win32Tray, IconIsTriedAgainUntilTheShellTakesIt) {
    Shell shell;
    shell.refused = 3;
    std::wstring title, text;
    Actions actions;
    std::thread other;
    actions.on_started = [&](TrayView& view) {
        ::PostMessageW(shell.first_added().hWnd, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        other = std::thread([&view] { view.notify("VornEK 업로더", "게임 등록됨: 12:8"); });
    };
    shell.on_balloon = [&](const NOTIFYICONDATAW& data) {
        title = data.szInfoTitle;
        text = data.szInfo;
        actions.view_->quit();
    };
    auto desktop = make_desktop(shell.wait(30s));
    desktop->run_tray(_make_image(), "VornEK 업로더", actions);
    other.join();
    EXPECT_EQ(shell.count(NIM_ADD), 3 + 1 + 1);
    EXPECT_EQ(title, widen("VornEK 업로더"));
    EXPECT_EQ(text, widen("게임 등록됨: 12:8"));
    EXPECT_EQ(std::wstring(shell.first_added().szTip), widen("VornEK 업로더"));
    EXPECT_EQ(shell.count(NIM_DELETE), 1);
    // The view outlives the tray, and drops what comes late.
    actions.view_->notify("VornEK 업로더", "late");
}

TEST(Win32Tray, IconNeverTakenFailsAtTheLimit) {
    Shell shell;
    shell.refused = 1'000'000;
    Actions actions;
    auto desktop = make_desktop(shell.wait(200ms));
    EXPECT_THROW(desktop->run_tray(_make_image(), "VornEK 업로더", actions), std::runtime_error);
    EXPECT_FALSE(actions.view_) << "the loop never started";
    EXPECT_GT(shell.count(NIM_ADD), 1);
}

// An exception of the core's menu() in the window procedure ends the loop
// and reaches the caller, which falls back to the console mode.
TEST(Win32Tray, ExceptionOfTheCoreReachesTheCaller) {
    Shell shell;
    Actions actions;
    actions.menu_fails = true;
    actions.on_started = [&](TrayView&) {
        const NOTIFYICONDATAW icon = shell.first_added();
        ::PostMessageW(icon.hWnd, icon.uCallbackMessage, 0, MAKELPARAM(WM_CONTEXTMENU, icon.uID));
    };
    auto desktop = make_desktop(shell.wait(30s));
    try {
        desktop->run_tray(_make_image(), "VornEK 업로더", actions);
        ADD_FAILURE() << "the tray ran on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the menu failed");
    }
    EXPECT_EQ(shell.count(NIM_DELETE), 1);
}

TEST(Win32Tray, IconIsOpaqueWithAClearMask) {
    HICON icon = win32::icon_of(_make_image(), 16);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP mask{};
    ASSERT_TRUE(::GetObjectW(info.hbmMask, sizeof mask, &mask));
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(mask.bmWidthBytes * mask.bmHeight));
    ASSERT_GT(::GetBitmapBits(info.hbmMask, static_cast<LONG>(bits.size()), bits.data()), 0);
    EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](std::uint8_t b) { return b == 0; }));
    ::DeleteObject(info.hbmMask);
    ::DeleteObject(info.hbmColor);
    ::DestroyIcon(icon);
}

// The update box at sign-in: without an owner (so with its own taskbar
// button), above every other window; yes and no answered.
TEST(Win32Box, UpdateBoxStaysInFrontWithItsOwnTaskbarButton) {
    auto desktop = make_desktop({});
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        LONG style = 0;
        HWND owner = reinterpret_cast<HWND>(1);
        std::thread player([&] {
            HWND box = nullptr;
            // Read once it shows, its styles set.
            if (!eventually(
                    [&] {
                        box = ::FindWindowW(L"#32770", L"업데이트 필요");
                        return box && ::IsWindowVisible(box);
                    },
                    20s))
                return;
            style = ::GetWindowLongW(box, GWL_EXSTYLE);
            owner = ::GetWindow(box, GW_OWNER);
            const int button = yes ? IDYES : IDNO;
            ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(box, button)));
        });
        const bool answer = desktop->ask_yes_no("업데이트 필요", "새 버전 9.9 이 있습니다.");
        player.join();
        EXPECT_EQ(answer, yes);
        // WS_EX_TOPMOST, which MB_TOPMOST gives on Windows, is left out by
        // Wine 8's message box.
        EXPECT_FALSE(style & WS_EX_TOOLWINDOW);
        EXPECT_EQ(owner, nullptr) << "an owned box has no taskbar button";
    }
}

// The child window of `parent` showing `text`.
HWND child_with_text(HWND parent, const std::wstring& text) {
    struct Search {
        const std::wstring& text;
        HWND found = nullptr;
    } search{text};
    ::EnumChildWindows(
        parent,
        [](HWND child, LPARAM param) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(param);
            wchar_t buffer[256] = {};
            ::GetWindowTextW(child, buffer, 256);
            if (s.text != buffer) return TRUE;
            s.found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class NoActions final : public SetupActions {
    void browse(SetupView&) override {}
    void save(SetupView&) override {}
};

TEST(Win32Setup, HintIsDrawnInGrey888) {
    const SetupTexts texts{"VornEK 리플 자동 업로더 v1.3 — 설정",
                           "리플레이 폴더",
                           "C:\\",
                           "찾아보기…",
                           "배틀넷 아래 모든 계정 폴더의 리플을 자동으로 확인합니다.",
                           "저장"};
    auto desktop = make_desktop({});
    NoActions actions;
    COLORREF colour = CLR_INVALID;
    std::thread player([&] {
        // The window exists before its controls: wait for the hint itself.
        HWND window = nullptr;
        HWND hint = nullptr;
        if (!eventually(
                [&] {
                    window = ::FindWindowW(L"VornEK_Uploader.Setup", widen(texts.title).c_str());
                    return window && (hint = child_with_text(window, widen(texts.hint)));
                },
                20s))
            return;
        HDC dc = ::GetDC(hint);
        ::SendMessageW(window, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                       reinterpret_cast<LPARAM>(hint));
        colour = ::GetTextColor(dc);
        ::ReleaseDC(hint, dc);
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    });
    desktop->run_setup_window(texts, actions);
    player.join();
    EXPECT_EQ(colour, RGB(136, 136, 136));
}

}  // namespace
