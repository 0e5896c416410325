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
#include "history.h"
#include "pages.h"
#include "player_pages.h"
#include "store.h"

namespace vek::league {

struct StandingsView {
    std::uint64_t generation = 0;
    std::string json;  // standings.json
    std::string html;  // the standings page
    // The same, gzip-compressed once, for the clients that take gzip.
    std::string json_gz;
    std::string html_gz;
    // The season replayed: every player's rating after each game.
    std::shared_ptr<const SeasonHistory> season;
    SeasonPlace place;  // its name, dates, pages and last change
    long long min_score = 12;
    long long min_games = 1;
    std::vector<GameLine> recent;  // as the standings page lists them
    // Games' details, by index into season->games, read from the store the
    // first time a page needs them: the replay holds no servants or scores.
    mutable std::mutex details_mutex;
    mutable std::vector<std::shared_ptr<const GameDetail>> details;
};

class StandingsCache {
  public:
    using Clock = std::chrono::steady_clock;

    // `min_interval`: the least time between two looks at the store's
    // generation (each followed by a rebuild when it changed); `where`: the
    // season's number, pages and whether it is the current one (its name
    // and dates come from `season`).
    StandingsCache(Store& store, std::optional<Season> season, long long min_score,
                   long long min_games = 1, Clock::duration min_interval = std::chrono::seconds(1),
                   SeasonPlace where = {});
    ~StandingsCache();
    StandingsCache(const StandingsCache&) = delete;
    StandingsCache& operator=(const StandingsCache&) = delete;

    // The last view built, and a look for changes soon after. Before the
    // first view exists, waits for it (at most FIRST_BUILD_WAIT) and throws
    // what the store threw building it, or StoreUnavailable.
    std::shared_ptr<const StandingsView> get();

    // The details of `player`'s games in `view`, oldest first; reads the
    // games not read before from the store.
    std::vector<std::shared_ptr<const GameDetail>> player_details(const StandingsView& view,
                                                                  std::size_t player);

    // How many views have been built so far.
    std::uint64_t rebuilds() const { return rebuilds_; }

    static constexpr auto FIRST_BUILD_WAIT = std::chrono::seconds(10);

  private:
    void _run();
    std::shared_ptr<const StandingsView> _build(std::uint64_t generation);

    Store& store_;
    const std::optional<Season> season_;
    const SeasonPlace where_;
    const long long min_score_;
    const long long min_games_;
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

// Page `page` (from 1) of the standings page of `view`.
std::string standings_html(const StandingsView& view, int page);
// The standings JSON of the players from `offset`, at most `limit` of them
// (all when none); without either, the same text as view.json.
std::string standings_json(const StandingsView& view, std::size_t offset,
                           std::optional<std::size_t> limit);

}  // namespace vek::league
