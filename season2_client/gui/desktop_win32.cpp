// The desktop on Win32: the setup window, message boxes and the tray icon.
// Per-monitor DPI aware, in the system's UI font, with visual styles (the
// program's manifest asks for common controls 6).
#include <windows.h>
// After windows.h, which defines the types they use.
#include <commctrl.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/desktop_win32.h"
#include "gui/native_desktop.h"
#include "platform/wide.h"

namespace vek::client {

namespace {

using os::win::narrow;
using os::win::widen;

// Both lie in the WM_APP range, which the system leaves to the program, so they cannot clash with
// the system's own messages. MSG_TRAY is handed to the shell as the icon's callback message in
// add_icon.
constexpr UINT MSG_TRAY = WM_APP + 1;    // the icon's events
constexpr UINT MSG_NOTIFY = WM_APP + 2;  // notifications queued by other threads
// Together with the window handle, this identifies the one icon to the shell. NIM_ADD, NIM_MODIFY
// and NIM_DELETE all name it through data_.
constexpr UINT TRAY_ID = 1;
constexpr COLORREF HINT_GREY = RGB(136, 136, 136);  // #888, as in every view

// Sizes the buffer by the reported length plus one for the terminator, then shrinks it to the
// count GetWindowTextW copied, so no trailing null is kept. For an empty control the buffer of one
// gives an empty string.
std::wstring _window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Fits text into a fixed wide buffer such as szTip and always leaves room for the terminator. With
// capacity 128 and a 200-character text, 127 characters are copied and index 127 gets the null.
// capacity must be at least 1.
void _copy(wchar_t* target, std::size_t capacity, const std::string& text) {
    const std::wstring wide = widen(text);
    const std::size_t length = std::min(wide.size(), capacity - 1);
    std::copy_n(wide.data(), length, target);
    target[length] = L'\0';
}

// A null window asks for the system DPI. A result of zero, which the call gives for a handle it
// cannot use, falls back to 96.
int _dpi_of(HWND window) {
    const UINT dpi = window ? ::GetDpiForWindow(window) : ::GetDpiForSystem();
    return dpi ? static_cast<int>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The system's message font at `dpi`.
HFONT _ui_font(int dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // On failure the stock GUI font is returned, so the caller always has a font to set. Otherwise
    // a new font is made from the message font's LOGFONT, already scaled for dpi.
    if (!::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                      static_cast<UINT>(dpi)))
        return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    return ::CreateFontIndirectW(&metrics.lfMessageFont);
}

// Only the procedure differs between the classes. The arrow cursor, the button-face background (a
// system colour index plus one, as a brush) and the icon with resource id 1 in the executable are
// shared.
void _register_class(const wchar_t* name, WNDPROC procedure) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.hIcon = ::LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(1));
    window_class.lpszClassName = name;
    // Registering twice in one process fails harmlessly.
    ::RegisterClassExW(&window_class);
}

