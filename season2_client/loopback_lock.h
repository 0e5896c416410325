// The machine-wide locks of the program: a loopback port that one copy at a
// time binds (the running client's, an open setup window's). Where the
// system keeps the port out of use altogether, a file in the application
// folder stands in for it, and every copy takes the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app.h"
#include "platform/os.h"

namespace vek::client {

struct LoopbackLockName {
    std::uint16_t port;
    std::string_view file;  // in the application folder
};
inline constexpr LoopbackLockName INSTANCE_LOCK{INSTANCE_PORT, "instance.lock"};
inline constexpr LoopbackLockName SETUP_LOCK{SETUP_PORT, "setup.lock"};

// A held lock, released on destruction.
class LoopbackLock {
  public:
    // Nothing when another copy holds the lock. Only a port in use means
    // that; a port that cannot be bound for any other reason is logged once
    // as an ERROR with the system's reason, and the lock file is taken
    // instead (without waiting). When even the file cannot be locked, that
    // is logged too and the lock is had without holding anything: the
    // program runs rather than stop unseen.
    static std::optional<LoopbackLock> acquire(const LoopbackLockName& name);
    // Whether another copy holds the lock now, checked the same way; the
    // port (or the file) is let go again at once.
    static bool held_elsewhere(const LoopbackLockName& name);

    LoopbackLock(LoopbackLock&&) noexcept = default;
    LoopbackLock& operator=(LoopbackLock&&) noexcept = default;
    ~LoopbackLock() = default;

  private:
    LoopbackLock() = default;
    std::optional<os::PortLock> port_;
    std::unique_ptr<os::FileLock> file_;
};

}  // namespace vek::client
