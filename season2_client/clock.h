// The wall clock of the client, which tests can set.
#pragma once

#include <ctime>
#include <functional>

namespace vek::client {

// Seconds since the epoch.
double now_seconds();

// The local calendar time of `seconds` (safe from any thread).
std::tm local_time(std::time_t seconds);

// Replaces the clock (an empty function restores the real one).
void set_clock_for_testing(std::function<double()> clock);

}  // namespace vek::client
