/*
 * Renders a player's season page, its JSON form and the player search from a replayed
 * SeasonHistory. rows_of turns the player's rating changes into Rows that point into the season's
 * games and, by position, into the per-game GameDetail list. player_page and player_json both read
 * those rows: the page draws a server-side SVG chart, a newest-first paged history and per-servant
 * totals, while the JSON lists every game oldest first. search_players picks standings indices by
 * a case-folded substring match, and search_page renders them. Rows hold pointers into the season,
 * so they must not outlive it.
 */
#include "player_pages.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "config.h"
#include "pages.h"

namespace vek::league {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Shown in place of a rank for a player whose rank is not positive, on the page, in search results
// and in the description.
constexpr std::string_view PLACING = "배치 중";
// Chart geometry in viewBox units. The plot spans x from CHART_LEFT to CHART_W − CHART_PAD (62 to
// 624) and y from CHART_PAD to CHART_H − CHART_PAD (16 to 184). CHART_LEFT leaves room for axis
// labels drawn right-aligned 8 units to its left.
constexpr double CHART_W = 640, CHART_H = 200, CHART_PAD = 16, CHART_LEFT = 62;

// One game of the player, as its page shows it.
struct Row {
    // Points into season.games, and me into that game's players; both stay valid only while the
    // season lives.
    const RankedGame* game;
    const GamePlayer* me;
    bool won;
    double before;
    double after;
    // Null when the player's details list is shorter than the changes; every use checks it.
    const GameDetail* detail;
    // The player's index within the game, used for both the game's players and the detail's
    // servants and levels.
    std::size_t entry;
};

// Follows the indices: change selects the RatingChange, whose game and entry select the game and
// the player's line in it; won compares that line's team with the game's winner.
Row row_of(const SeasonHistory& season, std::uint32_t change, const GameDetail* detail) {
    const RatingChange& c = season.changes[change];
    const RankedGame& game = season.games[c.game];
    const GamePlayer& me = game.players[c.entry];
    return {&game, &me, me.team == game.winner_team, c.before, c.after, detail, c.entry};
}

// Gives an empty cell when the record listed fewer players than the game has.
std::string detail_text(const std::vector<std::string>& texts, std::size_t entry) {
    return entry < texts.size() ? texts[entry] : std::string();
}

// "+1.23" or "−0.45" in its colour.
std::string change_text(double before, double after) {
    // Zero counts as a gain and shows +0.00; a loss prints its magnitude after a minus sign, e.g.
    // before 1.50 and after 1.05 give −0.45.
    const double d = after - before;
    if (d >= 0) return fmt::format("<span class=\"up\">+{:.2f}</span>", d);
    return fmt::format("<span class=\"down\">−{:.2f}</span>", -d);
}

// The rating after each game as a line, drawn on the server.
std::string rating_chart(std::string_view battletag, const std::vector<Row>& rows) {
    // Starting both bounds at 0 keeps the start rating inside the scale, so low ≤ 0 ≤ high.
    double low = 0, high = 0;  // every player starts at 0
    for (const Row& r : rows) {
        low = std::min({low, r.before, r.after});
        high = std::max({high, r.before, r.after});
    }
    // A flat history, such as all zeros, would make the span zero and divide by it, so the span is
    // widened to at least 1 (0 to 1).
    if (high - low < 1) high = low + 1;
    // Maps high to y 16 and low to y 184; with low −2 and high 2, a rating of 0 lands at 100.
    const auto y = [&](double rating) {
        return CHART_PAD + (high - rating) / (high - low) * (CHART_H - 2 * CHART_PAD);
    };
    const std::size_t n = rows.size() + 1;  // the start and every game
    // Spreads the n points evenly; with two games n is 3 and x(1) = 62 + 0.5 × 562 = 343. A lone
    // point (no games) sits at CHART_LEFT, which avoids dividing by n − 1 = 0.
    const auto x = [&](std::size_t i) {
        return n < 2 ? CHART_LEFT
                     : CHART_LEFT + static_cast<double>(i) / static_cast<double>(n - 1) *
                                        (CHART_W - CHART_LEFT - CHART_PAD);
    };
    // The first point is the rating before the first game, or 0 when there are none.
    std::string points = fmt::format("{:.1f},{:.1f}", x(0), y(rows.empty() ? 0 : rows[0].before));
    for (std::size_t i = 0; i < rows.size(); ++i)
        points += fmt::format(" {:.1f},{:.1f}", x(i + 1), y(rows[i].after));
    const double last = rows.empty() ? 0 : rows.back().after;
    std::string svg = fmt::format(
        "<svg class=\"chart\" id=\"chart\" viewBox=\"0 0 {:.0f} {:.0f}\" role=\"img\" "
        "aria-labelledby=\"chart-title\"><title id=\"chart-title\">{} 레이팅 변화</title>\n",
        CHART_W, CHART_H, html_escape(battletag));
    // Draws a grid line and a two-decimal label at the top and at the bottom of the scale.
    for (const double v : {high, low}) {
        svg += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e4e7ec\"/>"
            "<text x=\"{3:.1f}\" y=\"{4:.1f}\" font-size=\"18\" fill=\"#6b7385\" "
            "text-anchor=\"end\">{5:.2f}</text>\n",
            CHART_LEFT, y(v), CHART_W - CHART_PAD, CHART_LEFT - 8, y(v) + 6, v);
    }
    // The dashed zero line is skipped when 0 is itself the top or bottom, where a grid line
    // already lies.
    if (low < 0 && high > 0)
        svg += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#c5cad3\" "
            "stroke-dasharray=\"4 3\"/>\n",
            CHART_LEFT, y(0), CHART_W - CHART_PAD);
    // The dot marks the rating after the newest game, which is the polyline's last point.
    svg += fmt::format(
        "<polyline fill=\"none\" stroke=\"#2456b3\" stroke-width=\"2\" points=\"{}\"/>\n"
        "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"#2456b3\"/>\n</svg>\n",
        points, x(n - 1), y(last));
    return svg;
}

