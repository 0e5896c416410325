// A build without a desktop toolkit: every window is unavailable, so the
// program takes its written fallbacks (console mode, the warning line).
#include "gui/native_desktop.h"

namespace vek::client {

DesktopFactory native_desktop(int&, char**) {
    return [](std::string& error) -> std::unique_ptr<Desktop> {
        error = "이 빌드에는 창 기능이 없음";
        return nullptr;
    };
}

}  // namespace vek::client
