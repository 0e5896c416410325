/*
 * Provides the setup window's logic behind the desktop's view interface. open_setup takes the
 * setup loopback lock and builds a SetupController from the initial, saved or default settings. It
 * then runs the window, which calls back into browse and save. save checks the trimmed folder,
 * writes the config, and keeps the record in saved_ before the window closes. open_setup then
 * releases the lock and passes that record to on_saved.
 */
#include "setup_window.h"

#include <exception>

#include <fmt/format.h>

#include "app.h"
#include "discovery.h"
#include "log.h"
#include "loopback_lock.h"
#include "path_text.h"
#include "platform/os.h"
#include "text.h"

namespace vek::client {

namespace {

constexpr std::string_view MSG_SAVE_FAILED = "설정 저장 실패: ";

bool _is_folder(const std::string& path) {
    const auto info = os::file_info(path_of(path));
    return info && info->directory;
}

}  // namespace

std::string setup_title() {
    return fmt::format("VornEK 리플 자동 업로더 v{} — 설정", VERSION);
}

SetupTexts SetupController::texts() const {
    SetupTexts texts;
    texts.title = setup_title();
    texts.label = SETUP_LABEL;
    texts.entry = editing_.replay_dir.empty() ? detect_replay_dir() : editing_.replay_dir;
    texts.browse = SETUP_BROWSE;
    texts.hint = SETUP_HINT;
    texts.save = SETUP_SAVE;
    return texts;
}

void SetupController::browse(SetupView& view) {
    std::string start = view.entry_text();
    if (start.empty()) start = text_of(os::home_dir());
    if (auto chosen = view.choose_folder(start)) view.set_entry_text(*chosen);
}

void SetupController::save(SetupView& view) {
    const std::string folder(strip_blanks(view.entry_text()));
    // An entry of only blanks trims to empty and is rejected like a path that is not an existing
    // folder.
    if (folder.empty() || !_is_folder(folder)) {
        view.show_error(std::string(ERROR_TITLE), std::string(MSG_BAD_FOLDER));
        return;
    }
    Settings record;
    // record starts default-constructed, so only these two fields come from the edit and the
    // entry.
    record.server_url =
        editing_.server_url.empty() ? std::string(DEFAULT_SERVER) : editing_.server_url;
    record.replay_dir = folder;
    try {
        save_config(record);
    } catch (const std::exception& e) {
        // The window stays open with no box; the log keeps the reason.
        log_error(std::string(MSG_SAVE_FAILED) + e.what());
        return;
    }
    // saved_ is set only after a successful write, so a failed write leaves saved() empty and
    // on_saved uncalled.
    saved_ = record;
    view.show_info(std::string(SAVED_TITLE), std::string(MSG_SAVED));
    view.close();
}

void open_setup(const std::optional<Settings>& initial,
                const std::function<void(const Settings&)>& on_saved,
                const DesktopAccess& desktop) {
    auto lock = LoopbackLock::acquire(SETUP_LOCK);
    if (!lock) return;  // another setup window is open
    Settings editing = initial ? *initial : load_config().value_or(default_config());
    SetupController controller(std::move(editing));
    desktop().run_setup_window(controller.texts(), controller);
    // The lock is released before on_saved runs, so the setup port is already free while the
    // callback works.
    lock.reset();
    if (controller.saved() && on_saved) on_saved(*controller.saved());
}

}  // namespace vek::client