std::vector<Row> rows_of(const SeasonHistory& season, std::size_t player,
                         const std::vector<std::shared_ptr<const GameDetail>>& details) {
    // The player's change indices, oldest first; details is matched to them by position.
    const std::vector<std::uint32_t>& changes = season.player_changes[player];
    std::vector<Row> rows;
    rows.reserve(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i)
        rows.push_back(row_of(season, changes[i], i < details.size() ? details[i].get() : nullptr));
    return rows;
}

// Ranks are positive for placed players; any other value shows PLACING.
std::string rank_text(const Standing& s) {
    return s.rank > 0 ? fmt::format("{}위", s.rank) : std::string(PLACING);
}

// Lowers ASCII letters only; bytes of multi-byte UTF-8 characters are compared unchanged.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte-wise substring search using the folded comparison. An empty query would match anything, so
// the caller rejects it first.
bool contains_folded(std::string_view text, std::string_view query) {
    return std::search(text.begin(), text.end(), query.begin(), query.end(),
                       [](char a, char b) { return fold(a) == fold(b); }) != text.end();
}

}  // namespace

nlohmann::ordered_json standing_json(const Standing& s) {
    // ordered_json keeps the keys in this order in the output; rank is null while it is not
    // positive.
    return {{"rank", s.rank > 0 ? OrderedJson(s.rank) : OrderedJson(nullptr)},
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
            {"left_early", s.left_early}};
}

GameDetail game_detail(const Json& record) {
    GameDetail out;
    // The score reads team1:team2 from the record's two score members.
    out.score = member(record, "team1_score") + ":" + member(record, "team2_score");
    // A record without a players array yields empty lists, so detail_text gives empty cells for
    // every entry.
    if (record.is_object() && record.contains("players") && record["players"].is_array())
        for (const Json& p : record["players"]) {
            out.servants.push_back(member(p, "servant_name"));
            out.levels.push_back(member(p, "level"));
        }
    return out;
}

