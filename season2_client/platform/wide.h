// UTF-8 and UTF-16 conversions for the Windows implementations of the
// platform interfaces (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace vek::os::win {

// Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace vek::os::win
