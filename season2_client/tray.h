// The tray icon, its menu and its actions, and the tray mode's run.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.h"
#include "platform/os.h"
#include "stop_signal.h"
#include "storage.h"

namespace vek::client {

inline constexpr std::string_view TRAY_TOOLTIP = "VornEK 업로더";
inline constexpr std::string_view VERSION_TITLE = "VornEK 업로더 버전";
inline constexpr std::string_view MSG_SETUP_ALREADY_OPEN = "설정 창이 이미 열려 있습니다.";
inline constexpr std::string_view MSG_CHECK_FAILED = "확인 실패";

enum MenuAction : int { ACTION_NONE = 0, ACTION_SETTINGS, ACTION_VERSION, ACTION_LOG, ACTION_QUIT };

// The tray mode cannot run at all (no tray on this desktop).
class TrayUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The eight entries, top to bottom; entries 2 and 4 follow `setup_open`.
std::vector<MenuEntry> tray_menu(bool setup_open);

// The version message for the latest version's text and the outdated flag.
std::string version_message(const std::string& latest, bool outdated);

// What the tray's menu does; the watcher runs elsewhere.
class TrayController final : public TrayActions {
  public:
    explicit TrayController(StopSignal& stop) : stop_(stop) {}
    ~TrayController() override;

    // Makes the view the notification hook's target, which keeps it.
    void started(std::shared_ptr<TrayView> view) override;
    // Entries 2 and 4 from the setup port probe, asked each time.
    std::vector<MenuEntry> menu() override;
    void activate(int action, TrayView& view) override;

  private:
    void open_settings(TrayView& view);
    void show_version(TrayView& view);

    StopSignal& stop_;
    std::optional<os::ChildProcess> setup_;
};

// Runs the watcher on a background thread and the tray loop on this one
// until the user quits; the watcher is then left running (the caller ends
// the process). Throws TrayUnavailable before loading or starting anything
// when the desktop has no tray, and std::runtime_error when the icon, menu
// or loop fail, after the watcher has been stopped and joined.
void run_tray(const Settings& settings, Desktop& desktop);

}  // namespace vek::client
