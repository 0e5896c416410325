// vornek_uploader: the program start and its run modes.
//
//   --where    print the representative replay folder
//   --setup    open the settings (no window yet: tells where the file goes)
//   --scan     offer today's replays once and print how many were uploaded
//   --console  run the watcher in the foreground until Ctrl+C
//   other      tray mode (no tray yet: runs as --console)

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app.h"
#include "discovery.h"
#include "log.h"
#include "path_text.h"
#include "platform/console.h"
#include "platform/os.h"
#include "stop_signal.h"
#include "storage.h"
#include "update_check.h"
#include "watcher.h"

namespace {

using namespace vek::client;

constexpr std::string_view MSG_NO_REPLAY_DIR = "리플 폴더 못 찾음";
constexpr std::string_view MSG_ALREADY_RUNNING = "이미 실행 중 — 종료";
constexpr std::string_view NO_TRAY_REASON = "트레이 기능 없음";

void _print(std::string_view line) {
    fmt::print("{}\n", line);
}

// The download page named by the scan's old-version message.
std::string _download_page(const nlohmann::ordered_json& manifest) {
    if (manifest.is_object() && manifest.contains("url") && manifest["url"].is_string() &&
        !manifest["url"].get<std::string>().empty())
        return manifest["url"].get<std::string>();
    return std::string(DEFAULT_SERVER);
}

// Until the setup window exists, a start without usable settings (or with
// --setup) tells the user which file to write, and fails.
int _no_setup_window(const std::filesystem::path& folder) {
    const auto config = text_of(folder / CONFIG_FILE);
    _print(
        fmt::format("설정 창이 없습니다 — {} 파일에 server_url 과 replay_dir 을 적은 뒤 "
                    "다시 실행하세요",
                    config));
    log_error("설정 없음: " + config);
    return 1;
}

int _scan(const Settings& settings) {
    UploadState state = load_state();
    const auto manifest = check_update().second;
    if (OUTDATED) {
        _print(fmt::format("구버전({}) — 업데이트 후 사용하세요: {}", VERSION,
                           _download_page(manifest)));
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
    if (!vek::os::exit_on_console_interrupt([] { close_log(); }, error))
        log_warning("Ctrl+C 처리 설정 실패: " + error);
    UploadState state = load_state();
    StopSignal never_set;
    watch_loop(settings, state.uploaded, state.skipped, never_set);
    return 0;
}

int _run(const std::filesystem::path& folder, std::string_view arg) {
    if (arg == "--where") {
        const auto dir = detect_replay_dir();
        _print(dir.empty() ? MSG_NO_REPLAY_DIR : std::string_view(dir));
        return 0;
    }

    const std::optional<Settings> settings = load_config();
    if (!settings || arg == "--setup") return _no_setup_window(folder);

    if (arg == "--scan") return _scan(*settings);

    // Held until the process ends.
    auto instance = vek::os::PortLock::acquire(INSTANCE_PORT);
    if (!instance) {
        log_info(MSG_ALREADY_RUNNING);
        return 0;
    }

    auto [newer, manifest] = check_update();
    if (newer) {
        // No dialog can be shown yet: the warning stands in for the prompt,
        // and uploads stay held back for the rest of the run.
        log_warning(fmt::format("새 버전 {} 있음 — 업데이트 필요", _latest_text(manifest)));
    }

    if (arg != "--console")
        log_warning(fmt::format("트레이 사용 불가({}) — 콘솔 모드로 실행", NO_TRAY_REASON));
    return _console(*settings);
}

}  // namespace

int main(int argc, char** argv) {
    // Every mode prints or runs in the console for now (no tray yet).
    vek::os::attach_parent_console();
    std::filesystem::path folder;
    try {
        folder = app_dir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "응용 폴더를 만들 수 없습니다: %s\n", e.what());
        return 1;
    }
    std::string error;
    if (!open_log(folder, error)) {
        std::fprintf(stderr, "로그를 열 수 없습니다 (%s): %s\n", text_of(folder / LOG_FILE).c_str(),
                     error.c_str());
        return 1;
    }

    const std::string_view arg = argc > 1 ? argv[1] : "";
    int status = 1;
    try {
        status = _run(folder, arg);
    } catch (const std::exception& e) {
        log_error(std::string("예상하지 못한 오류: ") + e.what());
        std::fprintf(stderr, "예상하지 못한 오류: %s\n", e.what());
    }
    close_log();
    return status;
}
