// Command lines for new processes (Windows only).
#pragma once

#include <string>

namespace vek::os::win {

// Appends one argument to a command line, quoted so that the child's
// CommandLineToArgvW (and the C runtime's parser) gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg);

}  // namespace vek::os::win
