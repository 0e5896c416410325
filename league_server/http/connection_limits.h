// The bounds on the league server's connections: time for a request head
// and body, connections per client and in all, and the requests waiting for
// a thread. Code, not settings: tests shorten the times.
#pragma once

#include <chrono>
#include <cstddef>

#include "submit.h"

namespace vek::league {

struct ConnectionLimits {
    using ms = std::chrono::milliseconds;
    // A request head must arrive whole within head_time of the connection's
    // start or of the end of the previous reply, and within head_bytes.
    ms head_time{10'000};
    std::size_t head_bytes = 16u << 10;
    // A connection closes when no byte of a request arrives within idle_time.
    ms idle_time{5'000};
    // A body must arrive within body_time plus its length at min_rate bytes
    // per second; a chunked one as though it were max_body long. A reply
    // goes out within the same.
    ms body_time{5'000};
    std::size_t min_rate = 64u << 10;
    // A declared Content-Length above this is refused with 413 at once.
    std::size_t max_body = MAX_BODY_BYTES;
    // Connections from one client address (an IPv6 client by its /64), and
    // in all; at the total the oldest idle kept-alive connection is closed,
    // or a new one refused with 503.
    std::size_t per_address = 32;
    std::size_t total = 4096;
    // Threads that answer requests, and complete requests waiting for one;
    // past that a request gets 503 at once.
    std::size_t threads = 64;
    std::size_t queue = 256;
};

}  // namespace vek::league
