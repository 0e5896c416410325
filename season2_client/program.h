// The program start: the run modes and what comes before them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.h"
#include "desktop.h"
#include "platform/os.h"

namespace vek::client {

inline constexpr std::string_view UPDATE_TITLE = "업데이트 필요";

// The update prompt's text for a manifest naming a newer version.
std::string update_prompt_text(const nlohmann::ordered_json& manifest);

// The page the update prompt opens: the manifest's `url` when it is an http
// or https address, else DEFAULT_SERVER + "/uploader/". Any other address
// is never opened; it is logged as a WARNING.
std::string update_page(const nlohmann::ordered_json& manifest);

// What the program reaches beyond itself: the league server's update
// manifest and the web browser. The program runs with the defaults; tests
// point them at a loopback server and at a recorder of opened pages.
struct Reach {
    std::string update_base = std::string(DEFAULT_SERVER);
    std::function<bool(const std::string& url, std::string& error)> open_url = os::open_url;
};

struct RunResult {
    int status = 0;
    // The tray was quit: end the process at once, without waiting for the
    // watcher's thread.
    bool end_now = false;
};

// Runs the mode the first argument selects ("--where", "--setup", "--scan",
// "--console", anything else the tray). The desktop is opened only by the
// modes that show a window. Expects the log to be open.
RunResult run_program(std::string_view arg, const DesktopFactory& desktop, const Reach& reach = {});

}  // namespace vek::client