// Keeps `object` in the window's user data from WM_NCCREATE on, and returns it.
template <typename T>
T* _owner(HWND window, UINT message, LPARAM lparam) {
    // CreateWindowExW's last argument arrives here in the CREATESTRUCTW, and keeping it in
    // GWLP_USERDATA lets later messages find the object. Messages sent before WM_NCCREATE find
    // zero user data, so they get a null pointer, which the procedures hand to DefWindowProcW.
    if (message == WM_NCCREATE) {
        auto* object = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
        return object;
    }
    return reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// ---------------------------------------------------------------- setup window

class SetupWindow final : public SetupView {
  public:
    // Keeps references only, so texts and actions must outlive run().
    SetupWindow(const SetupTexts& texts, SetupActions& actions)
        : texts_(texts), actions_(actions) {}
    SetupWindow(const SetupWindow&) = delete;
    SetupWindow& operator=(const SetupWindow&) = delete;
    // Destroys the window unless close() or the user already did. WM_DESTROY clears window_, so
    // DestroyWindow is not called twice.
    ~SetupWindow() override {
        if (window_) ::DestroyWindow(window_);
        if (font_) ::DeleteObject(font_);
    }

    // Passes this as the creation parameter so the procedure can find the object, builds and sizes
    // the controls, then runs a loop on the calling thread. The loop ends when WM_DESTROY clears
    // window_, whether that comes from close(), the system menu or Save's action.
    void run() {
        _register_class(CLASS, &SetupWindow::procedure);
        constexpr DWORD STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        // layout() below replaces the 100 by 100 size with one measured from the font and keeps
        // the default position.
        window_ = ::CreateWindowExW(0, CLASS, widen(texts_.title).c_str(), STYLE, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 100, 100, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), this);
        if (!window_) throw std::runtime_error("cannot create the setup window");
        create_controls();
        layout(_dpi_of(window_), nullptr);
        ::ShowWindow(window_, SW_SHOWNORMAL);
        ::SetForegroundWindow(window_);
        MSG message;
        // window_ is tested before each wait. The WM_NULL posted in WM_DESTROY makes GetMessageW
        // return, so the test runs once the window is gone.
        while (window_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
            // IsDialogMessageW moves focus with Tab between the WS_TABSTOP controls and turns
            // Enter into WM_COMMAND for the default button or IDOK. Messages it handles skip
            // dispatch. window_ is tested again because the previous dispatch may have destroyed
            // it.
            if (window_ && ::IsDialogMessageW(window_, &message)) continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    std::string entry_text() override { return narrow(_window_text(entry_)); }
    void set_entry_text(const std::string& text) override {
        ::SetWindowTextW(entry_, widen(text).c_str());
    }
    std::optional<std::string> choose_folder(const std::string& start) override;
    // Owned by the setup window, so the box is modal to it.
    void show_error(const std::string& title, const std::string& text) override {
        ::MessageBoxW(window_, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);
    }
    void show_info(const std::string& title, const std::string& text) override {
        ::MessageBoxW(window_, widen(text).c_str(), widen(title).c_str(),
                      MB_OK | MB_ICONINFORMATION);
    }
    // Destruction reaches WM_DESTROY, which ends run()'s loop. A second call finds window_ null
    // and does nothing.
    void close() override {
        if (window_) ::DestroyWindow(window_);
    }

  private:
    static constexpr const wchar_t* CLASS = L"VornEK_Uploader.Setup";
    // The IDs start at 101, so none equals IDOK (1) or IDCANCEL (2). ID_BROWSE and ID_SAVE follow
    // as 102 and 103.
    enum : int { ID_ENTRY = 101, ID_BROWSE, ID_SAVE };

    // Each control is a visible child of window_ at 10 by 10 until layout() places it, and only
    // edit controls get the sunken edge. The id travels in the HMENU slot, as Windows expects for
    // child windows, and comes back in WM_COMMAND's low word.
    HWND control(const wchar_t* kind, const std::string& text, DWORD style, int id = 0) {
        return ::CreateWindowExW(kind == std::wstring_view(WC_EDITW) ? WS_EX_CLIENTEDGE : 0, kind,
                                 widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10,
                                 window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 ::GetModuleHandleW(nullptr), nullptr);
    }

    // Creation order is tab order: entry, browse, save. The static controls lack WS_TABSTOP, so
    // Tab skips them. The controls must exist before layout() sends them fonts.
    void create_controls() {
        label_ = control(WC_STATICW, texts_.label, SS_LEFT);
        entry_ = control(WC_EDITW, texts_.entry, WS_TABSTOP | ES_AUTOHSCROLL, ID_ENTRY);
        browse_ = control(WC_BUTTONW, texts_.browse, WS_TABSTOP | BS_PUSHBUTTON, ID_BROWSE);
        hint_ = control(WC_STATICW, texts_.hint, SS_LEFT);
        save_ = control(WC_BUTTONW, texts_.save, WS_TABSTOP | BS_DEFPUSHBUTTON, ID_SAVE);
    }

    // The four rows on a grid, measured in the font at `dpi`; `suggested` is
    // the system's rectangle after a move to a monitor of another scale.
    void layout(int dpi, const RECT* suggested) {
        // The new font is set on every control before the old one is deleted, so no control holds
        // a deleted font. font_ owns one font at a time, and the destructor deletes the last.
        HFONT font = _ui_font(dpi);
        for (HWND child : {label_, entry_, browse_, hint_, save_})
            ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        if (font_) ::DeleteObject(font_);
        font_ = font;

        // Converts device-independent pixels to pixels at dpi with rounding. At 144 DPI, px(16) =
        // 16 * 144 / 96 = 24.
        auto px = [dpi](int dip) { return ::MulDiv(dip, dpi, USER_DEFAULT_SCREEN_DPI); };
        TEXTMETRICW metrics{};
        // The DC only measures text in font_. The previous object is selected back before the DC
        // is released.
        HDC dc = ::GetDC(window_);
        HGDIOBJ previous = ::SelectObject(dc, font_);
        ::GetTextMetricsW(dc, &metrics);
        // browse_text fits the button to its label. digits measures ten zeros, and a tenth of that
        // is the width of one digit for the entry.
        SIZE browse_text{}, digits{};
        const std::wstring browse = widen(texts_.browse);
        ::GetTextExtentPoint32W(dc, browse.c_str(), static_cast<int>(browse.size()), &browse_text);
        ::GetTextExtentPoint32W(dc, L"0000000000", 10, &digits);
        ::SelectObject(dc, previous);
        ::ReleaseDC(window_, dc);

        // The grid: a 16-pixel frame; the entry 48 digits wide (a path, as
        // the Qt view sizes it) with the button 8 pixels to its right; the hint 6 pixels below;
        // "저장" stretched across, 16 pixels below.
        const int margin = px(16), gap = px(8);
        const int line = static_cast<int>(metrics.tmHeight);
        const int field = line + px(10);
        // With 7-pixel digits, ten zeros measure 70. Then 70 * 48 / 10 = 336, and px(8) at 96 DPI
        // makes 344.
        const int entry_width = static_cast<int>(digits.cx) * 48 / 10 + px(8);
        // The button is at least 88 DIPs wide. A longer label widens it to its text plus 12 DIPs
        // on each side.
        const int button_width = std::max(px(88), static_cast<int>(browse_text.cx) + px(24));
        // At 96 DPI with the numbers above and an 88-pixel button: 32 + 344 + 8 + 88 = 472.
        const int width = margin * 2 + entry_width + gap + button_width;
        // y runs down the rows and ends as the client height, bottom margin included.
        int y = margin;
        ::MoveWindow(label_, margin, y, width - 2 * margin, line, TRUE);
        y += line + px(2);
        ::MoveWindow(entry_, margin, y, entry_width, field, TRUE);
        ::MoveWindow(browse_, margin + entry_width + gap, y, button_width, field, TRUE);
        y += field + px(6);
        ::MoveWindow(hint_, margin, y, width - 2 * margin, line, TRUE);
        y += line + px(16);
        ::MoveWindow(save_, margin, y, width - 2 * margin, field, TRUE);
        y += field + margin;

        // Grows the client rectangle by the caption and borders of the window's style at dpi, so
        // the client area holds the grid exactly.
        RECT frame{0, 0, width, y};
        ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongW(window_, GWL_STYLE)),
                                   FALSE, 0, static_cast<UINT>(dpi));
        // The window is moved only after a DPI change, to the system's suggested corner. On the
        // first layout SWP_NOMOVE keeps the CW_USEDEFAULT position.
        const int x = suggested ? suggested->left : CW_USEDEFAULT;
        const int top = suggested ? suggested->top : CW_USEDEFAULT;
        ::SetWindowPos(window_, nullptr, x, top, frame.right - frame.left, frame.bottom - frame.top,
                       SWP_NOZORDER | SWP_NOACTIVATE | (suggested ? 0 : SWP_NOMOVE));
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = _owner<SetupWindow>(window, message, lparam);
        if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
        switch (message) {
            case WM_COMMAND:
                // The actions run here, on the window's thread; none may throw out.
                try {
                    if (LOWORD(wparam) == ID_BROWSE) self->actions_.browse(*self);
                    if (LOWORD(wparam) == ID_SAVE || LOWORD(wparam) == IDOK)
                        self->actions_.save(*self);
                } catch (const std::exception& e) {
                    self->show_error(self->texts_.title, e.what());
                }
                return 0;
            // Only the hint is recoloured. The returned system brush is not deleted, and it paints
            // the hint's background like the window's, while the label keeps the default colours.
            case WM_CTLCOLORSTATIC:
                if (reinterpret_cast<HWND>(lparam) == self->hint_) {
                    HDC dc = reinterpret_cast<HDC>(wparam);
                    ::SetTextColor(dc, HINT_GREY);
                    ::SetBkMode(dc, TRANSPARENT);
                    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
                }
                break;
            case WM_DPICHANGED:
                // HIWORD of wparam is the new DPI and lparam the suggested window rectangle.
                // layout() makes a font at the new DPI, measures again and moves the window there.
                self->layout(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
                return 0;
            case WM_DESTROY:
                // Clearing window_ stops the loop and makes close() and the destructor skip
                // DestroyWindow. The WM_NULL is posted to the thread, not the window, which is
                // already going.
                self->window_ = nullptr;
                ::PostMessageW(nullptr, WM_NULL, 0, 0);  // wakes the loop to see it
                return 0;
            default:
                break;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    const SetupTexts& texts_;
    SetupActions& actions_;
    HWND window_ = nullptr;
    // These are children of window_ and are destroyed with it. The destructor releases only
    // window_ and font_.
    HWND label_ = nullptr, entry_ = nullptr, browse_ = nullptr, hint_ = nullptr, save_ = nullptr;
    HFONT font_ = nullptr;
};

// Holds one COM interface pointer and releases it once at scope end. It cannot be copied, so no
// pointer is released twice. Calls fill p through IID_PPV_ARGS(&x.p).
template <typename T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
};

// Gives nothing on any failure: no dialog instance, a cancelled or failed Show, or no file-system
// path. COM must be initialised on the calling thread, and Win32Desktop's constructor does that on
// its own thread.
std::optional<std::string> SetupWindow::choose_folder(const std::string& start) {
    Com<IFileOpenDialog> dialog;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&dialog.p))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog.p->GetOptions(&options);
    // Keeps the dialog's existing options and adds folder picking. FOS_FORCEFILESYSTEM limits
    // choices to items with a file-system path, which GetDisplayName asks for below.
    dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    // An empty start, or one the shell cannot parse, leaves the dialog at its own default folder.
    if (!start.empty()) {
        Com<IShellItem> folder;
        if (SUCCEEDED(::SHCreateItemFromParsingName(widen(start).c_str(), nullptr,
                                                    IID_PPV_ARGS(&folder.p))))
            dialog.p->SetFolder(folder.p);
    }
    if (FAILED(dialog.p->Show(window_))) return std::nullopt;  // cancelled, too
    Com<IShellItem> chosen;
    wchar_t* path = nullptr;
    if (FAILED(dialog.p->GetResult(&chosen.p)) ||
        FAILED(chosen.p->GetDisplayName(SIGDN_FILESYSPATH, &path)))
        return std::nullopt;
    // COM allocated the path, so it is freed with CoTaskMemFree once narrowed.
    std::string text = narrow(path);
    ::CoTaskMemFree(path);
    return text;
}

