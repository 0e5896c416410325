// The routes of the player pages and the player search.
#pragma once

#include <functional>
#include <memory>

#include <httplib.h>

#include "standings_cache.h"

namespace vek::league {

inline constexpr const char* JSON_TYPE = "application/json";
inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

// The page number of `?page=`: 1 when absent or no positive number.
int page_param(const httplib::Request& req);
// A whole number parameter from 0; none when absent or malformed.
std::optional<std::size_t> count_param(const httplib::Request& req, const char* name);

// Sets `tag` (quoted by this function) as the reply's ETag; true, with the
// reply made a 304, when the request's If-None-Match names it.
bool not_modified(const httplib::Request& req, httplib::Response& res, const std::string& tag);

// The ETag of a reply drawn from `view`: its season and generation.
std::string view_tag(const StandingsView& view, std::string_view kind, std::string_view suffix);

// A 404 reply, as JSON or as a page.
void not_found(httplib::Response& res, bool json);

// The standings cache of the season whose pages start with `prefix` under
// /season2/ ("" for the current season, "seasons/N/" for the N-th); none
// for a season the settings do not have.
using SeasonOf = std::function<std::shared_ptr<StandingsCache>(const std::string& prefix)>;

// The player pages, their JSON and the search, of every season.
void add_player_routes(httplib::Server& server, SeasonOf season_of);

// The rating before and after game `game_key` of each of its players, in
// the record's order (none for a game the season did not rate).
std::vector<std::optional<std::pair<double, double>>> game_ratings(const StandingsView& view,
                                                                   std::string_view game_key);

}  // namespace vek::league
