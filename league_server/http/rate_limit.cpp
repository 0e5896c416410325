#include "rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace vek::league {

RateLimit::RateLimit(long long rate_per_minute, long long burst, std::size_t max_tracked)
    : per_second_(static_cast<double>(rate_per_minute) / 60.0),
      burst_(static_cast<double>(burst)),
      max_tracked_(std::max<std::size_t>(1, max_tracked)) {}

std::string RateLimit::client_key(const unsigned char* bytes, bool ipv6) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    if (!ipv6) return "4" + std::string(text, 4);
    constexpr std::array<unsigned char, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED.begin(), MAPPED.end(), bytes)) return "4" + std::string(text + 12, 4);
    return "6" + std::string(text, 8);
}

std::string RateLimit::client_key(std::string_view address) {
    const std::string text(address);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return client_key(bytes.data(), false);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return client_key(bytes.data(), true);
    return "t" + text;
}

void RateLimit::set(long long rate_per_minute, long long burst) {
    std::lock_guard lock(mutex_);
    per_second_ = static_cast<double>(rate_per_minute) / 60.0;
    burst_ = static_cast<double>(burst);
}

bool RateLimit::take(const std::string& address, long long& retry_after, Clock::time_point now) {
    std::string key = client_key(address);
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(key);
    if (found != buckets_.end()) {
        by_use_.splice(by_use_.begin(), by_use_, found->second);
    } else {
        // A full table forgets the client least recently seen, which then
        // starts again with a full burst, rather than refusing new clients:
        // a new address gets a full burst anyway, so forgetting gives one
        // who holds many addresses nothing more, while refusing would let
        // him lock every other client out.
        if (buckets_.size() >= max_tracked_) {
            buckets_.erase(by_use_.back().key);
            by_use_.pop_back();
        }
        by_use_.push_front(Bucket{key, burst_, now});
        found = buckets_.emplace(std::move(key), by_use_.begin()).first;
    }
    Bucket& bucket = *found->second;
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

std::size_t RateLimit::tracked() {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

}  // namespace vek::league
