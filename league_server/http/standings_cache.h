// The season's standings as the pages and their JSON twin serve them,
// recomputed only when the store's generation has changed: a write by this
// process or by any other on the same database shows at the next request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
    std::string season_name;
    long long min_games = 1;
    std::vector<GameLine> recent;  // as the standings page lists them
    // Games' details, by index into season->games, read from the store the
    // first time a page needs them: the replay holds no servants or scores.
    mutable std::mutex details_mutex;
    mutable std::vector<std::shared_ptr<const GameDetail>> details;
};

class StandingsCache {
  public:
    StandingsCache(Store& store, std::optional<Season> season, long long min_games = 1);

    // The current standings; throws what the store throws.
    std::shared_ptr<const StandingsView> get();

    // The details of `player`'s games in `view`, oldest first; reads the
    // games not read before from the store.
    std::vector<std::shared_ptr<const GameDetail>> player_details(const StandingsView& view,
                                                                  std::size_t player);

  private:
    std::shared_ptr<const StandingsView> _build(std::uint64_t generation);

    Store& store_;
    std::optional<Season> season_;
    long long min_games_ = 1;
    std::mutex build_mutex_;  // one recompute at a time
    std::mutex view_mutex_;
    std::shared_ptr<const StandingsView> view_;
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
