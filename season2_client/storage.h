// The application folder, the settings file and the upload state file.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vek::client {

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view STATE_FILE = "state.json";

struct Settings {
    std::string server_url;
    std::string replay_dir;
    // Other keys of the file, carried but without effect.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct UploadState {
    std::set<std::string> uploaded;
    std::set<std::string> skipped;
};

// The application folder (created with its parents when missing). Throws
// std::runtime_error when it cannot be created.
std::filesystem::path app_dir();

Settings default_config();
// Nothing when there are no usable settings.
std::optional<Settings> load_config();
// Throws std::runtime_error when the file cannot be written.
void save_config(const Settings& settings);

UploadState load_state();
// Throws std::runtime_error when the file cannot be written.
void save_state(const std::set<std::string>& uploaded, const std::set<std::string>& skipped);

}  // namespace vek::client
