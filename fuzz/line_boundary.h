// The line boundaries the line-text entry splits at: LF, VT, FF, CR, FS, GS,
// RS, U+0085, U+2028 and U+2029. A line that holds one reads back as more
// than one line.
#pragma once

#include <string_view>

namespace vek::fuzz {

inline bool holds_line_boundary(std::string_view line) {
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1C || c == 0x1D || c == 0x1E)
            return true;
    }
    return line.find("\xC2\x85") != std::string_view::npos ||
           line.find("\xE2\x80\xA8") != std::string_view::npos ||
           line.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace vek::fuzz