// ---------------------------------------------------------------- tray

using Clock = std::chrono::steady_clock;

// run() owns the window and icon on its thread. notify() and quit() may come from other threads,
// so queued_ and open_ sit behind mutex_ and running_ is atomic.
class Tray final : public TrayView {
  public:
    // image_ and actions_ are references and must outlive run(). The deadline is the one
    // tray_available() used, so both waits together keep one limit.
    Tray(const Image& image, const std::string& tooltip, TrayActions& actions,
         const win32::TrayWait& wait, Clock::time_point deadline)
        : image_(image), tooltip_(tooltip), actions_(actions), wait_(wait), deadline_(deadline) {}
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    // run() already closes on exit. A second call finds the handles null and added_ false and does
    // nothing.
    ~Tray() override { close(); }

    // Runs the loop; `self` is this view, which the core may keep.
    void run(const std::shared_ptr<Tray>& self) {
        // The icon and window go on every way out; the view itself lives on
        // while the core holds it, and drops later notifications.
        struct CloseOnExit {
            Tray& tray;
            // Runs close() when run() returns or throws, including the throws below for a missing
            // window or icon.
            ~CloseOnExit() { tray.close(); }
        } close_on_exit{*this};
        _register_class(CLASS, &Tray::procedure);
        // Explorer broadcasts this registered message to top-level windows when it creates the
        // taskbar again, and handle() then adds the icon back.
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        // A hidden top-level window: message-only windows miss the shell's broadcasts.
        window_ = ::CreateWindowExW(0, CLASS, widen(tooltip_).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
        if (!window_) throw std::runtime_error("cannot create the tray's window");
        // The small-icon size at the system DPI, for example 16 at 96 DPI and 24 at 144.
        icon_ = win32::icon_of(image_, ::GetSystemMetricsForDpi(SM_CXSMICON, _dpi_of(nullptr)));
        if (!icon_) throw std::runtime_error("cannot make the tray icon");
        // At sign-in the taskbar may show before Explorer takes icons.
        while (!add_icon()) {
            // Retries every wait_.step until the shared deadline. add_icon resets data_ on each
            // try.
            if (Clock::now() >= deadline_) throw std::runtime_error("cannot add the tray icon");
            ::Sleep(static_cast<DWORD>(wait_.step.count()));
        }
        {
            std::lock_guard lock(mutex_);
            // From here notify() queues messages. Before this it drops them.
            open_ = true;
        }
        // The core gets the shared pointer, so it may keep the view and call notify() after run()
        // returns. close() has cleared open_ by then, so those calls are dropped.
        actions_.started(self);
        MSG message;
        // Ends when quit() or a caught exception clears running_, or on WM_QUIT. The WM_NULL each
        // of them posts wakes GetMessageW to see the flag.
        while (running_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        // An exception caught in procedure() is thrown here, outside the system's dispatch.
        // CloseOnExit still closes.
        if (error_) std::rethrow_exception(error_);
    }

    void notify(const std::string& title, const std::string& message) override {
        try {
            // The lock covers both the test of open_ and the post, and close() clears open_ under
            // the same lock before destroying the window. So the post never names a window that
            // close() has begun to destroy.
            std::lock_guard lock(mutex_);
            if (!open_) return;
            queued_.emplace_back(title, message);
            ::PostMessageW(window_, MSG_NOTIFY, 0, 0);
        } catch (...) {
            // Failures to notify are ignored.
        }
    }

    void quit() override {
        // May be called from any thread, because running_ is atomic.
        running_ = false;
        if (window_) ::PostMessageW(window_, WM_NULL, 0, 0);
    }

  private:
    static constexpr const wchar_t* CLASS = L"VornEK_Uploader.Tray";

    // Takes the icon away and ends the window; notifications from then on are dropped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            // open_ is cleared first, so notify() stops posting before the icon and window go.
            open_ = false;
        }
        if (added_) wait_.shell_notify(NIM_DELETE, data_);
        added_ = false;
        if (window_) ::DestroyWindow(window_);
        window_ = nullptr;
        if (icon_) ::DestroyIcon(icon_);
        icon_ = nullptr;
    }

