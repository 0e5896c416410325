#include "tray.h"

#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "log.h"
#include "loopback_lock.h"
#include "notify.h"
#include "update_check.h"
#include "watcher.h"

namespace vek::client {

namespace {

constexpr std::string_view MSG_SETUP_FAILED = "설정창 실행 실패: ";
constexpr std::string_view MSG_LOG_FAILED = "로그 열기 실패: ";

}  // namespace

std::vector<MenuEntry> tray_menu(bool setup_open) {
    return {
        {false, fmt::format("VornEK 업로더 v{}", VERSION), false, ACTION_NONE},
        {false, setup_open ? "설정 창 열림 (닫은 뒤 이용)" : "자동 업로드 실행 중", false,
         ACTION_NONE},
        {true, "", false, ACTION_NONE},
        {false, "설정 열기", !setup_open, ACTION_SETTINGS},
        {false, "버전 정보", true, ACTION_VERSION},
        {false, "로그 열기", true, ACTION_LOG},
        {true, "", false, ACTION_NONE},
        {false, "종료", true, ACTION_QUIT},
    };
}

std::string version_message(const std::string& latest, bool outdated) {
    std::string message = fmt::format("현재 v{} / 최신 v{}", VERSION, latest);
    if (outdated) {
        message +=
            fmt::format("\n업데이트가 필요합니다 (전송 중지 상태).\n{}/uploader/ 에서 받으세요.",
                        DEFAULT_SERVER);
    } else if (latest != MSG_CHECK_FAILED) {
        // When the check failed nothing is known of the latest version, so
        // the message does not claim that it is the one in use.
        message += "\n최신 버전을 사용 중입니다.";
    }
    return message;
}

TrayController::~TrayController() {
    set_notify_target({});
}

void TrayController::started(std::shared_ptr<TrayView> view) {
    // The target owns the view: a watcher thread that took the target just
    // before it was removed still calls a live view, which drops the call.
    set_notify_target(
        [view = std::move(view)](const std::string& title, const std::string& message) {
            view->notify(title, message);
        });
}

std::vector<MenuEntry> TrayController::menu() {
    return tray_menu(LoopbackLock::held_elsewhere(SETUP_LOCK));
}

void TrayController::activate(int action, TrayView& view) {
    switch (action) {
        case ACTION_SETTINGS:
            open_settings(view);
            break;
        case ACTION_VERSION:
            show_version(view);
            break;
        case ACTION_LOG: {
            std::string error;
            if (!os::open_with_default_app(app_dir() / LOG_FILE, error))
                log_warning(std::string(MSG_LOG_FAILED) + error);
            break;
        }
        case ACTION_QUIT:
            stop_.set();
            view.quit();
            break;
        default:
            break;
    }
}

void TrayController::open_settings(TrayView& view) {
    if (setup_ && setup_->running()) {
        view.notify(std::string(NOTIFY_TITLE), std::string(MSG_SETUP_ALREADY_OPEN));
        return;
    }
    std::string error;
    setup_ = os::ChildProcess::start_self({"--setup"}, error);
    if (!setup_) log_warning(std::string(MSG_SETUP_FAILED) + error);
}

void TrayController::show_version(TrayView& view) {
    auto has_version = [](const nlohmann::ordered_json& manifest) {
        return manifest.is_object() && manifest.contains("version") &&
               !manifest["version"].is_null();
    };
    std::string latest;
    if (has_version(LATEST_INFO)) {
        latest = _latest_text(LATEST_INFO);
    } else {
        // On this thread: the menu waits for the check (at most its time-out).
        const auto manifest = check_update().second;
        latest = has_version(manifest) ? _latest_text(manifest) : std::string(MSG_CHECK_FAILED);
    }
    view.notify(std::string(VERSION_TITLE), version_message(latest, OUTDATED.load()));
}

void run_tray(const Settings& settings, Desktop& desktop) {
    if (!desktop.tray_available()) throw TrayUnavailable("시스템 트레이 없음");

    // Shared with the watcher's thread, which may outlive this call.
    auto stop = std::make_shared<StopSignal>();
    auto state = std::make_shared<UploadState>(load_state());
    auto watched = std::make_shared<Settings>(settings);
    std::thread watcher(
        [stop, state, watched] { watch_loop(*watched, state->uploaded, state->skipped, *stop); });

    TrayController controller(*stop);
    try {
        desktop.run_tray(_make_image(), std::string(TRAY_TOOLTIP), controller);
    } catch (...) {
        set_notify_target({});
        stop->set();
        watcher.join();
        throw;
    }
    // Quit: the program ends without waiting for an upload in progress.
    watcher.detach();
}

}  // namespace vek::client
