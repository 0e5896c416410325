// The notification hook: shows a message as a tray notification once the
// tray has installed a target, and does nothing before that.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vek::client {

inline constexpr std::string_view NOTIFY_TITLE = "VornEK 업로더";

using NotifyTarget = std::function<void(const std::string& title, const std::string& message)>;

// Installs the target (an empty function removes it). Safe from any thread.
void set_notify_target(NotifyTarget target);

// Failures of the target are ignored.
void _notify(const std::string& message);

}  // namespace vek::client