    bool add_icon() {
        // Builds data_ afresh on every try, also after Explorer restarts. NIF_SHOWTIP keeps the
        // tooltip under version 4.
        data_ = {};
        data_.cbSize = sizeof data_;
        data_.hWnd = window_;
        data_.uID = TRAY_ID;
        data_.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
        data_.uCallbackMessage = MSG_TRAY;
        data_.hIcon = icon_;
        _copy(data_.szTip, std::size(data_.szTip), tooltip_);
        added_ = wait_.shell_notify(NIM_ADD, data_);
        // A refused add skips NIM_SETVERSION and returns false.
        if (!added_) return false;
        // Under version 4, LOWORD(lparam) carries the event and wparam the anchor point, which
        // handle() reads.
        data_.uVersion = NOTIFYICON_VERSION_4;
        wait_.shell_notify(NIM_SETVERSION, data_);
        return true;
    }

    // Swaps the queue out under the lock and shows it outside, so notify() never waits on the
    // shell. Each balloon copies data_ with only NIF_INFO set, so the icon and tooltip stay. _copy
    // cuts long texts: a 300-character message keeps its first 255 characters.
    void show_queued() {
        std::deque<std::pair<std::string, std::string>> queued;
        {
            std::lock_guard lock(mutex_);
            queued.swap(queued_);
        }
        for (const auto& [title, message] : queued) {
            NOTIFYICONDATAW balloon = data_;
            balloon.uFlags = NIF_INFO;
            balloon.dwInfoFlags = NIIF_INFO;
            _copy(balloon.szInfoTitle, std::size(balloon.szInfoTitle), title);
            _copy(balloon.szInfo, std::size(balloon.szInfo), message);
            wait_.shell_notify(NIM_MODIFY, balloon);
        }
    }

