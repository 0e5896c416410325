/*
 * Builds and serves the season's standings views. A thread started in the constructor wakes when
 * get() has been called. It looks at the store's generation at most once per min_interval and,
 * when the generation changed, replays the season and renders the JSON, the HTML and their gzip
 * forms into a new view that is never changed afterwards. get() hands out the last view under
 * mutex_ and waits on looks_ and looked_ only before the first one exists. player_details fills a
 * view's per-game details from the store on first need and caches them under the view's own
 * details_mutex. The destructor sets ending_ and joins the thread.
 */
#include "standings_cache.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "pages.h"

namespace vek::league {

namespace {

// gzip (RFC 1952) of `text` at zlib's default level, in one call.
std::string gzip(const std::string& text) {
    z_stream zs{};
    // 15 + 16 window bits means a 32 KiB window with a gzip header and trailer instead of a zlib
    // one.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("cannot start compressing the standings");
    // deflateBound sizes the buffer so that the single Z_FINISH call below can end the stream; if
    // that call does not return Z_STREAM_END, the function throws.
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The buffer is trimmed to the bytes written, and deflateEnd runs before any throw so the
    // stream is always freed.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("cannot compress the standings");
    return out;
}

// `where` with the season's name and dates.
SeasonPlace place_of(const std::optional<Season>& season, SeasonPlace where) {
    // With no season, `where` keeps the name and dates it was given.
    if (season) {
        where.name = season->name;
        where.start_us = season->start_us;
        where.end_us = season->end_us;
    }
    return where;
}

}  // namespace

std::string standings_html(const StandingsView& view, int page) {
    return standings_page(view.place, view.season->standings, view.recent, view.min_score, page,
                          view.min_games);
}

std::string standings_json(const StandingsView& view, std::size_t offset,
                           std::optional<std::size_t> limit) {
    const std::vector<Standing>& players = view.season->standings;
    nlohmann::ordered_json json = {{"season", view.place.name},
                                   {"players", nlohmann::ordered_json::array()}};
    // An offset past the end is clamped: with 30 players, offset 25 and limit 10, first is 25 and
    // last is min(30, 35) = 30, so five players are returned.
    const std::size_t first = std::min(offset, players.size());
    const std::size_t last = limit ? std::min(players.size(), first + *limit) : players.size();
    for (std::size_t i = first; i < last; ++i)
        json["players"].push_back(standing_json(players[i]));
    // Total and offset appear only when paging was asked for, so (0, nullopt) gives exactly
    // view.json.
    if (offset > 0 || limit) {
        json["total"] = players.size();
        json["offset"] = first;
    }
    // The replace handler substitutes invalid UTF-8 in a battletag instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// season_ is declared before where_, so place_of reads the member the season was moved into, not
// the moved-from parameter.
StandingsCache::StandingsCache(Store& store, std::optional<Season> season, long long min_score,
                               long long min_games, Clock::duration min_interval, SeasonPlace where)
    : store_(store),
      season_(std::move(season)),
      where_(place_of(season_, std::move(where))),
      min_score_(min_score),
      min_games_(min_games),
      min_interval_(min_interval),
      thread_([this] { _run(); }) {}

StandingsCache::~StandingsCache() {
    {
        std::lock_guard lock(mutex_);
        // ending_ is set under the lock so the thread cannot miss it between checking its
        // predicate and waiting.
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::shared_ptr<const StandingsView> StandingsCache::get() {
    std::unique_lock lock(mutex_);
    // Every call asks for a look, so a later request shows a change in the store.
    wanted_ = true;
    wake_.notify_one();
    if (view_) return view_;
    // Any look that finishes after this point ends the wait, whether it built a view or failed.
    const std::uint64_t seen = looks_;
    if (!looked_.wait_for(lock, FIRST_BUILD_WAIT, [&] { return view_ || looks_ != seen; }))
        throw StoreUnavailable("the standings are not built yet");
    if (view_) return view_;
    // No view exists yet and a look has finished, so that look failed and set error_.
    std::rethrow_exception(error_);
}

// Looks at the generation when a reader has asked, at most once per
// min_interval, and rebuilds outside the lock when it changed: readers meanwhile
// get the previous view, and a rebuild never takes a thread that serves requests.
void StandingsCache::_run() {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> last_look;
    for (;;) {
        wake_.wait(lock, [&] { return wanted_ || ending_; });
        // Once a view exists, the thread waits out min_interval after the last look: with 1 s, a
        // request at 10.3 s after a look at 10.0 s is served by a look at 11.0 s. Before the first
        // view, every request retries at once.
        if (last_look && view_)
            wake_.wait_until(lock, *last_look + min_interval_, [&] { return ending_; });
        if (ending_) return;
        // wanted_ is cleared before the look, so a request made during the rebuild asks for
        // another.
        wanted_ = false;
        last_look = Clock::now();
        const std::shared_ptr<const StandingsView> current = view_;
        lock.unlock();
        std::shared_ptr<const StandingsView> built;
        std::exception_ptr error;
        try {
            const std::uint64_t generation = store_.generation();
            // When the generation is unchanged, no view is built and the current one stays.
            if (!current || current->generation != generation) built = _build(generation);
        } catch (const std::exception& e) {
            spdlog::warn("standings: {}", e.what());
            error = std::current_exception();
        }
        lock.lock();
        if (built) {
            view_ = std::move(built);
            ++rebuilds_;
        }
        // A successful look clears the error of an earlier failed one.
        error_ = error;
        ++looks_;
        // This wakes every get() that is waiting for the first view.
        looked_.notify_all();
    }
}

std::shared_ptr<const StandingsView> StandingsCache::_build(std::uint64_t generation) {
    Window window;
    if (season_) window = {season_->start_us, season_->end_us};
    auto season = std::make_shared<const SeasonHistory>(
        replay_season(store_.ranked_games(window), min_games_));

    SeasonPlace place = where_;
    // updated_us becomes the latest update among the replayed games, never earlier than the value
    // where_ held.
    for (const RankedGame& game : season->games)
        place.updated_us = std::max(place.updated_us, game.updated_at_us);
    std::vector<GameLine> recent;
    // Recent games are listed only on the current season's page.
    if (place.current)
        for (const StoredGame& game : store_.recent_games(RECENT_ON_PAGE))
            recent.push_back(game_line(game, stored_record(game)));

    auto view = std::make_shared<StandingsView>();
    view->generation = generation;
    view->place = std::move(place);
    // details starts with one empty slot per game; player_details fills the slots.
    view->details.resize(season->games.size());
    view->season = std::move(season);
    view->min_score = min_score_;
    view->min_games = min_games_;
    view->recent = std::move(recent);
    // standings_json and standings_html read the view's fields, so they run only after those
    // fields are set.
    view->json = standings_json(*view, 0, std::nullopt);
    view->html = standings_html(*view, 1);
    view->json_gz = gzip(view->json);
    view->html_gz = gzip(view->html);
    return view;
}

std::vector<std::shared_ptr<const GameDetail>> StandingsCache::player_details(
    const StandingsView& view, std::size_t player) {
    // These are indices into season->changes for this player, oldest first; each change names its
    // game.
    const std::vector<std::uint32_t>& changes = view.season->player_changes[player];
    std::vector<std::shared_ptr<const GameDetail>> out(changes.size());
    std::vector<std::size_t> missing;
    {
        // This first pass only collects cached details; the store reads happen outside the lock,
        // so a slow read never blocks other pages.
        std::lock_guard lock(view.details_mutex);
        for (std::size_t i = 0; i < changes.size(); ++i) {
            out[i] = view.details[view.season->changes[changes[i]].game];
            if (!out[i]) missing.push_back(i);
        }
    }
    for (const std::size_t i : missing) {
        const std::uint32_t game = view.season->changes[changes[i]].game;
        const auto stored = store_.game(view.season->games[game].game_key);
        // A game the store no longer holds gets an empty detail, and that empty detail is cached
        // as well.
        out[i] = std::make_shared<const GameDetail>(stored ? game_detail(stored_record(*stored))
                                                           : GameDetail{});
    }
    // Two requests can read the same game at once; the later write replaces the earlier one.
    if (!missing.empty()) {
        std::lock_guard lock(view.details_mutex);
        for (const std::size_t i : missing)
            view.details[view.season->changes[changes[i]].game] = out[i];
    }
    return out;
}

}  // namespace vek::league
