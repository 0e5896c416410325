// The pages as text: every stored text escaped where the HTML is written,
// and the record's values (long integers too) shown exactly.
#include <gtest/gtest.h>

#include <string>

#include "pages.h"

namespace vek::league {
namespace {

// True when `part` occurs anywhere in `text`, so the tests below can check for a fragment without
// caring where it sits in the page.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PagesTest, Escape) {
    // All five HTML-special characters are replaced: `<` and `>` with `&lt;` and `&gt;`, `&` with
    // `&amp;`, `"` with `&quot;` and `'` with `&#39;`.
    EXPECT_EQ(html_escape(R"(<script>alert("x")</script> & 'y')"),
              "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39;");
    // Hangul and `#` pass through byte for byte, so battletags are never mangled by escaping.
    EXPECT_EQ(html_escape("배틀#1234"), "배틀#1234");
}

TEST(PagesTest, HostileTextsEscapedOnEveryPage) {
    // One string that would open a script, leave an attribute and start an element, put into every
    // stored text field the three pages render.
    const std::string evil = R"(<script>alert(1)</script>"'><img src=x>)";
    const std::string escaped = html_escape(evil);

    Standing s;
    s.rank = 1;
    s.battletag = evil;
    const std::string standings =
        standings_page(SeasonPlace{evil}, {s}, {{evil, "12:3", "1", true, 0}}, 12);

    StoredGame game;
    game.game_key = evil;
    game.record_json =
        R"({"team1_score":12,"team2_score":340282366920938463463374607431768211456,)"
        R"("winner_team":1,"end_reason":")" +
        std::string(R"(<b>\"x\"</b>)") +
        R"(","players":[{"team":1,"battletag":"<script>alert(1)</script>\"'><img src=x>",)"
        R"("servant_name":"<i>s</i>","kills":3,"deaths":1,"assists":2,"level":18,"left_early":1}]})";
    const std::string game_html = game_page(game, stored_record(game));

    const std::string downloads = download_page({{evil, 7, "ab"}}, evil, evil);

    // Every page is checked the same way: no tag from any stored text may survive as markup.
    for (const std::string* page : {&standings, &game_html, &downloads}) {
        EXPECT_FALSE(contains(*page, "<script>")) << *page;
        EXPECT_FALSE(contains(*page, "<img")) << *page;
        EXPECT_FALSE(contains(*page, "<i>s</i>"));
        EXPECT_FALSE(contains(*page, "<b>"));
    }
    EXPECT_TRUE(contains(standings, escaped));
    EXPECT_TRUE(contains(game_html, escaped));
    EXPECT_TRUE(contains(game_html, "&lt;i&gt;s&lt;/i&gt;"));
    EXPECT_TRUE(contains(game_html, "340282366920938463463374607431768211456"));  // exact
    // Kills, deaths and assists are joined in that order, here 3, 1 and 2.
    EXPECT_TRUE(contains(game_html, "3/1/2"));
    // Links carry the key percent-encoded, names escaped.
    EXPECT_TRUE(contains(standings, "/season2/games/%3Cscript%3Ealert%281%29"));
    EXPECT_TRUE(contains(downloads, "/uploader/files/%3Cscript%3E"));
}

TEST(PagesTest, GamePageShowsTheResult) {
    StoredGame game;
    game.game_key = "k1";
    game.is_valid = true;
    game.record_json =
        R"({"team1_score":12,"team2_score":8,"winner_team":1,"end_reason":"score","players":[)"
        R"({"team":1,"battletag":"a#1","servant_name":"세이버","kills":5,"deaths":2,"assists":1,"level":20,"left_early":0},)"
        R"({"team":2,"battletag":"b#2","servant_name":"랜서","kills":2,"deaths":5,"assists":0,"level":17,"left_early":1}]})";
    const std::string html = game_page(game, stored_record(game));
    // An end reason of "score" is shown in Korean as the target score being reached, and
    // winner_team 1 fills the winner field.
    EXPECT_TRUE(contains(html, "목표 점수 도달"));
    EXPECT_TRUE(contains(html, "<dd id=\"winner\">팀 1</dd>"));
    EXPECT_TRUE(contains(html, "세이버"));
    EXPECT_TRUE(contains(html, "5/2/1"));
    // The departure tag follows the level cell of b#2, the player with left_early 1 and level 17.
    EXPECT_TRUE(contains(html, "<td>17</td><td><span class=\"tag no\">이탈</span>"));
}

// The note under the table names the league's own min_score.
TEST(PagesTest, StandingsNameTheMinScore) {
    for (const long long min_score : {12LL, 13LL, 0LL}) {
        const std::string html = standings_page(SeasonPlace{}, {}, {}, min_score);
        EXPECT_TRUE(contains(html, std::to_string(min_score) + "점 이상으로 끝난")) << min_score;
        // For every value other than 12, the note must not name 12, so the number cannot be fixed
        // in the text.
        if (min_score != 12) {
            EXPECT_FALSE(contains(html, "12점")) << min_score;
        }
    }
}

// The offset is in minutes. At -210 the epoch becomes 20:30 on the previous day, and the label
// uses a minus sign with minutes ("−3:30"); whole hours show no minutes.
TEST(PagesTest, TimesInTheSetOffsetWithIt) {
    const struct {
        int offset;
        std::string text;
    } cases[] = {
        {540, "1970-01-01 09:00 (UTC+9)"},
        {-210, "1969-12-31 20:30 (UTC−3:30)"},
        {0, "1970-01-01 00:00 (UTC+0)"},
    };
    for (const auto& c : cases) {
        set_time_zone(c.offset);
        EXPECT_EQ(date_text(0), c.text);
    }
    // The time zone is left at 540, not at the last case's 0, so later tests see UTC+9 dates.
    set_time_zone(540);
}

TEST(PagesTest, WhyAGameDoesNotCount) {
    // Each record fails one check, and the reasons are tried in the listed order. The last record
    // is ranked and reaches its target of 12, yet falls short of the minimum of 15 passed in.
    const struct {
        std::string record;
        std::string reason;
    } cases[] = {
        {R"({"ok":1,"is_practice":1,"target_score":12,"winner_team":1,"is_ranked":0})",
         "연습 경기"},
        {R"({"ok":1,"is_practice":0,"target_score":10,"winner_team":1,"is_ranked":0})",
         "목표 점수 10"},
        {R"({"ok":1,"is_practice":0,"target_score":12,"winner_team":null,"is_complete":0})",
         "미완료"},
        {R"({"ok":1,"is_practice":0,"target_score":12,"winner_team":3,"is_complete":1})",
         "승리 팀 없음"},
        {R"({"ok":1,"is_practice":0,"target_score":12,"winner_team":1,"is_ranked":1})",
         "15점 미달"},
    };
    for (const auto& c : cases) {
        StoredGame game;
        game.record_json = c.record;
        EXPECT_EQ(invalid_reason(stored_record(game), 15), c.reason) << c.record;
        // The game page shows the same reason text that invalid_reason returns, inside the reason
        // span.
        EXPECT_TRUE(contains(game_page(game, stored_record(game), {}, 15),
                             "<span id=\"reason\">" + c.reason + "</span>"));
    }
}

}  // namespace
}  // namespace vek::league
