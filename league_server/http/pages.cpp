#include "pages.h"

#include <charconv>

#include <fmt/format.h>

#include "config.h"
#include "json_text.h"

namespace vek::league {

namespace {

using Json = nlohmann::json;

// Under the standings table; {} is the league's min_score.
constexpr std::string_view RATING_NOTE =
    "<p class=\"muted\">레이팅 = μ − 3σ. {}점 이상으로 끝난 랭크 경기만 반영됩니다.</p>\n";

constexpr std::string_view CSS = R"(
*{box-sizing:border-box}
body{margin:0;font-family:"Noto Sans KR","NanumGothic","Malgun Gothic","Apple SD Gothic Neo",sans-serif;
 background:#f4f5f7;color:#1d2330;line-height:1.45}
header{background:#1d2a44;color:#fff;padding:14px 16px}
header a{color:#fff;text-decoration:none}
header h1{margin:0;font-size:1.3rem}
header nav{margin-top:4px;font-size:.9rem}
header nav a{margin-right:14px;opacity:.85}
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
 th,td{padding:6px 4px;font-size:.85rem}
 .wide{display:none}
 main{padding:10px 6px 30px}
}
)";

std::string page(std::string_view title, std::string_view body) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>{} — VornEK 리그</title>\n<style>{}</style>\n</head>\n<body>\n"
        "<header><h1><a href=\"/season2/\">VornEK 리그</a></h1>"
        "<nav><a href=\"/season2/\">순위표</a><a href=\"/uploader/\">업로더 내려받기</a></nav>"
        "</header>\n<main>\n{}</main>\n</body>\n</html>\n",
        html_escape(title), CSS, body);
}

// A record value as text: numbers in decimal, long integers as their text.
std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return value.dump();
}

std::string member(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) ? value_text(object[key]) : "";
}

std::string end_reason_text(const std::string& reason) {
    if (reason == "normal") return "정상 종료";
    if (reason == "score") return "목표 점수 도달";
    if (reason == "surrender") return "항복";
    if (reason == "incomplete") return "미완료";
    return reason;
}

std::string team_name(const std::string& team) {
    if (team == "1" || team == "2") return "팀 " + team;
    return team.empty() ? "없음" : "팀 " + team;
}

// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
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

std::string game_href(const std::string& key) {
    return "/season2/games/" + url_segment(key);
}

