/*
 * Serves the player search, a player's page and its JSON for the current season and each earlier
 * one. It also provides helpers the rest of the server shares: ETag checks, 404 replies and
 * numeric query parameters. Each route maps its URL prefix to a StandingsCache through season_of
 * and takes one view from it. It then resolves the player in that view's season and renders from
 * the same view together with the cache's player details.
 */
#include "player_routes.h"

#include <charconv>

#include "pages.h"

namespace vek::league {

void not_found(httplib::Response& res, bool json) {
    res.status = 404;
    if (json)
        res.set_content(R"({"error":"not found"})", JSON_TYPE);
    else
        res.set_content(message_page("찾을 수 없음", "요청한 페이지가 없습니다."), HTML_TYPE);
}

// The tag stays stable while the season's number, settings tag and generation do. For example,
// kind p, season 2, settings tag abc, generation 7 and suffix .json give p2-abc-7.json, so any
// rebuild or settings change alters it.
std::string view_tag(const StandingsView& view, std::string_view kind, std::string_view suffix) {
    return std::string(kind) + std::to_string(view.place.number) + "-" + view.place.settings_tag +
           "-" + std::to_string(view.generation) + std::string(suffix);
}

int page_param(const httplib::Request& req) {
    const auto page = count_param(req, "page");
    // Capping at a million keeps the cast to int in range; zero, text that is not a plain number
    // and larger values all mean page 1.
    return page && *page > 0 && *page <= 1000000 ? static_cast<int>(*page) : 1;
}

std::optional<std::size_t> count_param(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    const std::string text = req.get_param_value(name);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects a trailing non-digit (12x), an empty value, a leading sign (from_chars into an
    // unsigned type accepts none) and a value past size_t's range.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

bool not_modified(const httplib::Request& req, httplib::Response& res, const std::string& tag) {
    const std::string etag = "\"" + tag + "\"";
    // The ETag goes out on the full reply too, so the client can send it back on its next request.
    res.set_header("ETag", etag);
    const std::string asked = req.get_header_value("If-None-Match");
    // A * matches any tag. Otherwise only containment is checked, so a list of tags or a weak W/
    // form that includes this tag also matches; an absent header never does.
    if (asked.empty() || (asked != "*" && asked.find(etag) == std::string::npos)) return false;
    res.status = 304;
    return true;
}

std::vector<std::optional<std::pair<double, double>>> game_ratings(const StandingsView& view,
                                                                   std::string_view game_key) {
    std::vector<std::optional<std::pair<double, double>>> out;
    const auto game = view.season->find_game(game_key);
    if (!game) return out;
    // One slot per player of the game. A player with no change in this range stays empty, and an
    // unknown game gives an empty vector.
    out.resize(view.season->games[*game].players.size());
    const auto [first, last] = view.season->game_changes(*game);
    for (std::size_t c = first; c < last; ++c) {
        const RatingChange& change = view.season->changes[c];
        // entry is the player's index in the game, which matches the record's player order.
        out[change.entry] = std::pair{change.before, change.after};
    }
    return out;
}

void add_player_routes(httplib::Server& server, SeasonOf season_of) {
    // matches[1]: "seasons/N/" for an earlier season's pages, empty for the current's.
    server.Get(R"(/season2/(seasons/\d+/)?players)", [season_of](const httplib::Request& req,
                                                                 httplib::Response& res) {
        // Group 1 is empty for the current season and seasons/N/ otherwise; an unknown season is a
        // 404.
        const auto standings = season_of(req.matches[1].str());
        if (!standings) return not_found(res, false);
        const auto view = standings->get();
        const std::string query = req.get_param_value("q");
        // A query naming a tag exactly goes straight to that player's page, so only other queries
        // list results.
        if (const auto exact = view->season->find_player(query))
            return res.set_redirect(
                player_href(view->season->standings[*exact].battletag, view->place.base));
        res.set_content(
            search_page(*view->season, view->place, query, search_players(*view->season, query)),
            HTML_TYPE);
    });
    // Registered before the general player route so that a path ending in .json reaches this
    // handler first.
    server.Get(R"(/season2/(seasons/\d+/)?players/(.+)\.json)",
               [season_of](const httplib::Request& req, httplib::Response& res) {
                   // Set before any 404 so that cross-origin callers can read error replies too.
                   res.set_header("Access-Control-Allow-Origin", "*");
                   const auto standings = season_of(req.matches[1].str());
                   if (!standings) return not_found(res, true);
                   const auto view = standings->get();
                   const auto player = view->season->find_player(req.matches[2].str());
                   if (!player) return not_found(res, true);
                   // Checked after the player lookup, so an unknown tag gets a 404 and never a
                   // 304.
                   if (not_modified(req, res, view_tag(*view, "p", ".json"))) return;
                   res.set_content(player_json(*view->season, view->place, *player,
                                               standings->player_details(*view, *player)),
                                   JSON_TYPE);
               });
    server.Get(R"(/season2/(seasons/\d+/)?players/(.+))", [season_of](const httplib::Request& req,
                                                                      httplib::Response& res) {
        const auto standings = season_of(req.matches[1].str());
        if (!standings) return not_found(res, false);
        const auto view = standings->get();
        const std::string tag = req.matches[2].str();
        const auto player = view->season->find_player(tag);
        if (!player) {
            res.status = 404;
            // A 404 worded for this tag and season rather than the generic not-found page.
            return res.set_content(unknown_player_page(tag, view->place), HTML_TYPE);
        }
        // The same tag as the JSON route without the suffix; it depends only on the view, not on
        // the player or the page.
        if (not_modified(req, res, view_tag(*view, "p", ""))) return;
        res.set_content(player_page(*view->season, view->place, *player,
                                    standings->player_details(*view, *player), page_param(req)),
                        HTML_TYPE);
    });
}

}  // namespace vek::league
