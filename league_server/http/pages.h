// The server's HTML pages, in Korean, rendered on the server with a little
// CSS and no script. Every text that came from a store, a player or the
// settings goes through html_escape here, the one place that writes HTML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "league.h"
#include "store.h"

namespace vek::league {

std::string html_escape(std::string_view text);

// A whole page: the header with the search box, `title` and `body`;
// `description` is what a chat shows of a shared link (the title when empty).
std::string page(std::string_view title, std::string_view body, std::string_view description = {});
// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(std::string_view text);
std::string game_href(const std::string& key);
// `base`: the standings page of the season whose player page it is.
std::string player_href(std::string_view battletag, std::string_view base = "/season2/");
// The battletag as a link to its player page.
std::string player_link(std::string_view battletag, std::string_view base = "/season2/");
// A record member as text: numbers in decimal, long integers as their text.
std::string member(const nlohmann::json& object, const char* key);
// A season as its pages show it.
struct SeasonPlace {
    std::string name;  // empty: every game, with no season set
    // Its standings page; its player pages are under base + "players/".
    std::string base = "/season2/";
    std::optional<std::int64_t> start_us{};
    std::optional<std::int64_t> end_us{};
    bool current = true;  // its standings page lists the league's recent games
    int number = 1;       // from 1, in the settings' order
    // Changes with anything of the settings its pages show (the seasons,
    // min_score, min_games, the time zone): with the store's generation, the
    // ETag of its pages.
    std::string settings_tag = "0";
    // When its standings last changed (the last update of one of its
    // games); 0 while it has none.
    std::int64_t updated_us = 0;
};
// "기간 2026-03-01 00:00 (UTC+9) ~ 2026-06-01 00:00 (UTC+9) · 마지막 갱신 …" under a
// season's heading.
std::string season_line(const SeasonPlace& place);

// The seasons every page lists in its header as {name, href}, the current
// one last (none when the league has a single season); one list for the
// whole process, set from the settings.
void set_seasons(const std::vector<std::pair<std::string, std::string>>& seasons);

// A time as the pages show it, in the offset set_time_zone gave (UTC+9
// until then) and written with it.
std::string date_text(std::int64_t us);
void set_time_zone(int offset_minutes);
// `total` a game over `games` games (0 without games); "5.0 / 3.0 / 1.0"
// (with another separator if asked); "67%".
double per_game(long long total, long long games);
std::string kda_per_game(long long kills, long long deaths, long long assists, long long games,
                         std::string_view separator = " / ");
std::string win_rate(long long wins, long long games);
// The opening of a table whose header row holds the cells `head`.
std::string table_open(std::string_view id, std::string_view head);
// The row a table shows when it has no other.
std::string empty_row(int columns, std::string_view text);

// One line of the recent games beside the standings.
struct GameLine {
    std::string game_key;
    std::string score;   // "T1:T2"
    std::string winner;  // "1", "2" or ""
    bool is_valid = false;
    std::int64_t registered_at_us = 0;
    std::vector<std::string> team1{};  // the tags of each team
    std::vector<std::string> team2{};
};
// The line of a stored game (its record from stored_record).
GameLine game_line(const StoredGame& game, const nlohmann::json& record);

// A stored game's record parsed for display: integers too long for 64 bits
// come as their exact decimal text.
nlohmann::json stored_record(const StoredGame& game);

inline constexpr std::size_t STANDINGS_PAGE = 100;  // players a page of the standings

// Page `page` (from 1) of the standings; the players with no rank (fewer
// than `min_games` games) come last in `players` and are listed apart.
// `min_score`: the score a ranked game must reach, named under the table.
std::string standings_page(const SeasonPlace& place, const std::vector<Standing>& players,
                           const std::vector<GameLine>& recent, long long min_score, int page = 1,
                           long long min_games = 1);

// The table of recent games, with each game's players.
std::string recent_table(const std::vector<GameLine>& recent);
inline constexpr int GAMES_PAGE = 50;  // games a page of the game list shows
// The list of every game, newest first, from `before` (a game key; the
// newest when empty); `older`: the key the next page starts before, if any.
std::string games_page(const std::vector<GameLine>& games, std::string_view before,
                       const std::optional<std::string>& older);

// "← 이전 · 2 / 5 페이지 · 다음 →" links to `base` with ?page= (or &page=).
std::string pager(std::string_view base, int page, int pages);
int page_count(std::size_t items, std::size_t per_page);

// `ratings`: each player's rating before and after the game, in the
// record's order (empty for a game the season did not rate); `player_base`:
// the standings page of the season the game belongs to.
std::string game_page(const StoredGame& game, const nlohmann::json& record,
                      const std::vector<std::optional<std::pair<double, double>>>& ratings = {},
                      long long min_score = MIN_SCORE, std::string_view player_base = "/season2/");

// Why a game that does not count does not, in words: "연습 경기",
// "목표 점수 10", "미완료", "12점 미달" ...
std::string invalid_reason(const nlohmann::json& record, long long min_score);

struct DownloadFile {
    std::string name;
    std::uintmax_t size = 0;
    std::string sha256;
};
// `version` and `notes` from the manifest, when it names them.
std::string download_page(const std::vector<DownloadFile>& files,
                          const std::optional<std::string>& version,
                          const std::optional<std::string>& notes);

// A short page for 404 and other plain answers a browser may meet.
std::string message_page(std::string_view title, std::string_view message);

}  // namespace vek::league
