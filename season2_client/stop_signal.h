// An event that can be set once from any thread and waited on with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vek::client {

class StopSignal {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Returns true when the signal is set (at once when it already was).
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace vek::client
