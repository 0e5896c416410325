// The update check that gates every upload.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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
inline constexpr std::chrono::milliseconds UPDATE_TIMEOUT{8000};

// Fetches the manifest from `base_url` + MANIFEST_PATH. Returns whether a
// newer version exists, and the manifest (the stored one on failure).
std::pair<bool, nlohmann::ordered_json> check_update(
    const std::string& base_url = std::string(DEFAULT_SERVER));

// The manifest's `version` as the messages show it ({latest}): as received,
// a number in its decimal form, "0" when missing.
std::string _latest_text(const nlohmann::ordered_json& manifest);

// A version as a sequence of integers: a text is trimmed, split at "." and
// each part read as an integer; a number is taken as its decimal text. Any
// other value, or a part that is not an integer, gives (0).
std::vector<BigInt> _ver_tuple(const nlohmann::ordered_json& version);

// A JSON value written as the server's value reads to the user: a text
// without quotes, a number in its shortest decimal form (1.10 as "1.1", 2.0
// as "2.0", 1e16 as "1e+16"), true, false and null as "True", "False" and
// "None", arrays and objects as compact JSON.
std::string _value_text(const nlohmann::ordered_json& value);

}  // namespace vek::client
