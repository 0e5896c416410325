/*
 * Builds the league's HTML pages as whole strings. page() wraps a body in the shared head,
 * embedded CSS, header and season list. The page functions compose their bodies from table_open,
 * rows and empty_row, and close each table with "</tbody></table>". Game data comes as JSON
 * records from stored_record, read only through member, which yields "" for anything absent. Two
 * process-wide settings are read on every render: the displayed time offset (set_time_zone) and
 * the season navigation (set_seasons). Both are atomics, so they can be changed while pages are
 * being rendered.
 */
#include "pages.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "config.h"
#include "json_text.h"
#include "vek/parse.h"

namespace vek::league {

namespace {

using Json = nlohmann::json;

// Under the standings table; {} is the league's min_score.
constexpr std::string_view RATING_NOTE =
    "<p class=\"muted\">레이팅 = μ − 3σ. {}점 이상으로 끝난 랭크 경기만 반영됩니다.</p>\n";

// Embedded in every page's <style>. Below 560 px the `.wide` class hides its elements;
// rating_text, standing_row, recent_table and short_player_link use it to drop detail on narrow
// screens.
constexpr std::string_view CSS = R"(
*{box-sizing:border-box}
body{margin:0;font-family:"Noto Sans KR","NanumGothic","Malgun Gothic","Apple SD Gothic Neo",sans-serif;
 background:#f4f5f7;color:#1d2330;line-height:1.45}
header{background:#1d2a44;color:#fff;padding:14px 16px}
header a{color:#fff;text-decoration:none}
header h1{margin:0;font-size:1.3rem}
header nav{margin-top:4px;font-size:.9rem}
header nav a{margin-right:14px;opacity:.85}
header{display:flex;flex-wrap:wrap;align-items:center;gap:6px 16px}
header nav{flex:1}
header nav.seasons{flex-basis:100%;font-size:.85rem;margin:0}
form.search{display:flex;gap:4px;max-width:100%}
form.search input{width:180px;min-width:0;flex:1;padding:5px 8px;border:0;border-radius:4px;font:inherit;font-size:.9rem}
form.search button{padding:5px 10px;border:0;border-radius:4px;background:#3d5a99;color:#fff;font:inherit;font-size:.9rem}
nav.pages{margin:10px 0;display:flex;flex-wrap:wrap;gap:6px 14px}
form.page-search{margin:0 0 12px;max-width:520px}
form.page-search input{border:1px solid #c5cad3}
.chart{display:block;width:100%;max-width:720px;height:auto;background:#fff;box-shadow:0 1px 2px rgba(0,0,0,.08)}
.up{color:#17613a}
.down{color:#8f2118}
main{max-width:1040px;margin:0 auto;padding:16px 12px 40px}
h2{font-size:1.1rem;margin:22px 0 8px}
table{width:100%;border-collapse:collapse;background:#fff;box-shadow:0 1px 2px rgba(0,0,0,.08)}
th,td{padding:7px 8px;border-bottom:1px solid #e4e7ec;text-align:right;white-space:nowrap}
th{background:#eef1f5;font-weight:600;font-size:.88rem}
td.name,th.name{text-align:left;white-space:normal;overflow-wrap:anywhere}
td.text,th.text{text-align:left;white-space:normal;word-break:keep-all;overflow-wrap:break-word}
th{word-break:keep-all}
#team1 th:nth-child(1),#team2 th:nth-child(1){width:44%}
#team1 th:nth-child(2),#team2 th:nth-child(2){width:22%}
tr:hover td{background:#fafbfd}
a{color:#2456b3}
.muted{color:#6b7385;font-size:.88rem}
.score{font-size:1.6rem;font-weight:700;margin:4px 0}
.tag{display:inline-block;padding:1px 7px;border-radius:9px;font-size:.8rem;background:#e4e7ec}
.tag.ok{background:#dcf3e3;color:#17613a}
.tag.no{background:#fbe3e1;color:#8f2118}
.win{color:#17613a;font-weight:700}
.hash{font-family:monospace;font-size:.8rem;overflow-wrap:anywhere;white-space:normal;text-align:left}
dl{display:grid;grid-template-columns:max-content 1fr;gap:4px 14px;margin:0}
dt{color:#6b7385}
dd{margin:0;overflow-wrap:anywhere}
@media (max-width:560px){
 form.search{width:100%}
 th,td{padding:6px 4px;font-size:.85rem}
 .wide{display:none}
 main{padding:10px 6px 30px}
}
)";

// An unknown reason is returned unchanged, and the caller escapes it.
std::string end_reason_text(const std::string& reason) {
    if (reason == "normal") return "정상 종료";
    if (reason == "score") return "목표 점수 도달";
    if (reason == "surrender") return "항복";
    if (reason == "incomplete") return "미완료";
    return reason;
}

// Empty text gives "없음". Any other text, not only "1" or "2", is shown with the "팀 " prefix.
std::string team_name(const std::string& team) {
    if (team == "1" || team == "2") return "팀 " + team;
    return team.empty() ? "없음" : "팀 " + team;
}

// "1500000" (milliseconds) as "25:00"; text that is no number as it is.
std::string duration_text(const std::string& ms) {
    unsigned long long value = 0;
    // The whole string must parse. "12.5", "-5" or an empty string fail and are shown as given.
    const auto [end, error] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    if (error != std::errc() || end != ms.data() + ms.size()) return ms;
    const unsigned long long seconds = value / 1000;
    // Minutes are not wrapped into hours: 3,725,000 ms is 3725 s, shown as "62:05".
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string valid_tag(bool valid) {
    return valid ? "<span class=\"tag ok\">반영</span>" : "<span class=\"tag no\">무효</span>";
}

// "3.10 → 4.25 (+1.15)", or a dash for a player the game did not rate.
std::string rating_text(const std::optional<std::pair<double, double>>& rating) {
    if (!rating) return "—";
    const auto [before, after] = *rating;
    // A zero change counts as a rise and shows "(+0.00)". A drop shows U+2212 before its absolute
    // value, e.g. 4.25 → 3.10 gives "(−1.15)".
    const double d = after - before;
    return fmt::format(
        "<span class=\"wide\">{:.2f} → {:.2f} </span><span class=\"{}\">({}{:.2f})</span>", before,
        after, d >= 0 ? "up" : "down", d >= 0 ? "+" : "−", std::abs(d));
}

// `i` runs over the whole record, not only this team's players, so ratings[i] stays aligned with
// the record's order. Players with no entry show a dash.
std::string players_table(const Json& players, const std::string& team,
                          const std::vector<std::optional<std::pair<double, double>>>& ratings,
                          std::string_view player_base) {
    std::string rows;
    for (std::size_t i = 0; i < players.size(); ++i) {
        const Json& p = players[i];
        if (member(p, "team") != team) continue;
        const bool left = member(p, "left_early") == "1";
        rows += fmt::format(
            "<tr><td class=\"name\">{}</td><td class=\"text\">{}</td><td>{}/{}/{}</td>"
            "<td>{}</td><td>{}</td><td>{}</td></tr>\n",
            player_link(member(p, "battletag"), player_base),
            html_escape(member(p, "servant_name")), html_escape(member(p, "kills")),
            html_escape(member(p, "deaths")), html_escape(member(p, "assists")),
            html_escape(member(p, "level")), left ? "<span class=\"tag no\">이탈</span>" : "—",
            rating_text(i < ratings.size() ? ratings[i] : std::nullopt));
    }
    // Six columns, matching the six header cells, so the message spans the table. The table id
    // "team1" or "team2" is what the CSS column widths select.
    if (rows.empty()) rows = empty_row(6, "선수 없음");
    return table_open("team" + team,
                      "<th class=\"name\">배틀태그</th><th class=\"text\">서번트</th>"
                      "<th>K/D/A</th><th>레벨</th><th>이탈</th><th>레이팅</th>") +
           rows + "</tbody></table>\n";
}

// The header's list of seasons, as HTML; set with the settings like the
// time zone.
std::atomic<std::shared_ptr<const std::string>> seasons_nav{std::make_shared<const std::string>()};

}  // namespace

// Format arguments are positional: {0} is the escaped title, used in both <title> and og:title.
// {1} is the escaped description, or the title when empty. {4} is the season list. The body {3}
// goes in raw, so callers must escape everything they put in it.
std::string page(std::string_view title, std::string_view body, std::string_view description) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>{0} — VornEK 리그</title>\n"
        "<meta property=\"og:title\" content=\"{0} — VornEK 리그\">\n"
        "<meta property=\"og:description\" content=\"{1}\">\n<style>{2}</style>\n</head>\n"
        "<body>\n<header><h1><a href=\"/season2/\">VornEK 리그</a></h1>"
        "<nav><a href=\"/season2/\">순위표</a><a href=\"/uploader/\">업로더 내려받기</a></nav>"
        "<form class=\"search\" action=\"/season2/players\" method=\"get\" role=\"search\">"
        "<input type=\"search\" name=\"q\" placeholder=\"배틀태그 검색\" aria-label=\"배틀태그 "
        "검색\">"
        "<button type=\"submit\">검색</button></form>{4}"
        "</header>\n<main>\n{3}</main>\n</body>\n</html>\n",
        html_escape(title), html_escape(description.empty() ? title : description), CSS, body,
        *seasons_nav.load());
}

// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(std::string_view text) {
    // Characters are encoded byte by byte. Each byte of a multi-byte UTF-8 character becomes its
    // own %XX in uppercase hex, e.g. '#' becomes "%23".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Casting to unsigned char keeps bytes of 0x80 and above positive, so the range tests and
        // `u >> 4` pick valid hex digits.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// The link always points under /season2/games/, whatever season the game belongs to.
std::string game_href(const std::string& key) {
    return "/season2/games/" + url_segment(key);
}

std::string player_href(std::string_view battletag, std::string_view base) {
    // "players/" is appended directly, so `base` must end in '/', as its default does.
    return std::string(base) + "players/" + url_segment(battletag);
}

std::string player_link(std::string_view battletag, std::string_view base) {
    // The href holds only unreserved characters and %XX after url_segment, so only the visible tag
    // needs escaping.
    return "<a href=\"" + player_href(battletag, base) + "\">" + html_escape(battletag) + "</a>";
}

namespace {

// A record value as text: numbers in decimal, long integers as their text.
std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    // Booleans become "1"/"0", so a check like member(record, "ok") == "0" matches whether the
    // record stores a bool or a number.
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    // Numbers use JSON's own text, e.g. 0 becomes "0". Integers too long for 64 bits were turned
    // into strings by stored_record and return through the string branch. Arrays and objects come
    // back as JSON text.
    return value.dump();
}

}  // namespace

std::string member(const Json& object, const char* key) {
    // A non-object or a missing key gives "", the same as an empty string value. Callers test for
    // "" to mean absent.
    return object.is_object() && object.contains(key) ? value_text(object[key]) : "";
}

// One offset for the whole process: the server sets it from its settings at
// start, and every page of the process shows its times in it.
std::atomic<int> shown_offset_minutes = 9 * 60;

void set_time_zone(int offset_minutes) {
    // An atomic store; date_text reads the offset once per call.
    shown_offset_minutes = offset_minutes;
}

void set_seasons(const std::vector<std::pair<std::string, std::string>>& seasons) {
    std::string nav;
    // A single season gets no navigation at all, leaving the empty string.
    if (seasons.size() > 1) {
        nav = "<nav class=\"seasons\" aria-label=\"시즌\">";
        for (const auto& [name, href] : seasons)
            nav += "<a href=\"" + html_escape(href) + "\">" + html_escape(name) + "</a>";
        nav += "</nav>";
    }
    // Publishes the whole new string at once for page() to load.
    seasons_nav = std::make_shared<const std::string>(std::move(nav));
}

std::string season_line(const SeasonPlace& place) {
    std::string line = "<p class=\"muted season-line\">";
    // The four cases cover both ends, start only, end only, and neither, in which case the period
    // is left out.
    if (place.start_us && place.end_us)
        line += "기간 " + html_escape(date_text(*place.start_us)) + " ~ " +
                html_escape(date_text(*place.end_us)) + " · ";
    else if (place.start_us)
        line += "기간 " + html_escape(date_text(*place.start_us)) + "부터 · ";
    else if (place.end_us)
        line += "기간 " + html_escape(date_text(*place.end_us)) + "까지 · ";
    line += "마지막 갱신 " +
            (place.updated_us ? html_escape(date_text(place.updated_us)) : std::string("없음"));
    return line + "</p>\n";
}

std::string date_text(std::int64_t us) {
    // "2026-03-01T12:34:56.000000Z" moved by the offset, as "2026-03-01 21:34 (UTC+9)"
    const int offset = shown_offset_minutes;
    const std::string iso = iso8601_utc(us + std::int64_t{offset} * 60'000'000);
    // Only a partial hour is written. An offset of −330 gives 5 hours and 30 minutes,
    // "(UTC−5:30)", while 540 gives just "(UTC+9)".
    const int minutes = std::abs(offset) % 60;
    // Takes the date (first 10 characters) and HH:MM (5 characters after the 'T') of the ISO text.
    return iso.substr(0, 10) + " " + iso.substr(11, 5) +
           fmt::format(" (UTC{}{}{})", offset < 0 ? "−" : "+", std::abs(offset) / 60,
                       minutes ? fmt::format(":{:02}", minutes) : std::string());
}

// The opening of a table whose header row holds the cells `head`.
std::string table_open(std::string_view id, std::string_view head) {
    // The <tbody> is left open; the caller appends rows and then "</tbody></table>\n".
    return fmt::format("<table id=\"{}\">\n<thead><tr>{}</tr></thead>\n<tbody>\n", id, head);
}

// The row a table shows when it has no other.
std::string empty_row(int columns, std::string_view text) {
    // `columns` should equal the table's header cells for the row to span it.
    return fmt::format("<tr><td class=\"name\" colspan=\"{}\">{}</td></tr>\n", columns, text);
}

std::string html_escape(std::string_view text) {
    std::string out;
    // The output is at least as long as the input; each escape only lengthens it.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Json stored_record(const StoredGame& game) {
    // Parsing with exceptions off yields a discarded value on malformed text. That is replaced by
    // an empty object, so every member read then gives "".
    Json record = Json::parse(quote_long_integers(game.record_json), nullptr, false);
    return record.is_discarded() ? Json::object() : record;
}

GameLine game_line(const StoredGame& game, const Json& record) {
    // Missing scores give the score ":".
    GameLine line{game.game_key,
                  member(record, "team1_score") + ":" + member(record, "team2_score"),
                  member(record, "winner_team"), game.is_valid, game.registered_at_us};
    if (record.contains("players") && record["players"].is_array())
        for (const Json& p : record["players"]) {
            const std::string team = member(p, "team");
            // Players whose team is neither "1" nor "2" appear on neither side.
            if (team == "1" || team == "2")
                (team == "1" ? line.team1 : line.team2).push_back(member(p, "battletag"));
        }
    return line;
}

std::string pager(std::string_view base, int page, int pages) {
    // A single page gets no pager at all.
    if (pages <= 1) return "";
    // A base that already has a query gets "&". For "/s/?q=x" on page 2 of 5 the links are
    // "/s/?q=x&page=1" and "/s/?q=x&page=3".
    const char* join = base.find('?') == std::string_view::npos ? "?" : "&";
    std::string out = "<nav class=\"pages\" aria-label=\"페이지\">";
    if (page > 1)
        out += fmt::format("<a href=\"{}{}page={}\" rel=\"prev\">← 이전</a>", base, join, page - 1);
    out += fmt::format("<span>{} / {} 페이지</span>", page, pages);
    if (page < pages)
        out += fmt::format("<a href=\"{}{}page={}\" rel=\"next\">다음 →</a>", base, join, page + 1);
    return out + "</nav>\n";
}

int page_count(std::size_t items, std::size_t per_page) {
    // Ceiling division: 250 items at 100 a page gives 3 pages. Zero items still gives 1, so
    // callers can clamp a page number into [1, pages].
    return std::max(1, static_cast<int>((items + per_page - 1) / per_page));
}

double per_game(long long total, long long games) {
    // Zero games give 0 instead of dividing by zero.
    return games > 0 ? static_cast<double>(total) / static_cast<double>(games) : 0;
}

std::string kda_per_game(long long kills, long long deaths, long long assists, long long games,
                         std::string_view separator) {
    return fmt::format("{:.1f}{}{:.1f}{}{:.1f}", per_game(kills, games), separator,
                       per_game(deaths, games), separator, per_game(assists, games));
}

std::string win_rate(long long wins, long long games) {
    // Rounded to whole percent: 2 wins in 3 games is 66.7, shown as "67%".
    return fmt::format("{:.0f}%", 100 * per_game(wins, games));
}

namespace {

std::string standing_row(const Standing& s, std::string_view base) {
    // Seven cells, matching STANDINGS_HEAD. A rank of 0 (a placing player) shows a dash.
    return fmt::format(
        "<tr><td>{}</td><td class=\"name\">{}</td><td>{:.2f}</td><td>{}</td><td>{}–{}</td>"
        "<td>{}</td><td class=\"wide\">{}</td></tr>\n",
        s.rank > 0 ? std::to_string(s.rank) : std::string("—"), player_link(s.battletag, base),
        s.rating, s.games, s.wins, s.losses, win_rate(s.wins, s.games),
        kda_per_game(s.kills, s.deaths, s.assists, s.games, "/"));
}

constexpr std::string_view STANDINGS_HEAD =
    "<th>순위</th><th class=\"name\">배틀태그</th><th>레이팅</th><th>경기</th><th>승–패</th>"
    "<th>승률</th><th class=\"wide\">경기당 K/D/A</th>";

}  // namespace

std::string standings_page(const SeasonPlace& place, const std::vector<Standing>& players,
                           const std::vector<GameLine>& recent, long long min_score, int page_no,
                           long long min_games) {
    const int pages = page_count(players.size(), STANDINGS_PAGE);
    // An out-of-range page number shows the nearest real page. For 250 players, page 9 becomes
    // page 3, covering indices 200 to 249.
    page_no = std::clamp(page_no, 1, pages);
    const std::size_t first = static_cast<std::size_t>(page_no - 1) * STANDINGS_PAGE;
    const std::size_t last = std::min(players.size(), first + STANDINGS_PAGE);
    std::size_t placing_from = last;  // players from here on this page are placing
    // Stops at the first unranked player. This splits the page correctly only because unranked
    // players come after all ranked ones in `players`. If index 230 is the first with rank 0, rows
    // 200–229 go to the standings table and 230–249 to the placing table.
    for (std::size_t i = first; i < last; ++i)
        if (players[i].rank == 0) {
            placing_from = i;
            break;
        }

    const std::string& season_name = place.name;
    std::string body;
    body += "<h2>" +
            (season_name.empty() ? std::string("전체 순위") : html_escape(season_name) + " 순위") +
            "</h2>\n" + season_line(place);
    body += table_open("standings", STANDINGS_HEAD);
    for (std::size_t i = first; i < placing_from; ++i)
        body += standing_row(players[i], place.base);
    // With no players at all the table says nothing has been ranked yet. A page that starts among
    // placing players gets the separate "no ranks on this page" row instead.
    if (players.empty()) body += empty_row(7, "아직 순위에 반영된 경기가 없습니다.");
    if (!players.empty() && first == placing_from)
        body += empty_row(7, "이 페이지에 순위가 없습니다.");
    body += "</tbody></table>\n";
    if (placing_from < last) {
        body += fmt::format(
            "<h2>배치 중</h2>\n<p class=\"muted\">반영된 경기가 {}경기 미만인 "
            "선수는 순위 없이 레이팅만 보입니다.</p>\n",
            min_games);
        body += table_open("placing", STANDINGS_HEAD);
        for (std::size_t i = placing_from; i < last; ++i)
            body += standing_row(players[i], place.base);
        body += "</tbody></table>\n";
    }
    body += pager(place.base, page_no, pages);
    // fmt::runtime is needed because the note is a string_view constant rather than a literal
    // checked at compile time.
    body += fmt::format(fmt::runtime(RATING_NOTE), min_score);

    // Only the current season lists the league's recent games.
    if (place.current)
        body += "<h2>최근 경기</h2>\n" + recent_table(recent) +
                "<p><a href=\"/season2/games/\">모든 경기 보기 →</a></p>\n";
    const std::string title = season_name.empty() ? "순위표" : season_name;
    // The shared-link preview names the leader only when the first player actually holds rank 1.
    const std::string description = !players.empty() && players[0].rank == 1
                                        ? fmt::format("{} · 1위 {} (레이팅 {:.2f})", title,
                                                      players[0].battletag, players[0].rating)
                                        : title;
    return page(title, body, description);
}

namespace {

// A tag's link whose "#1234" a phone leaves out.
std::string short_player_link(std::string_view battletag) {
    const auto hash = battletag.rfind('#');
    // With no '#', or a tag that begins with it, there is nothing to split off, so the whole tag
    // is shown.
    if (hash == std::string_view::npos || hash == 0) return player_link(battletag);
    // Uses player_href's default base, so these links go to /season2/ player pages.
    return "<a href=\"" + player_href(battletag) + "\">" + html_escape(battletag.substr(0, hash)) +
           "<span class=\"wide\">" + html_escape(battletag.substr(hash)) + "</span></a>";
}

}  // namespace

std::string recent_table(const std::vector<GameLine>& recent) {
    std::string body = table_open("recent",
                                  "<th class=\"name\">등록</th><th class=\"name\">선수</th>"
                                  "<th>점수</th><th class=\"wide\">승리</th><th>반영</th>");
    for (const GameLine& g : recent) {
        std::string teams;
        for (const auto* team : {&g.team1, &g.team2}) {
            // `teams` is empty only before the first team, so the "vs" separator goes in front of
            // the second team's span.
            teams += teams.empty() ? "<span class=\"team\">"
                                   : " <span class=\"muted\">vs</span> <span class=\"team\">";
            for (std::size_t i = 0; i < team->size(); ++i)
                teams += (i ? ", " : "") + short_player_link((*team)[i]);
            teams += "</span>";
        }
        body += fmt::format(
            "<tr><td class=\"name\"><a href=\"{}\">{}</a></td><td class=\"name players\">{}</td>"
            "<td>{}</td><td class=\"wide\">{}</td><td>{}</td></tr>\n",
            game_href(g.game_key), html_escape(date_text(g.registered_at_us)), teams,
            html_escape(g.score), html_escape(team_name(g.winner)), valid_tag(g.is_valid));
    }
    // Five columns, matching the five header cells.
    if (recent.empty()) body += empty_row(5, "등록된 경기가 없습니다.");
    return body + "</tbody></table>\n";
}

std::string games_page(const std::vector<GameLine>& games, std::string_view before,
                       const std::optional<std::string>& older) {
    std::string body = "<h2>모든 경기</h2>\n" + recent_table(games);
    body += "<nav class=\"pages\" aria-label=\"페이지\">";
    // The link back to the newest games appears only when this page started after some key.
    if (!before.empty()) body += "<a href=\"/season2/games/\">← 최신 경기</a>";
    if (older)
        body += "<a href=\"/season2/games/?before=" + url_segment(*older) +
                "\" rel=\"next\">이전 경기 →</a>";
    body += "</nav>\n";
    return page("모든 경기", body);
}

std::string invalid_reason(const Json& record, long long min_score) {
    // Checks run in order and the first match wins. A record marked practice that is also unranked
    // reports "연습 경기".
    if (member(record, "ok") == "0") return "기록 오류";
    if (member(record, "is_practice") == "1") return "연습 경기";
    if (const std::string target = member(record, "target_score");
        !target.empty() && target != std::to_string(TARGET_SCORE))
        return "목표 점수 " + target;
    const std::string winner = member(record, "winner_team");
    if (winner != "1" && winner != "2")
        return member(record, "is_complete") == "0" ? "미완료" : "승리 팀 없음";
    if (member(record, "is_ranked") == "0") return "랭크 경기 아님";
    // Reached when every other check passes, so the remaining reason is the score threshold.
    return fmt::format("{}점 미달", min_score);
}

std::string game_page(const StoredGame& game, const Json& record,
                      const std::vector<std::optional<std::pair<double, double>>>& ratings,
                      long long min_score, std::string_view player_base) {
    const std::string winner = member(record, "winner_team");
    const std::string t1 = member(record, "team1_score");
    const std::string t2 = member(record, "team2_score");
    std::string body;
    body += "<h2>경기 결과</h2>\n";
    body += fmt::format(
        "<p class=\"score\" id=\"score\"><span class=\"{}\">팀 1 {}</span> : <span class=\"{}\">{} "
        "팀 2</span></p>\n",
        winner == "1" ? "win" : "", html_escape(t1), winner == "2" ? "win" : "", html_escape(t2));
    body += "<dl>\n";
    body += "<dt>승리</dt><dd id=\"winner\">" + html_escape(team_name(winner)) + "</dd>\n";
    body += "<dt>종료</dt><dd id=\"end_reason\">" +
            html_escape(end_reason_text(member(record, "end_reason"))) + "</dd>\n";
    body += "<dt>순위 반영</dt><dd id=\"valid\">" + valid_tag(game.is_valid);
    // A reason is shown only for a game that does not count.
    if (!game.is_valid)
        body +=
            " <span id=\"reason\">" + html_escape(invalid_reason(record, min_score)) + "</span>";
    body += "</dd>\n";
    if (const std::string ms = member(record, "duration_ms"); !ms.empty())
        body +=
            "<dt>경기 시간</dt><dd id=\"duration\">" + html_escape(duration_text(ms)) + "</dd>\n";
    body += "<dt>첫 등록</dt><dd>" + html_escape(date_text(game.registered_at_us)) + "</dd>\n";
    // The last-update row is added only when the game was updated after it was first registered.
    if (game.updated_at_us != game.registered_at_us)
        body += "<dt>마지막 갱신</dt><dd id=\"updated\">" +
                html_escape(date_text(game.updated_at_us)) + "</dd>\n";
    body += "<dt>게임 키</dt><dd class=\"hash\">" + html_escape(game.game_key) + "</dd>\n";
    body += "</dl>\n";
    // A missing or non-array "players" member becomes an empty array, so each team table shows its
    // "선수 없음" row.
    const Json players = record.contains("players") && record["players"].is_array()
                             ? record["players"]
                             : Json::array();
    for (const char* team : {"1", "2"}) {
        body += fmt::format("<h2>팀 {}{}</h2>\n", team, winner == team ? " (승리)" : "");
        body += players_table(players, team, ratings, player_base);
    }
    // The scores go in unescaped because page() escapes the title.
    return page("경기 " + t1 + ":" + t2, body);
}

std::string download_page(const std::vector<DownloadFile>& files,
                          const std::optional<std::string>& version,
                          const std::optional<std::string>& notes) {
    std::string body = "<h2>VornEK 업로더 내려받기</h2>\n";
    if (version) body += "<p>최신 버전: <b id=\"version\">" + html_escape(*version) + "</b></p>\n";
    if (notes) body += "<p class=\"muted\" id=\"notes\">" + html_escape(*notes) + "</p>\n";
    body += table_open(
        "files",
        "<th class=\"name\">파일</th><th>크기(바이트)</th><th class=\"hash\">SHA-256</th>");
    for (const DownloadFile& f : files)
        body += fmt::format(
            "<tr><td class=\"name\"><a href=\"/uploader/files/{}\">{}</a></td><td>{}</td>"
            "<td class=\"hash\">{}</td></tr>\n",
            url_segment(f.name), html_escape(f.name), f.size, html_escape(f.sha256));
    // Three columns, matching the three header cells.
    if (files.empty()) body += empty_row(3, "받을 파일이 없습니다.");
    body += "</tbody></table>\n";
    body += "<p class=\"muted\">받은 파일의 SHA-256 값이 위와 같은지 확인하세요.</p>\n";
    return page("업로더 내려받기", body);
}

std::string message_page(std::string_view title, std::string_view message) {
    // The title is escaped here for the body's heading; page() escapes it again separately for the
    // head.
    return page(title,
                "<h2>" + html_escape(title) + "</h2>\n<p>" + html_escape(message) + "</p>\n");
}

}  // namespace vek::league
