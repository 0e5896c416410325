// Paths travel through the client as UTF-8 text (settings, the watcher's
// tables, log records). These two turn one into the other without the
// system's narrow code page, so Hangul folder names survive on Windows; on
// POSIX systems both are the bytes as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vek::client {

inline std::filesystem::path path_of(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string text_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace vek::client
