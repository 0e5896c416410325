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

// Makes the HTTP client of this process trust the certificate authority in
// the PEM file `ca`, besides those it trusts already, the way the system's
// own are trusted: on Windows in the user's root store (a test that calls
// this runs in a Wine prefix of its own), elsewhere in the system's bundle
// as this process alone sees it (a mount namespace of its own). False, with
// why in `error`, where that cannot be had.
bool trust_test_authority(const std::filesystem::path& ca, std::string& error);

}  // namespace vek::testing
