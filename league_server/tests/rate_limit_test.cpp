// The rate limit's clients and its bounded table, on a fixed clock.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "rate_limit.h"

namespace vek::league {
namespace {

const RateLimit::Clock::time_point T0{};

// Whether a submit from `second` finds the only token of the minute already
// taken by `first`: whether the two count as one client.
bool one_client(const std::string& first, const std::string& second) {
    RateLimit limit(1, 1);
    long long retry_after = 0;
    EXPECT_TRUE(limit.take(first, retry_after, T0)) << first;
    return !limit.take(second, retry_after, T0);
}

TEST(RateLimitTest, ClientsAreIpv4AddressesAndIpv6Slash64s) {
    struct Case {
        std::string first, second;
        bool one;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:DB8:1:2::1", "2001:db8:1:2:0:0:0:5", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        {"not an address", "not an address", true},
        {"not an address", "192.0.2.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(one_client(c.first, c.second), c.one) << c.first << " / " << c.second;
}

// A full table forgets the client seen least recently, and only it.
TEST(RateLimitTest, FullTableForgetsTheLeastRecentlySeen) {
    RateLimit limit(1, 1, 3);
    long long retry_after = 0;
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
        EXPECT_TRUE(limit.take(address, retry_after, T0)) << address;
    EXPECT_FALSE(limit.take("192.0.2.1", retry_after, T0));  // seen again: the most recent
    EXPECT_EQ(retry_after, 60);

    EXPECT_TRUE(limit.take("192.0.2.4", retry_after, T0));  // forgets .2
    EXPECT_EQ(limit.tracked(), 3u);
    EXPECT_TRUE(limit.take("192.0.2.2", retry_after, T0));  // a full burst again; forgets .3
    EXPECT_FALSE(limit.take("192.0.2.1", retry_after, T0));
    EXPECT_FALSE(limit.take("192.0.2.4", retry_after, T0));
    EXPECT_EQ(limit.tracked(), 3u);
}

// One client walking through its addresses: one bucket for all of its /64;
// many /64s stay within the table's bound.
TEST(RateLimitTest, ManyIpv6AddressesStayWithinTheBound) {
    RateLimit limit(60, 20);
    long long retry_after = 0;
    int allowed = 0;
    for (int i = 0; i < 1000; ++i)
        allowed += limit.take(fmt::format("2001:db8:ffff:1::{:x}", i), retry_after, T0);
    EXPECT_EQ(allowed, 20);
    EXPECT_EQ(limit.tracked(), 1u);

    for (int i = 0; i < 30000; ++i)
        EXPECT_TRUE(
            limit.take(fmt::format("2001:db8:{:x}:{:x}::1", i / 1000, i % 1000), retry_after, T0));
    EXPECT_EQ(limit.tracked(), RateLimit::MAX_TRACKED);
}

}  // namespace
}  // namespace vek::league