    // The menu is built afresh each time, so its computed entries are current.
    void show_menu(POINT at) {
        // Command IDs are index plus one because TrackPopupMenuEx returns 0 when nothing is
        // chosen. For entries Open, separator, Quit, the items get IDs 1 and 3, and choosing Quit
        // returns 3, which selects entries[2].
        const std::vector<MenuEntry> entries = actions_.menu();
        HMENU menu = ::CreatePopupMenu();
        if (!menu) return;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const MenuEntry& entry = entries[i];
            if (entry.separator) {
                ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            ::AppendMenuW(menu, MF_STRING | (entry.enabled ? 0 : MF_GRAYED), i + 1,
                          widen(entry.text).c_str());
        }
        // The menu closes when the user clicks elsewhere only if our window is in front.
        ::SetForegroundWindow(window_);
        // TPM_RETURNCMD returns the choice rather than posting WM_COMMAND, and TPM_NONOTIFY sends
        // no menu notifications to the window.
        const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y,
            window_, nullptr));
        ::PostMessageW(window_, WM_NULL, 0, 0);
        ::DestroyMenu(menu);
        // Anything outside 1 to size, including 0 for a dismissed menu, does nothing. activate
        // runs after the menu is destroyed.
        if (chosen >= 1 && chosen <= entries.size())
            actions_.activate(entries[chosen - 1].action, *this);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // taskbar_created_ is known only at run time, so it cannot be a case label. If
        // registration failed it is 0, the value of WM_NULL, and without the zero test every
        // posted WM_NULL would re-add the icon.
        if (message == taskbar_created_ && message != 0) {
            // Explorer started again: the icon is put back. Refused, it may
            // still be there, and is taken away at the end all the same.
            const bool added = added_;
            if (!add_icon()) added_ = added;
            return 0;
        }
        switch (message) {
            case MSG_TRAY:
                switch (LOWORD(lparam)) {
                    // A right click or the menu key, a left click, and Enter or Space on the icon
                    // all open the same menu at the point in wparam.
                    case WM_CONTEXTMENU:
                    case NIN_SELECT:
                    case NIN_KEYSELECT:
                        show_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
                        break;
                    default:
                        break;
                }
                return 0;
            case MSG_NOTIFY:
                // Several notify() calls may post several messages. The first drains the queue,
                // and the later ones find it empty.
                show_queued();
                return 0;
            default:
                break;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = _owner<Tray>(window, message, lparam);
        if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
        // The core's menu() and activate() run here, and no exception may
        // pass through the system's dispatch: it ends the loop, and run()
        // throws it to the core.
        try {
            return self->handle(window, message, wparam, lparam);
        } catch (...) {
            // Only the first exception is kept. The loop ends, and run() throws it.
            if (!self->error_) self->error_ = std::current_exception();
            self->running_ = false;
            ::PostMessageW(window, WM_NULL, 0, 0);
            return 0;
        }
    }

    const Image& image_;
    std::string tooltip_;
    TrayActions& actions_;
    win32::TrayWait wait_;  // a copy: the view may outlive the desktop
    Clock::time_point deadline_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    // The icon as last added. close() and show_queued() reuse its hWnd and uID.
    NOTIFYICONDATAW data_{};
    bool added_ = false;
    UINT taskbar_created_ = 0;
    std::atomic<bool> running_ = true;
    std::exception_ptr error_;
    // Guards open_ and queued_, which notify() shares from other threads.
    std::mutex mutex_;
    bool open_ = false;
    std::deque<std::pair<std::string, std::string>> queued_;
};

