// UTF-8 and UTF-16 conversions and error texts for the Windows
// implementations of the platform interfaces (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace vek::os::win {

// Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's text for a GetLastError() code, in UTF-8, without the final
// line end; `module` names a DLL whose messages to use first (WinHTTP's).
std::string error_text(unsigned long code, const wchar_t* module = nullptr);

// Appends one argument to a command line, quoted so that the child's
// CommandLineToArgvW (and the C runtime's parser) gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg);

}  // namespace vek::os::win
