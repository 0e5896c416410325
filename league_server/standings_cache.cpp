/*
 * Caches one standings view, as JSON and HTML, for a store and an optional season, keyed by the
 * store's generation counter. get() hands back the cached view while the generation matches.
 * Otherwise one thread at a time rebuilds it under build_mutex_, and view_mutex_ guards only the
 * swap of the shared pointer. A caller whose view is current never waits for a build, and a view
 * already handed out stays valid after it is replaced.
 */
#include "standings_cache.h"

#include <nlohmann/json.hpp>

#include "pages.h"

namespace vek::league {

StandingsCache::StandingsCache(Store& store, std::optional<Season> season)
    : store_(store), season_(std::move(season)) {}

std::shared_ptr<const StandingsView> StandingsCache::get() {
    const auto current = [&](std::uint64_t generation) {
        std::lock_guard lock(view_mutex_);
        return view_ && view_->generation == generation ? view_ : nullptr;
    };
    // Fast path: no build lock is taken when the view is current.
    if (auto view = current(store_.generation())) return view;
    std::lock_guard build(build_mutex_);
    // Read again: another request may have rebuilt it, or another write landed.
    const std::uint64_t generation = store_.generation();
    // Checks again under the build lock, since another thread may have finished a build meanwhile.
    if (auto view = current(generation)) return view;
    // The generation was read before the build. If a write lands during the build, the view
    // carries the older number and the next get() rebuilds it.
    auto view = _build(generation);
    std::lock_guard lock(view_mutex_);
    view_ = view;
    return view;
}

std::shared_ptr<const StandingsView> StandingsCache::_build(std::uint64_t generation) {
    Window window;
    // Without a season, the window is left as its defaults.
    if (season_) window = {season_->start_us, season_->end_us};
    const std::vector<Standing> players = compute_standings(store_.ranked_games(window));

    // "season" is an empty string over every game.
    nlohmann::ordered_json json = {{"season", season_ ? season_->name : std::string()},
                                   {"players", nlohmann::ordered_json::array()}};
    for (const Standing& s : players)
        json["players"].push_back({{"rank", s.rank},
                                   {"battletag", s.battletag},
                                   {"rating", s.rating},
                                   {"mu", s.mu},
                                   {"sigma", s.sigma},
                                   {"games", s.games},
                                   {"wins", s.wins},
                                   {"losses", s.losses},
                                   {"kills", s.kills},
                                   {"deaths", s.deaths},
                                   {"assists", s.assists},
                                   {"left_early", s.left_early}});

    std::vector<GameLine> recent;
    for (const StoredGame& game : store_.recent_games(RECENT_ON_PAGE))
        recent.push_back(game_line(game, stored_record(game)));

    auto view = std::make_shared<StandingsView>();
    view->generation = generation;
    // Invalid UTF-8 in names is replaced rather than thrown on.
    view->json = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    view->html = standings_page(season_ ? season_->name : std::string(), players, recent);
    return view;
}

}  // namespace vek::league
