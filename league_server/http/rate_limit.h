// A token bucket per client address: `burst` submits at once, refilled at
// `rate_per_minute`. Safe to call from many threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vek::league {

class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    RateLimit(long long rate_per_minute, long long burst);

    // New rates for every address; the tokens each holds stay (up to `burst`).
    void set(long long rate_per_minute, long long burst);

    // Takes one token for `address`. When there is none, returns false and
    // sets `retry_after` to the whole seconds until the next one.
    bool take(const std::string& address, long long& retry_after,
              Clock::time_point now = Clock::now());

  private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at;
    };
    void _forget_full(Clock::time_point now);

    double per_second_;
    double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vek::league
