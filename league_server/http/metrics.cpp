/*
 * Counts submit replies and their latency in lock-free atomic counters, and renders them in the
 * Prometheus text format. count_submit is called once per reply: it bumps the counter of the
 * reply's status, one latency bucket and a running sum. render reads the same atomics, possibly
 * while other threads are counting. league_gauges formats values the caller supplies at scrape
 * time and shares no state with Metrics.
 */
#include "metrics.h"

#include <fmt/format.h>

namespace vek::league {

std::string_view submit_status_name(SubmitStatus status) {
    switch (status) {
        case SubmitStatus::inserted:
        case SubmitStatus::updated:
        case SubmitStatus::duplicate_file:
        case SubmitStatus::duplicate_game:
            // The four verdict statuses carry Verdict's own values, so casting back lets
            // verdict_name supply their names.
            return verdict_name(static_cast<Verdict>(status));
        case SubmitStatus::rejected:
            return "rejected";
        case SubmitStatus::rate_limited:
            return "rate_limited";
        case SubmitStatus::unavailable:
            return "unavailable";
        case SubmitStatus::error:
            return "error";
    }
    // Reached only for a value outside the enumerators, such as one cast from an out-of-range
    // integer.
    return "error";
}

// Each of the three updates is a separate relaxed atomic, so a render running alongside may see a
// submit in one array but not yet in another.
void Metrics::count_submit(SubmitStatus status, double seconds) {
    // The status's value is the index, so it must be below STATUSES.
    submits_[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
    std::size_t bucket = 0;
    // Finds the first bound at or above `seconds`. For 0.003 s it passes 0.0005, 0.001 and 0.0025
    // and stops at index 3 (0.005). Anything over 2.5 s ends at index 12, the +Inf slot.
    while (bucket < BOUNDS.size() && seconds > BOUNDS[bucket])
        ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept as whole microseconds because atomics of double lack fetch_add; fractions of
    // a microsecond are truncated.
    sum_micros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string Metrics::render() const {
    std::string out;
    out += "# HELP vek_submits_total Submits answered, by reply status.\n";
    out += "# TYPE vek_submits_total counter\n";
    // Every index from 0 to STATUSES−1 is cast back to a status, so each status gets a line,
    // including those with a zero count.
    for (std::size_t i = 0; i < STATUSES; ++i)
        out += fmt::format("vek_submits_total{{status=\"{}\"}} {}\n",
                           submit_status_name(static_cast<SubmitStatus>(i)), submits_[i].load());
    out += "# HELP vek_submit_duration_seconds Time from a submit's arrival to its reply.\n";
    out += "# TYPE vek_submit_duration_seconds histogram\n";
    // Prometheus buckets are cumulative: each `le` line counts every submit at or below its bound,
    // so the per-bucket counts are summed as the loop goes.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
        cumulative += buckets_[i].load();
        out += fmt::format("vek_submit_duration_seconds_bucket{{le=\"{}\"}} {}\n", BOUNDS[i],
                           cumulative);
    }
    // After adding the overflow slot, the running total is every submit timed, so it serves as
    // both the +Inf bucket and `_count`.
    cumulative += buckets_[BOUNDS.size()].load();
    out += fmt::format("vek_submit_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
    // Converts the microsecond sum back to seconds.
    out += fmt::format("vek_submit_duration_seconds_sum {}\n", sum_micros_.load() / 1e6);
    out += fmt::format("vek_submit_duration_seconds_count {}\n", cumulative);
    return out;
}

std::string league_gauges(std::uint64_t games_stored, std::uint64_t players_ranked) {
    return fmt::format(
        "# HELP vek_games_stored Games in the database, valid or not.\n"
        "# TYPE vek_games_stored gauge\n"
        "vek_games_stored {}\n"
        "# HELP vek_players_ranked Players in the season's standings.\n"
        "# TYPE vek_players_ranked gauge\n"
        "vek_players_ranked {}\n",
        games_stored, players_ranked);
}

}  // namespace vek::league
