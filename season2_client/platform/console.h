// How a console program learns that the user asked it to stop.
#pragma once

#include <functional>
#include <string>

namespace vek::os {

// From this call on, an interrupt from the console (Ctrl+C) or a request to
// terminate ends the process at once with status 0, after `before_exit` has
// run on a thread of its own (never inside a signal handler). Call it once.
// On failure returns false and sets `error`; the default handling stays.
bool exit_on_console_interrupt(std::function<void()> before_exit, std::string& error);

// For the modes that print (--where, --scan, --console): a program built
// without a console of its own (Windows' GUI programs) attaches to the
// console it was started from, when it has one and standard output is not
// already redirected, and prints UTF-8 there. The console's code page, which
// is the console's own and outlives this process, is put back at
// destruction, and when an interrupt ends the process. Nothing to do
// elsewhere.
class ParentConsole {
  public:
    ParentConsole();
    ~ParentConsole();
    ParentConsole(const ParentConsole&) = delete;
    ParentConsole& operator=(const ParentConsole&) = delete;

  private:
    unsigned previous_ = 0;  // the code page found; 0 without a console
};

}  // namespace vek::os
