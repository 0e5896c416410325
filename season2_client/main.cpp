// vornek_uploader: opens the application folder and the log, then runs the
// mode the first argument selects.
//
//   --where    print the representative replay folder
//   --setup    open the setup window only
//   --scan     offer today's replays once and print how many were uploaded
//   --console  run the watcher in the foreground until Ctrl+C
//   other      tray mode (console mode when there is no tray)

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "gui/native_desktop.h"
#include "log.h"
#include "path_text.h"
#include "platform/os.h"
#include "program.h"
#include "storage.h"

int main(int argc, char** argv) {
    using namespace vek::client;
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
    RunResult result{1, false};
    try {
        result = run_program(arg, native_desktop(argc, argv));
    } catch (const std::exception& e) {
        log_error(std::string("예상하지 못한 오류: ") + e.what());
        std::fprintf(stderr, "예상하지 못한 오류: %s\n", e.what());
    }
    close_log();
    // After the tray's quit the watcher's thread may be in a send or a save:
    // the process ends here without waiting for it (saves replace files whole).
    if (result.end_now) vek::os::exit_now(result.status);
    return result.status;
}
