// The update check that gates every upload.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include "vek/bigint.h"

namespace vek::client {

// Set once a check finds a newer version; never cleared during the run.
extern std::atomic<bool> OUTDATED;
// The last manifest object received (empty at start).
extern nlohmann::ordered_json LATEST_INFO;

inline constexpr std::string_view MANIFEST_PATH = "/uploader/version.json";

// Fetches the manifest from `base_url` + MANIFEST_PATH. Returns whether a
// newer version exists, and the manifest (the stored one on failure).
std::pair<bool, nlohmann::ordered_json> check_update(
    const std::string& base_url = std::string(DEFAULT_SERVER));

std::vector<BigInt> _ver_tuple(const nlohmann::ordered_json& version);

}  // namespace vek::client
