// The wall clock of the client, which tests can set.
#pragma once

#include <functional>

namespace vek::client {

// Seconds since the epoch.
double now_seconds();

// Replaces the clock (an empty function restores the real one).
void set_clock_for_testing(std::function<double()> clock);

}  // namespace vek::client
