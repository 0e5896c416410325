// Pieces of the Qt desktop that its tests reach without a display or a
// tray: the choice of platform, the tray's menu and its notifications.
// The program itself only uses native_desktop (native_desktop.h).
#pragma once

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"

namespace vek::client::qt {

// What tells where a toolkit can draw: the variables of the session and the
// answers of the system, kept apart so that a table of sessions tests it.
struct Session {
    std::optional<std::string> qpa_platform;                 // QT_QPA_PLATFORM
    std::optional<std::string> wayland_display;              // WAYLAND_DISPLAY
    std::optional<std::string> x_display;                    // DISPLAY
    std::function<bool(const std::string&)> plugin_present;  // a platform plugin by name
    std::function<bool()> wayland_opens;
    std::function<bool()> x_opens;
};

// The platforms to try, in order, as Qt's "-platform" argument
// ("wayland;xcb"); nothing when none can be reached, with the reason in
// `error`. A platform named in QT_QPA_PLATFORM is kept only when it can be
// reached; without it, Wayland comes before X11.
std::optional<std::string> reachable_platforms(const Session& session, std::string& error);

// The session of this process.
Session this_session();

QImage to_qimage(const Image& image);

// Fills `menu` with `entries` afresh; choosing an entry calls `activate`
// with its action.
void fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries,
               const std::function<void(int)>& activate);

// The running tray as the core sees it. `show` draws one notification and
// runs on the thread of `context`; a notification asked for from any other
// thread is queued there. After `detach` (or once `context` is gone)
// notifications are dropped.
class QueuedTrayView final : public TrayView {
  public:
    using Show = std::function<void(const QString& title, const QString& message)>;
    QueuedTrayView(QObject& context, Show show, std::function<void()> quit);
    ~QueuedTrayView() override { detach(); }

    void notify(const std::string& title, const std::string& message) override;
    void quit() override;
    void detach();

  private:
    std::mutex mutex_;
    QPointer<QObject> context_;
    Show show_;
    std::function<void()> quit_;
};

}  // namespace vek::client::qt