// ---------------------------------------------------------------- desktop

class Win32Desktop final : public Desktop {
  public:
    explicit Win32Desktop(win32::TrayWait wait) : wait_(std::move(wait)) {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
        ::InitCommonControlsEx(&controls);
    }

    void run_setup_window(const SetupTexts& texts, SetupActions& actions) override {
        SetupWindow(texts, actions).run();
    }

    bool ask_yes_no(const std::string& title, const std::string& text) override {
        // Without an owner the box has its own taskbar button, which flashes
        // when Windows keeps the foreground from a program started at
        // sign-in, and it stays above other windows until it is answered.
        const int answer =
            ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                          MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST);
        // MessageBoxW returns 0 when it cannot show the box. That becomes an exception rather than
        // a silent No, and only Yes gives true.
        if (answer == 0) throw std::runtime_error("cannot show the message box");
        return answer == IDYES;
    }

    // At sign-in Explorer may still be starting: its taskbar is waited for.
    bool tray_available() override {
        // Polls every wait_.step for a window of the class named by wait_.taskbar. The deadline is
        // shared with run_tray, so a slow taskbar leaves less time for the icon.
        const Clock::time_point deadline = tray_deadline();
        for (;;) {
            if (::FindWindowW(wait_.taskbar, nullptr)) return true;
            if (Clock::now() >= deadline) return false;
            ::Sleep(static_cast<DWORD>(wait_.step.count()));
        }
    }

    void run_tray(const Image& icon, const std::string& tooltip, TrayActions& actions) override {
        // run() blocks until the loop ends. The shared pointer lets the core keep the view beyond
        // that.
        auto tray = std::make_shared<Tray>(icon, tooltip, actions, wait_, tray_deadline());
        tray->run(tray);
    }

  private:
    // One wait for the taskbar and the icon together, from the first question on.
    Clock::time_point tray_deadline() {
        // Set once, on the first call from tray_available() or run_tray(). Later calls return the
        // same point.
        if (!deadline_) deadline_ = Clock::now() + wait_.limit;
        return *deadline_;
    }

    win32::TrayWait wait_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace

