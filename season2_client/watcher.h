// The folder watcher (the client's main loop) and the one-shot scan.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "stop_signal.h"
#include "storage.h"

namespace vek::client {

inline constexpr int POLL_SEC = 5;

// Runs until `stop` is set.
void watch_loop(const Settings& settings, std::set<std::string>& uploaded,
                std::set<std::string>& skipped, StopSignal& stop,
                std::chrono::milliseconds poll = std::chrono::seconds(POLL_SEC));

// Offers every replay once; returns how many were uploaded. Throws when the
// upload state cannot be saved.
int scan_once(const Settings& settings, std::set<std::string>& uploaded,
              std::set<std::string>& skipped);

}  // namespace vek::client