std::string player_page(const SeasonHistory& season, const SeasonPlace& place, std::size_t player,
                        const std::vector<std::shared_ptr<const GameDetail>>& details,
                        int page_no) {
    const Standing& s = season.standings[player];
    const std::vector<Row> rows = rows_of(season, player, details);
    // Clamping sends an out-of-range page number to the nearest existing page instead of failing.
    const int pages = page_count(rows.size(), HISTORY_PAGE);
    page_no = std::clamp(page_no, 1, pages);

    std::string body = "<h2 id=\"player\">" + html_escape(s.battletag) + "</h2>\n";
    // An unnamed place links back under a generic label.
    body += "<p class=\"muted\"><a href=\"" + place.base + "\">" +
            html_escape(place.name.empty() ? std::string_view("전체") : place.name) + "</a></p>\n" +
            season_line(place);
    body += "<dl id=\"season-line\">\n";
    body += "<dt>순위</dt><dd id=\"rank\">" + rank_text(s) + "</dd>\n";
    body += fmt::format(
        "<dt>레이팅</dt><dd id=\"rating\">{:.2f} <span class=\"muted\">(μ {:.2f}, σ "
        "{:.2f})</span></dd>\n",
        s.rating, s.mu, s.sigma);
    body += fmt::format("<dt>전적</dt><dd>{}경기 {}승 {}패 (승률 {})</dd>\n", s.games, s.wins,
                        s.losses, win_rate(s.wins, s.games));
    body += "<dt>경기당 K/D/A</dt><dd>" + kda_per_game(s.kills, s.deaths, s.assists, s.games) +
            "</dd>\n";
    body += fmt::format("<dt>이탈</dt><dd>{}회</dd>\n</dl>\n", s.left_early);

    body += "<h2>레이팅 변화</h2>\n" + rating_chart(s.battletag, rows);

    body += "<h2>경기 기록</h2>\n";
    body += table_open("history",
                       "<th class=\"name\">시간</th><th>결과</th><th class=\"wide\">점수</th>"
                       "<th class=\"text\">서번트</th><th>K/D/A</th><th class=\"wide\">레벨</th>"
                       "<th class=\"wide\">이탈</th><th>레이팅</th>");
    // Pages run newest first, and newest is one past the last row of this page. With 120 rows,
    // page 2 gives newest 70 and the loop shows rows 69 down to 20; page 3 gives 20 and shows rows
    // 19 to 0.
    const std::size_t newest = rows.size() - static_cast<std::size_t>(page_no - 1) * HISTORY_PAGE;
    // The i-- > 0 test decrements before use, so i never wraps below zero; newest − i ≤
    // HISTORY_PAGE caps a page at 50 rows.
    for (std::size_t i = newest; i-- > 0 && newest - i <= HISTORY_PAGE;) {
        const Row& r = rows[i];
        body += fmt::format(
            "<tr><td class=\"name\"><a href=\"{}\">{}</a></td><td>팀 {} <b class=\"{}\">{}</b></td>"
            "<td class=\"wide\">{}</td><td class=\"text\">{}</td><td>{}/{}/{}</td>"
            "<td class=\"wide\">{}</td><td class=\"wide\">{}</td><td>{}</td></tr>\n",
            game_href(r.game->game_key), html_escape(date_text(r.game->registered_at_us)),
            r.me->team, r.won ? "up" : "down", r.won ? "승" : "패",
            html_escape(r.detail ? r.detail->score : ""),
            html_escape(r.detail ? detail_text(r.detail->servants, r.entry) : ""), r.me->kills,
            r.me->deaths, r.me->assists,
            html_escape(r.detail ? detail_text(r.detail->levels, r.entry) : ""),
            r.me->left_early ? "<span class=\"tag no\">이탈</span>" : "—",
            change_text(r.before, r.after));
    }
    body += "</tbody></table>\n" + pager(player_href(s.battletag, place.base), page_no, pages);

    // Per-servant totals cover every game, not just the rows on this page.
    struct Record {
        long long games = 0, wins = 0, kills = 0, deaths = 0, assists = 0;
    };
    // A map keeps names in byte order. Games whose servant is unknown collect under the empty
    // name, which is later shown with its own label.
    std::map<std::string, Record> servants;
    for (const Row& r : rows) {
        Record& rec = servants[r.detail ? detail_text(r.detail->servants, r.entry) : ""];
        ++rec.games;
        // won adds 1 or 0.
        rec.wins += r.won;
        rec.kills += r.me->kills;
        rec.deaths += r.me->deaths;
        rec.assists += r.me->assists;
    }
    std::vector<std::pair<std::string, Record>> by_games(servants.begin(), servants.end());
    // Stable sort by games, most first, so servants with equal counts keep the map's name order.
    std::stable_sort(by_games.begin(), by_games.end(),
                     [](const auto& a, const auto& b) { return a.second.games > b.second.games; });
    body += "<h2>서번트별 전적</h2>\n" +
            table_open("servants",
                       "<th class=\"text\">서번트</th><th>경기</th><th>승</th><th>승률</th>"
                       "<th>경기당 K/D/A</th>");
    for (const auto& [name, rec] : by_games)
        body += fmt::format(
            "<tr><td class=\"text\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
            html_escape(name.empty() ? "알 수 없음" : name), rec.games, rec.wins,
            win_rate(rec.wins, rec.games),
            kda_per_game(rec.kills, rec.deaths, rec.assists, rec.games));
    body += "</tbody></table>\n";

    // A short summary of rank, rating and record, handed to page together with the body.
    const std::string description =
        fmt::format("{} · 레이팅 {:.2f} · {}승 {}패", rank_text(s), s.rating, s.wins, s.losses);
    return page(s.battletag, body, description);
}

