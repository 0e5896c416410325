// The setup window: choose the replay folder and save the settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop.h"
#include "storage.h"

namespace vek::client {

inline constexpr std::string_view SETUP_LABEL = "리플레이 폴더";
inline constexpr std::string_view SETUP_BROWSE = "찾아보기…";
inline constexpr std::string_view SETUP_HINT =
    "배틀넷 아래 모든 계정 폴더의 리플을 자동으로 확인합니다.";
inline constexpr std::string_view SETUP_SAVE = "저장";
inline constexpr std::string_view ERROR_TITLE = "오류";
inline constexpr std::string_view MSG_BAD_FOLDER = "리플레이 폴더 경로가 올바르지 않습니다.";
inline constexpr std::string_view SAVED_TITLE = "저장됨";
inline constexpr std::string_view MSG_SAVED = "설정을 저장했습니다.";

// "VornEK 리플 자동 업로더 v{version} — 설정"
std::string setup_title();

// What the window's buttons do, for the settings being edited.
class SetupController final : public SetupActions {
  public:
    explicit SetupController(Settings editing) : editing_(std::move(editing)) {}

    // The window's texts; the entry starts with the settings' folder, or the
    // representative replay folder when that is empty.
    SetupTexts texts() const;

    // The folder chooser starts in the entry's folder (home when empty); a
    // chosen folder replaces the entry's text.
    void browse(SetupView& view) override;
    // A folder that exists is saved with the edited server address as the
    // only two keys, and the window closes after the information box; a path
    // that is not a folder shows the error box; a failed write shows nothing
    // and keeps the window open.
    void save(SetupView& view) override;

    // The record saved, once a save succeeded.
    const std::optional<Settings>& saved() const { return saved_; }

  private:
    Settings editing_;
    std::optional<Settings> saved_;
};

// A way to the desktop that opens it on first use; throws
// std::runtime_error when no window can be shown.
using DesktopAccess = std::function<Desktop&()>;

// Opens the setup window and blocks until it closes. With the setup port
// held by another window, returns at once and shows nothing. Settings to
// edit: `initial`, else the saved ones, else the defaults. Calls `on_saved`
// with the record when the user saved. Throws std::runtime_error when the
// window cannot be created.
void open_setup(const std::optional<Settings>& initial,
                const std::function<void(const Settings&)>& on_saved, const DesktopAccess& desktop);

}  // namespace vek::client
