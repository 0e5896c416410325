// A tool's start: its command line as UTF-8 text, and file paths made from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vek::tools {

// Called first thing by a tool: returns the program's arguments (its name
// first) as UTF-8, on Windows read from the wide command line so that a
// Hangul file name survives whatever the code page, elsewhere the bytes as
// they are. On Windows it also makes the standard streams carry bytes as
// they are (no CR added before LF, none taken away, no Ctrl+Z end of
// input), so a tool's output is the same everywhere.
std::vector<std::string> start_tool(int argc, char** argv);

// A path from UTF-8 text, without the system's narrow code page.
inline std::filesystem::path path_of(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace vek::tools
