#include "rate_limit.h"

#include <algorithm>
#include <cmath>

namespace vek::league {

namespace {
// Past this many addresses, buckets that have filled up again are dropped.
constexpr std::size_t MAX_TRACKED = 10000;
}  // namespace

RateLimit::RateLimit(long long rate_per_minute, long long burst)
    : per_second_(static_cast<double>(rate_per_minute) / 60.0),
      burst_(static_cast<double>(burst)) {}

void RateLimit::set(long long rate_per_minute, long long burst) {
    std::lock_guard lock(mutex_);
    per_second_ = static_cast<double>(rate_per_minute) / 60.0;
    burst_ = static_cast<double>(burst);
}

bool RateLimit::take(const std::string& address, long long& retry_after, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(address);
    if (found == buckets_.end()) {
        if (buckets_.size() >= MAX_TRACKED) _forget_full(now);
        found = buckets_.emplace(address, Bucket{burst_, now}).first;
    }
    Bucket& bucket = found->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, elapsed) * per_second_);
    bucket.at = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return true;
    }
    retry_after =
        std::max(1LL, static_cast<long long>(std::ceil((1.0 - bucket.tokens) / per_second_)));
    return false;
}

void RateLimit::_forget_full(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        const double elapsed = std::chrono::duration<double>(now - entry.second.at).count();
        return entry.second.tokens + elapsed * per_second_ >= burst_;
    });
}

}  // namespace vek::league
