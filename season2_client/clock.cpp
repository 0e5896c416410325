/*
 * Keeps an optional replacement clock behind a mutex. now_seconds copies it under the lock and
 * calls it after releasing the lock, so a test clock that is slow or reads the clock again cannot
 * deadlock. When no clock is set, it reads the system clock.
 */
#include "clock.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <spdlog/details/os.h>

namespace vek::client {

namespace {

std::mutex _clock_mutex;
std::function<double()> _clock;

}  // namespace

double now_seconds() {
    std::function<double()> clock;
    {
        std::lock_guard lock(_clock_mutex);
        clock = _clock;
    }
    if (clock) return clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::tm local_time(std::time_t seconds) {
    // The C library's own localtime shares one buffer between threads.
    return spdlog::details::os::localtime(seconds);
}

void set_clock_for_testing(std::function<double()> clock) {
    std::lock_guard lock(_clock_mutex);
    _clock = std::move(clock);
}

}  // namespace vek::client