std::string player_json(const SeasonHistory& season, const SeasonPlace& place, std::size_t player,
                        const std::vector<std::shared_ptr<const GameDetail>>& details) {
    const Standing& s = season.standings[player];
    // The history here is oldest first, in change order, and unpaged, unlike the page's
    // newest-first table.
    OrderedJson history = OrderedJson::array();
    for (const Row& r : rows_of(season, player, details))
        history.push_back({{"game_key", r.game->game_key},
                           {"registered_at", iso8601_utc(r.game->registered_at_us)},
                           {"team", r.me->team},
                           {"won", r.won},
                           {"score", r.detail ? r.detail->score : ""},
                           {"servant", r.detail ? detail_text(r.detail->servants, r.entry) : ""},
                           {"level", r.detail ? detail_text(r.detail->levels, r.entry) : ""},
                           {"kills", r.me->kills},
                           {"deaths", r.me->deaths},
                           {"assists", r.me->assists},
                           {"left_early", r.me->left_early},
                           {"rating_before", r.before},
                           {"rating_after", r.after}});
    // season comes first, then the standing_json fields in their order, then history.
    OrderedJson json = {{"season", place.name}};
    const OrderedJson line = standing_json(s);
    for (auto it = line.begin(); it != line.end(); ++it)
        json[it.key()] = *it;
    json["history"] = std::move(history);
    // The replace handler turns invalid UTF-8 in tags or servant names into replacement characters
    // instead of throwing.
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::vector<std::size_t> search_players(const SeasonHistory& season, std::string_view query) {
    std::vector<std::size_t> found;
    if (query.empty()) return found;
    // Scans in standings order and stops at SEARCH_MAX, so later matches are never reached.
    for (std::size_t i = 0; i < season.standings.size() && found.size() < SEARCH_MAX; ++i)
        if (contains_folded(season.standings[i].battletag, query)) found.push_back(i);
    return found;
}

std::string search_page(const SeasonHistory& season, const SeasonPlace& place,
                        std::string_view query, const std::vector<std::size_t>& found) {
    std::string body = "<h2>선수 검색</h2>\n";
    if (!place.name.empty())
        body += "<p class=\"muted\"><a href=\"" + place.base + "\">" + html_escape(place.name) +
                "</a></p>\n";
    body += season_line(place);
    // Submits back to this place's players route, which redirects an exact tag to that player's
    // page.
    body += "<form class=\"search page-search\" action=\"" + place.base +
            "players\" method=\"get\">"
            "<input type=\"search\" name=\"q\" value=\"" +
            html_escape(query) +
            "\" aria-label=\"배틀태그 검색\"><button type=\"submit\">검색</button></form>\n";
    // With no query, the page shows only the form and a prompt, with no table.
    if (query.empty()) return page("선수 검색", body + "<p>찾을 배틀태그를 입력하세요.</p>\n");
    body += table_open("results",
                       "<th>순위</th><th class=\"name\">배틀태그</th><th>레이팅</th><th>경기</th>");
    for (const std::size_t i : found) {
        const Standing& s = season.standings[i];
        body += fmt::format(
            "<tr><td>{}</td><td class=\"name\">{}</td><td>{:.2f}</td><td>{}</td></tr>\n",
            s.rank > 0 ? std::to_string(s.rank) : std::string(PLACING),
            player_link(s.battletag, place.base), s.rating, s.games);
    }
    if (found.empty()) body += empty_row(4, "찾는 배틀태그가 없습니다.");
    body += "</tbody></table>\n";
    // Shown whenever the cap was reached, since the search stopped and cannot tell whether more
    // tags would have matched.
    if (found.size() >= static_cast<std::size_t>(SEARCH_MAX))
        body += fmt::format("<p class=\"muted\">앞의 {}명만 보입니다. 더 자세히 입력하세요.</p>\n",
                            SEARCH_MAX);
    return page("선수 검색: " + std::string(query), body);
}

std::string unknown_player_page(std::string_view battletag, const SeasonPlace& place) {
    // The current season, or an unnamed place, gets the generic this-season wording; an earlier
    // season is named, escaped.
    const std::string season = place.current || place.name.empty() ? std::string("이번 시즌에")
                                                                   : html_escape(place.name) + "에";
    return page("찾을 수 없음", "<h2>찾을 수 없음</h2>\n<p>" + html_escape(battletag) + " 선수는 " +
                                    season + " 반영된 경기가 없습니다.</p>\n");
}

}  // namespace vek::league
