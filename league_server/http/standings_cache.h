// The season's standings as the pages and their JSON twin serve them,
// rebuilt on a thread of their own when the store's generation has changed:
// a write by this process or by any other on the same database shows within
// about a second plus one rebuild. Readers get the last view built and
// never wait for a rebuild, except for the very first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "store.h"

namespace vek::league {

struct StandingsView {
    std::uint64_t generation = 0;
    std::string json;  // standings.json
    std::string html;  // the standings page
    // The same, gzip-compressed once, for the clients that take gzip.
    std::string json_gz;
    std::string html_gz;
};

class StandingsCache {
  public:
    using Clock = std::chrono::steady_clock;

    // `min_interval`: the least time between two looks at the store's
    // generation (each followed by a rebuild when it changed).
    StandingsCache(Store& store, std::optional<Season> season, long long min_score,
                   Clock::duration min_interval = std::chrono::seconds(1));
    ~StandingsCache();
    StandingsCache(const StandingsCache&) = delete;
    StandingsCache& operator=(const StandingsCache&) = delete;

    // The last view built, and a look for changes soon after. Before the
    // first view exists, waits for it (at most FIRST_BUILD_WAIT) and throws
    // what the store threw building it, or StoreUnavailable.
    std::shared_ptr<const StandingsView> get();

    // How many views have been built so far.
    std::uint64_t rebuilds() const { return rebuilds_; }

    static constexpr auto FIRST_BUILD_WAIT = std::chrono::seconds(10);

  private:
    void _run();
    std::shared_ptr<const StandingsView> _build(std::uint64_t generation);

    Store& store_;
    const std::optional<Season> season_;
    const long long min_score_;
    const Clock::duration min_interval_;

    std::mutex mutex_;
    std::condition_variable wake_;    // a reader asked, or the cache ends
    std::condition_variable looked_;  // the rebuild thread has looked once more
    bool wanted_ = false;
    bool ending_ = false;
    std::uint64_t looks_ = 0;
    std::exception_ptr error_;  // of the last look that failed
    std::shared_ptr<const StandingsView> view_;
    std::atomic<std::uint64_t> rebuilds_{0};
    std::thread thread_;  // last: it starts once everything above is ready
};

// The number of recent games the standings page lists.
inline constexpr int RECENT_ON_PAGE = 20;

}  // namespace vek::league
