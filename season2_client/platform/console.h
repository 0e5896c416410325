// How a console program learns that the user asked it to stop.
#pragma once

#include <functional>
#include <string>

namespace vek::os {

// From this call on, an interrupt from the console (Ctrl+C) or a request to
// terminate ends the process at once with status 0, after `before_exit` has
// run on a thread of its own (never inside a signal handler). Call it once.
// On failure returns false and sets `error`; the default handling stays.
// Makes standard output and error reach the console the program was started
// from, where the platform starts windowed programs without one; nothing
// elsewhere.
void attach_parent_console();

bool exit_on_console_interrupt(std::function<void()> before_exit, std::string& error);

}  // namespace vek::os
