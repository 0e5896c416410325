// The server's counters in the Prometheus text format: submits by reply
// status and a latency histogram of the submit route. Safe to call from
// many threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "league.h"

namespace vek::league {

// The statuses a submit reply is counted under: the verdicts first, with
// their own values, then the refusals.
enum class SubmitStatus {
    inserted = static_cast<int>(Verdict::inserted),
    updated = static_cast<int>(Verdict::updated),
    duplicate_file = static_cast<int>(Verdict::duplicate_file),
    duplicate_game = static_cast<int>(Verdict::duplicate_game),
    rejected,      // a permanent refusal (400, 413)
    rate_limited,  // 503: too many from one address
    unavailable,   // 503: the database busy or down, or the server stopping
    error,         // 500: a fault of the server
};

class Metrics {
  public:
    void count_submit(SubmitStatus status, double seconds);
    std::string render() const;

  private:
    static constexpr std::array<double, 12> BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1.0,  2.5};
    static constexpr std::size_t STATUSES = 8;
    std::array<std::atomic<std::uint64_t>, STATUSES> submits_{};
    std::array<std::atomic<std::uint64_t>, BOUNDS.size() + 1> buckets_{};  // the last: +Inf
    std::atomic<std::uint64_t> sum_micros_{0};
};

std::string_view submit_status_name(SubmitStatus status);

// The league's size as Prometheus gauges, read at each scrape.
std::string league_gauges(std::uint64_t games_stored, std::uint64_t players_ranked);

inline SubmitStatus submit_status(Verdict verdict) {
    return static_cast<SubmitStatus>(verdict);
}

}  // namespace vek::league
