#include "standings_cache.h"

#include <zlib.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "pages.h"

namespace vek::league {

namespace {

// gzip (RFC 1952) of `text` at zlib's default level, in one call.
std::string gzip(const std::string& text) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("cannot start compressing the standings");
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("cannot compress the standings");
    return out;
}

}  // namespace

StandingsCache::StandingsCache(Store& store, std::optional<Season> season)
    : store_(store), season_(std::move(season)) {}

std::shared_ptr<const StandingsView> StandingsCache::get() {
    const auto current = [&](std::uint64_t generation) {
        std::lock_guard lock(view_mutex_);
        return view_ && view_->generation == generation ? view_ : nullptr;
    };
    if (auto view = current(store_.generation())) return view;
    std::lock_guard build(build_mutex_);
    // Read again: another request may have rebuilt it, or another write landed.
    const std::uint64_t generation = store_.generation();
    if (auto view = current(generation)) return view;
    auto view = _build(generation);
    std::lock_guard lock(view_mutex_);
    view_ = view;
    return view;
}

std::shared_ptr<const StandingsView> StandingsCache::_build(std::uint64_t generation) {
    Window window;
    if (season_) window = {season_->start_us, season_->end_us};
    const std::vector<Standing> players = compute_standings(store_.ranked_games(window));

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
    view->players = players.size();
    view->json = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    view->html = standings_page(season_ ? season_->name : std::string(), players, recent);
    view->json_gz = gzip(view->json);
    view->html_gz = gzip(view->html);
    return view;
}

}  // namespace vek::league
