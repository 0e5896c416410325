// The texts of the system's error codes, in UTF-8 (Windows only).
#pragma once

#include <cstdint>
#include <string>

namespace vek::os::win {

// The system's text for a GetLastError() code, without the final line end;
// `module` names a DLL whose messages to use first (WinHTTP's).
std::string error_text(unsigned long code, const wchar_t* module = nullptr);

// The text for what ShellExecute returned when it failed (32 or less): its
// own SE_ERR_* codes are not the system's error codes, though some share
// their numbers.
std::string shell_error_text(std::intptr_t result);

}  // namespace vek::os::win
