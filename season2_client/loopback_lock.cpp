/*
 * Takes a machine-wide lock by binding a loopback port, falling back to a lock file in the
 * application folder only when the port cannot be bound at all. acquire and held_elsewhere follow
 * the same order: port first, then _note_unbindable, then _try_file without waiting. A held
 * LoopbackLock owns the port, the file, or neither when both fail.
 */
#include "loopback_lock.h"

#include <exception>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "log.h"
#include "path_text.h"
#include "storage.h"

namespace vek::client {

namespace fs = std::filesystem;

namespace {

// Once per port and process: the tray asks for the setup lock every time it
// shows its menu.
void _note_unbindable(const LoopbackLockName& name, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::uint16_t> noted;
    std::lock_guard lock(mutex);
    // insert reports false for a port already in the set, so repeated requests from the tray's
    // menu add no further log lines.
    if (!noted.insert(name.port).second) return;
    log_error(
        fmt::format("포트 {} 사용 불가({}) — 잠금 파일 {} 로 대신함", name.port, why, name.file));
}

// The lock file, tried without waiting; nothing, with the reason in `error`,
// when the application folder is not there to hold it.
std::unique_ptr<os::FileLock> _try_file(const LoopbackLockName& name, std::string& error) {
    fs::path folder;
    try {
        folder = app_dir();
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
    auto lock = std::make_unique<os::FileLock>(folder / path_of(name.file), os::FileLock::NoWait{});
    // The lock comes back even when not locked; error is set only when it is neither locked nor
    // busy, so a busy lock reads as held by another copy.
    if (!lock->locked() && !lock->busy())
        error = text_of(folder / path_of(name.file)) + ": " + lock->error();
    return lock;
}

}  // namespace

std::optional<LoopbackLock> LoopbackLock::acquire(const LoopbackLockName& name) {
    auto attempt = os::PortLock::try_acquire(name.port);
    if (attempt.bind == os::PortLock::Bind::in_use) return std::nullopt;
    LoopbackLock held;
    if (attempt.bind == os::PortLock::Bind::bound) {
        held.port_ = std::move(attempt.lock);
        return held;
    }
    _note_unbindable(name, attempt.error);
    std::string error;
    auto file = _try_file(name, error);
    if (file && file->busy()) return std::nullopt;
    if (!file || !file->locked())
        log_error(fmt::format("잠금 파일 사용 불가({}) — 잠금 없이 실행", error));
    else
        held.file_ = std::move(file);
    return held;
}

bool LoopbackLock::held_elsewhere(const LoopbackLockName& name) {
    std::string why;
    switch (os::PortLock::probe(name.port, why)) {
        case os::PortLock::Bind::bound:
            return false;
        case os::PortLock::Bind::in_use:
            return true;
        case os::PortLock::Bind::unbindable:
            break;
    }
    _note_unbindable(name, why);
    std::string error;
    auto file = _try_file(name, error);
    // The temporary file lock is released when file goes out of scope here.
    return file && file->busy();
}

}  // namespace vek::client