// "1500000" (milliseconds) as "25:00"; text that is no number as it is.
std::string duration_text(const std::string& ms) {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    if (error != std::errc() || end != ms.data() + ms.size()) return ms;
    const unsigned long long seconds = value / 1000;
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string date_text(std::int64_t us) {
    // "2026-03-01T12:34:56.000000Z" shown as "2026-03-01 12:34 UTC"
    const std::string iso = iso8601_utc(us);
    return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

// The opening of a table whose header row holds the cells `head`.
std::string table_open(std::string_view id, std::string_view head) {
    return fmt::format("<table id=\"{}\">\n<thead><tr>{}</tr></thead>\n<tbody>\n", id, head);
}

// The row a table shows when it has no other.
std::string empty_row(int columns, std::string_view text) {
    return fmt::format("<tr><td class=\"name\" colspan=\"{}\">{}</td></tr>\n", columns, text);
}

std::string valid_tag(bool valid) {
    return valid ? "<span class=\"tag ok\">반영</span>" : "<span class=\"tag no\">무효</span>";
}

std::string players_table(const Json& players, const std::string& team) {
    std::string rows;
    for (const Json& p : players) {
        if (member(p, "team") != team) continue;
        const bool left = member(p, "left_early") == "1";
        rows += fmt::format(
            "<tr><td class=\"name\">{}</td><td class=\"text\">{}</td><td>{}/{}/{}</td>"
            "<td>{}</td><td>{}</td></tr>\n",
            html_escape(member(p, "battletag")), html_escape(member(p, "servant_name")),
            html_escape(member(p, "kills")), html_escape(member(p, "deaths")),
            html_escape(member(p, "assists")), html_escape(member(p, "level")),
            left ? "<span class=\"tag no\">이탈</span>" : "—");
    }
    if (rows.empty()) rows = empty_row(5, "선수 없음");
    return table_open("team" + team,
                      "<th class=\"name\">배틀태그</th><th class=\"text\">서번트</th>"
                      "<th>K/D/A</th><th>레벨</th><th>이탈</th>") +
           rows + "</tbody></table>\n";
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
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
    Json record = Json::parse(quote_long_integers(game.record_json), nullptr, false);
    return record.is_discarded() ? Json::object() : record;
}

GameLine game_line(const StoredGame& game, const Json& record) {
    return {game.game_key, member(record, "team1_score") + ":" + member(record, "team2_score"),
            member(record, "winner_team"), game.is_valid, game.registered_at_us};
}

std::string standings_page(const std::string& season_name, const std::vector<Standing>& players,
                           const std::vector<GameLine>& recent, long long min_score) {
    std::string body;
    body += "<h2>" +
            (season_name.empty() ? std::string("전체 순위") : html_escape(season_name) + " 순위") +
            "</h2>\n";
    body +=
        table_open("standings",
                   "<th>순위</th><th class=\"name\">배틀태그</th><th>레이팅</th><th>경기</th>"
                   "<th>승</th><th>패</th><th class=\"wide\">K/D/A</th><th class=\"wide\">이탈</th>"
                   "<th class=\"wide\">μ</th><th class=\"wide\">σ</th>");
    for (const Standing& s : players)
        body += fmt::format(
            "<tr><td>{}</td><td class=\"name\">{}</td><td>{:.2f}</td><td>{}</td><td>{}</td>"
            "<td>{}</td><td class=\"wide\">{}/{}/{}</td><td class=\"wide\">{}</td>"
            "<td class=\"wide\">{:.2f}</td><td class=\"wide\">{:.2f}</td></tr>\n",
            s.rank, html_escape(s.battletag), s.rating, s.games, s.wins, s.losses, s.kills,
            s.deaths, s.assists, s.left_early, s.mu, s.sigma);
    if (players.empty()) body += empty_row(10, "아직 순위에 반영된 경기가 없습니다.");
    body += "</tbody></table>\n";
    body += fmt::format(fmt::runtime(RATING_NOTE), min_score);

    body +=
        "<h2>최근 경기</h2>\n" +
        table_open("recent", "<th class=\"name\">등록</th><th>점수</th><th>승리</th><th>반영</th>");
    for (const GameLine& g : recent)
        body += fmt::format(
            "<tr><td class=\"name\"><a "
            "href=\"{}\">{}</a></td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
            game_href(g.game_key), html_escape(date_text(g.registered_at_us)), html_escape(g.score),
            html_escape(team_name(g.winner)), valid_tag(g.is_valid));
    if (recent.empty()) body += empty_row(4, "등록된 경기가 없습니다.");
    body += "</tbody></table>\n";
    return page(season_name.empty() ? "순위표" : season_name, body);
}

std::string game_page(const StoredGame& game, const Json& record) {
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
    body += "<dt>순위 반영</dt><dd id=\"valid\">" + valid_tag(game.is_valid) + "</dd>\n";
    if (const std::string ms = member(record, "duration_ms"); !ms.empty())
        body +=
            "<dt>경기 시간</dt><dd id=\"duration\">" + html_escape(duration_text(ms)) + "</dd>\n";
    body += "<dt>첫 등록</dt><dd>" + html_escape(date_text(game.registered_at_us)) + "</dd>\n";
    body += "<dt>게임 키</dt><dd class=\"hash\">" + html_escape(game.game_key) + "</dd>\n";
    body += "</dl>\n";
    const Json players = record.contains("players") && record["players"].is_array()
                             ? record["players"]
                             : Json::array();
    for (const char* team : {"1", "2"}) {
        body += fmt::format("<h2>팀 {}{}</h2>\n", team, winner == team ? " (승리)" : "");
        body += players_table(players, team);
    }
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
    if (files.empty()) body += empty_row(3, "받을 파일이 없습니다.");
    body += "</tbody></table>\n";
    body += "<p class=\"muted\">받은 파일의 SHA-256 값이 위와 같은지 확인하세요.</p>\n";
    return page("업로더 내려받기", body);
}

std::string message_page(std::string_view title, std::string_view message) {
    return page(title,
                "<h2>" + html_escape(title) + "</h2>\n<p>" + html_escape(message) + "</p>\n");
}

}  // namespace vek::league
