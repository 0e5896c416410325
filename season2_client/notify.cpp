#include "notify.h"

#include <exception>
#include <mutex>
#include <utility>

#include "log.h"

namespace vek::client {

namespace {

std::mutex _target_mutex;
NotifyTarget _target;

// A notification that cannot be shown is not worth more than a log record.
void _note_failure(const char* what) noexcept {
    try {
        log_warning(std::string("알림 표시 실패: ") + what);
    } catch (...) {
    }
}

}  // namespace

void set_notify_target(NotifyTarget target) {
    std::lock_guard lock(_target_mutex);
    _target = std::move(target);
}

void _notify(const std::string& message) {
    try {
        NotifyTarget target;
        {
            std::lock_guard lock(_target_mutex);
            target = _target;
        }
        // Called outside the lock, so a target may itself install or remove one.
        if (target) target(std::string(NOTIFY_TITLE), message);
    } catch (const std::exception& e) {
        _note_failure(e.what());
    } catch (...) {
        _note_failure("unknown error");
    }
}

}  // namespace vek::client