namespace win32 {

// Builds a 32-bit top-down DIB of size by size, fills it from the image scaled to that square, and
// pairs it with an all-zero monochrome mask. Returns null if any bitmap or the icon cannot be
// made.
HICON icon_of(const Image& image, int size) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = size;
    header.bV5Height = -size;  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // With BI_BITFIELDS and these masks, each 32-bit pixel holds alpha, red, green and blue from
    // high byte to low.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                       DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!color) return nullptr;
    auto* pixels = static_cast<std::uint32_t*>(bits);
    const Image small = scaled(image, size);
    // small.rgb holds 3 bytes per pixel, row by row, matching the DIB's top-down order. Alpha is
    // 0xFF, so every pixel is opaque. For example, rgb (255, 128, 0) becomes 0xFFFF8000.
    for (std::size_t i = 0; i < static_cast<std::size_t>(size) * size; ++i) {
        const std::uint8_t* rgb = &small.rgb[i * 3];
        pixels[i] = 0xFF000000u | std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
    }
    // The mask all zero, its rows whole words: every pixel is the colour bitmap's.
    const std::vector<std::uint8_t> clear(static_cast<std::size_t>((size + 15) / 16 * 2) * size);
    // A 16-pixel icon's mask needs 2 bytes a row, 32 in all. A 24-pixel one needs (24 + 15) / 16 *
    // 2 = 4 bytes a row, 96 in all.
    HBITMAP mask = ::CreateBitmap(size, size, 1, 1, clear.data());
    HICON icon = nullptr;
    if (mask) {
        ICONINFO info{};
        info.fIcon = TRUE;
        info.hbmColor = color;
        info.hbmMask = mask;
        // CreateIconIndirect copies the bitmaps, so both are deleted here either way. The caller
        // owns the returned icon, and Tray destroys it with DestroyIcon.
        icon = ::CreateIconIndirect(&info);
        ::DeleteObject(mask);
    }
    ::DeleteObject(color);
    return icon;
}

std::unique_ptr<Desktop> make_desktop(TrayWait wait) {
    return std::make_unique<Win32Desktop>(std::move(wait));
}

}  // namespace win32

// The arguments are unused, and the factory leaves its error string untouched. It sets DPI
// awareness before any window exists and builds a desktop with a TrayWait made from {}.
DesktopFactory native_desktop(int&, char**) {
    return [](std::string&) -> std::unique_ptr<Desktop> {
        // Sharp text on every monitor; refused harmlessly when the manifest set it already.
        ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        return win32::make_desktop({});
    };
}

}  // namespace vek::client
