#include "program.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "app.h"
#include "discovery.h"
#include "log.h"
#include "loopback_lock.h"
#include "path_text.h"
#include "platform/console.h"
#include "platform/os.h"
#include "setup_window.h"
#include "stop_signal.h"
#include "storage.h"
#include "tray.h"
#include "update_check.h"
#include "watcher.h"
#include "web_address.h"

namespace vek::client {

namespace {

constexpr std::string_view MSG_NO_REPLAY_DIR = "리플 폴더 못 찾음";
constexpr std::string_view MSG_ALREADY_RUNNING = "이미 실행 중 — 종료";

void _print(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

std::string _manifest_text(const nlohmann::ordered_json& manifest, const char* key) {
    if (!manifest.is_object() || !manifest.contains(key)) return {};
    const auto& value = manifest[key];
    if (value.is_null()) return {};
    return _value_text(value);
}

// The download page named by the scan's old-version message.
std::string _scan_page(const nlohmann::ordered_json& manifest) {
    std::string url = _manifest_text(manifest, "url");
    return url.empty() ? std::string(DEFAULT_SERVER) : url;
}

// The desktop, opened on first use; a desktop that could not be opened is
// not tried again.
class DesktopSession {
  public:
    explicit DesktopSession(const DesktopFactory& factory) : factory_(factory) {}
    Desktop& get() {
        if (!desktop_ && error_.empty()) {
            if (factory_) desktop_ = factory_(error_);
            if (!desktop_ && error_.empty()) error_ = "no desktop in this build";
        }
        if (!desktop_) throw std::runtime_error(error_);
        return *desktop_;
    }

  private:
    const DesktopFactory& factory_;
    std::unique_ptr<Desktop> desktop_;
    std::string error_;
};

int _scan(const Settings& settings, const Reach& reach) {
    UploadState state = load_state();
    const auto manifest = check_update(reach.update_base).second;
    if (OUTDATED) {
        _print(
            fmt::format("구버전({}) — 업데이트 후 사용하세요: {}", VERSION, _scan_page(manifest)));
        return 0;
    }
    int count = 0;
    try {
        count = scan_once(settings, state.uploaded, state.skipped);
    } catch (const std::exception& e) {
        const auto message = fmt::format("스캔 실패 — state.json 저장 불가: {}", e.what());
        log_error(message);
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    _print(fmt::format("스캔 완료: 신규 {}건 업로드", count));
    return 0;
}

// The watcher in the foreground. Ctrl+C ends the process at once (status 0)
// without the watcher's stop message; the stop signal is never set.
int _console(const Settings& settings) {
    std::string error;
    if (!os::exit_on_console_interrupt([] { close_log(); }, error))
        log_warning("Ctrl+C 처리 설정 실패: " + error);
    UploadState state = load_state();
    StopSignal never_set;
    watch_loop(settings, state.uploaded, state.skipped, never_set);
    return 0;
}

// The update prompt, in the console mode too; without a desktop (or when
// the page cannot be opened) the warning stands in for it. Uploads stay held
// back either way.
void _prompt_update(const nlohmann::ordered_json& manifest, DesktopSession& desktop,
                    const Reach& reach) {
    try {
        if (desktop.get().ask_yes_no(std::string(UPDATE_TITLE), update_prompt_text(manifest))) {
            std::string error;
            if (!reach.open_url(update_page(manifest), error)) throw std::runtime_error(error);
        }
    } catch (const std::exception&) {
        log_warning(fmt::format("새 버전 {} 있음 — 업데이트 필요", _latest_text(manifest)));
    }
}

// No window can be shown for a first start: say so, and which file to write.
int _no_window(const std::string& reason) {
    const auto config = text_of(app_dir() / CONFIG_FILE);
    const auto line = fmt::format(
        "설정 창을 열 수 없습니다({}) — {} 파일에 server_url 과 replay_dir 을 적은 뒤 다시 "
        "실행하세요",
        reason, config);
    log_error(line);
    _print(line);
    return 1;
}

}  // namespace

std::string update_prompt_text(const nlohmann::ordered_json& manifest) {
    return fmt::format(
        "새 버전 {} 이 있습니다. (현재 {})\n업데이트 전까지 리플레이 전송이 중지됩니다.\n\n{}\n\n"
        "다운로드 페이지를 여시겠습니까?",
        _latest_text(manifest), VERSION, _manifest_text(manifest, "notes"));
}

std::string update_page(const nlohmann::ordered_json& manifest) {
    const std::string fallback = std::string(DEFAULT_SERVER) + "/uploader/";
    if (!manifest.is_object() || !manifest.contains("url")) return fallback;
    const std::string url = _manifest_text(manifest, "url");
    if (url.empty()) return fallback;
    if (is_web_address(url)) return url;
    log_warning("다운로드 주소가 http/https 가 아니라 열지 않음: " + url);
    return fallback;
}

RunResult run_program(std::string_view arg, const DesktopFactory& factory, const Reach& reach) {
    // The console's own code page comes back when this call ends.
    std::optional<os::ParentConsole> console_output;
    if (arg == "--where" || arg == "--scan" || arg == "--console") console_output.emplace();
    if (arg == "--console") set_log_echo(true);

    if (arg == "--where") {
        const auto dir = detect_replay_dir();
        _print(dir.empty() ? MSG_NO_REPLAY_DIR : std::string_view(dir));
        return {};
    }

    DesktopSession desktop(factory);
    const DesktopAccess access = [&desktop]() -> Desktop& { return desktop.get(); };

    std::optional<Settings> settings = load_config();
    if (!settings || arg == "--setup") {
        std::optional<Settings> saved;
        try {
            open_setup(
                settings, [&saved](const Settings& record) { saved = record; }, access);
        } catch (const std::exception& e) {
            return {_no_window(e.what())};
        }
        if (arg == "--setup") return {};
        settings = saved ? saved : load_config();
        if (!settings) return {};  // the first-start window was closed without saving
    }

    if (arg == "--scan") return {_scan(*settings, reach)};

    // Held until the process ends: the continuous modes end it when they end.
    std::optional<LoopbackLock> instance = LoopbackLock::acquire(INSTANCE_LOCK);
    if (!instance) {
        log_info(MSG_ALREADY_RUNNING);
        return {};
    }

    if (auto [newer, manifest] = check_update(reach.update_base); newer)
        _prompt_update(manifest, desktop, reach);

    if (arg == "--console") return {_console(*settings)};

    try {
        run_tray(*settings, desktop.get());
        return {0, true};
    } catch (const std::exception& e) {
        log_warning(fmt::format("트레이 사용 불가({}) — 콘솔 모드로 실행", e.what()));
    }
    return {_console(*settings)};
}

}  // namespace vek::client
