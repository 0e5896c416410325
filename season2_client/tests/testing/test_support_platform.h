// The parts of the test helpers that differ by platform: one implementation
// per platform (test_support_posix.cpp, test_support_win.cpp).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vek::testing {

// Sets (or, with nothing, unsets) an environment variable of this process,
// where the client's os::env and child processes see it.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The variables that make `home` the user's home folder, with USERPROFILE
// and APPDATA out of the way where the platform allows.
std::map<std::string, std::optional<std::string>> home_environment(
    const std::filesystem::path& home);

}  // namespace vek::testing
