// The platform's desktop toolkit, chosen by the build (Qt on Linux, Win32 on
// Windows). Creating the factory opens nothing: the display is reached only
// when a mode that needs windows calls it.
#pragma once

#include "desktop.h"

namespace vek::client {

// `argc` and `argv` are the program's own, kept for the toolkit's lifetime.
DesktopFactory native_desktop(int& argc, char** argv);

}  // namespace vek::client
