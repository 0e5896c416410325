// What the parser asks of the system, one implementation per platform
// (system_posix.cpp with OpenSSL, system_win.cpp with BCrypt), chosen by the build.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vek::detail {

// SHA-256 of `bytes`; nothing when the system's crypto library fails.
std::optional<std::array<unsigned char, 32>> sha256(std::string_view bytes);

// std::fopen(path, "rb") with the path as the system takes it (UTF-16 on
// Windows, whatever the code page); errno set on failure.
std::FILE* open_for_reading(const std::filesystem::path& path);

}  // namespace vek::detail
