// A token bucket per client: `burst` submits at once, refilled at
// `rate_per_minute`. A client is its IPv4 address, or the /64 of its IPv6
// address (the block one subscriber is given). Safe to call from many
// threads; each call costs a constant time.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vek::league {

class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // The clients tracked at once by default.
    static constexpr std::size_t MAX_TRACKED = 10000;

    RateLimit(long long rate_per_minute, long long burst, std::size_t max_tracked = MAX_TRACKED);

    // New rates for every client; the tokens each holds stay (up to `burst`).
    void set(long long rate_per_minute, long long burst);

    // Takes one token for the client at `address`. When there is none,
    // returns false and sets `retry_after` to the whole seconds until the
    // next one.
    bool take(const std::string& address, long long& retry_after,
              Clock::time_point now = Clock::now());

    // The clients tracked now (at most max_tracked).
    std::size_t tracked();

    // The key of the client at `address`: the IPv4 address (also when
    // written as IPv4-mapped IPv6), the /64 of an IPv6 address, or the text
    // itself when it is neither.
    static std::string client_key(std::string_view address);
    // The same of an address as 4 bytes (IPv4) or 16 (IPv6), network order.
    static std::string client_key(const unsigned char* bytes, bool ipv6);

  private:
    struct Bucket {
        std::string key;
        double tokens = 0;
        Clock::time_point at;
    };

    double per_second_;
    double burst_;
    std::size_t max_tracked_;
    std::mutex mutex_;
    std::list<Bucket> by_use_;  // the most recently used first
    std::unordered_map<std::string, std::list<Bucket>::iterator> buckets_;
};

}  // namespace vek::league
