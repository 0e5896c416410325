// Finding every account's replay folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vek::client {

struct Settings;

std::vector<std::string> _wc3_roots();
// Game folder candidates inside Wine prefixes (every user's Documents
// folders, under each known name), where the platform runs the game so.
std::vector<std::string> _wine_wc3_roots();
// Newest ".w3g" modification time in `folder`; 0 with none, -1 when unreadable.
double _latest_w3g_mtime(const std::string& folder);
std::vector<std::string> list_replay_dirs();
std::string detect_replay_dir();
std::vector<std::string> dirs_to_watch(const Settings* settings);

// True when `name` ends in ".w3g" in any letter case.
bool is_replay_name(const std::string& name);

}  // namespace vek::client
