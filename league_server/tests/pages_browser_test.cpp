// The pages in headless Chromium: the DOM a browser builds holds the
// expected rows, with hostile battletags as text, and screenshots at
// desktop and phone width land in SCREENSHOT_DIR for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config.h"
#include "league_game.h"
#include "pages.h"
#include "platform/http.h"
#include "server.h"
#include "store.h"
#include "test_support.h"

namespace vek::league {
namespace {

using namespace std::chrono_literals;

class PagesBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(SCREENSHOT_DIR);
        std::filesystem::create_directory(dir_.path() / "files");
        testing::write_file(dir_.path() / "files" / "VornEK-uploader-1.4-setup.exe",
                            std::string(123456, 'x'));
        Settings settings = parse_settings(
            R"({"manifest": {"version": "1.4", "url": "https://league.vornek.example/uploader/",)"
            R"( "notes": "업로드 재시도 개선"}, "seasons": [{"name": "시즌 1",)"
            R"( "start": "2025-07-01T00:00:00+09:00"}, {"name": "시즌 2",)"
            R"( "start": "2026-01-01T00:00:00+09:00"}],)"
            R"( "downloads": "files"})",
            dir_.path());
        store_ = open_store("sqlite:" + (dir_.path() / "league.db").string());
        server_ = std::make_unique<LeagueServer>(settings, *store_);
        port_ = server_->bind({"127.0.0.1", 0});
        thread_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        server_->stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string submit(const std::array<std::string, 4>& tags, const std::string& seed) const {
        const auto r = http::post_multipart(
            url("/season2/submit"),
            testing::submit_form(testing::gzip(testing::game_text(tags)), "1500000", seed), 30s);
        return nlohmann::json::parse(r.body).value("game_key", "");
    }

    // Chromium's output for `args` and the page at `path`.
    std::string chromium(std::vector<std::string> args, const std::string& path) {
        args.insert(args.begin(),
                    {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                     "--user-data-dir=" + (dir_.path() / "profile").string()});
        args.push_back(url(path));
        const auto out = dir_.path() / "chromium.out";
        testing::ChildProgram browser(CHROMIUM_EXE, args, out, dir_.path() / "chromium.err");
        EXPECT_EQ(browser.wait(60s), 0) << testing::read_file(dir_.path() / "chromium.err");
        return testing::read_file(out);
    }
    std::string dom(const std::string& path) { return chromium({"--dump-dom"}, path); }
    // "fits" when the page does not scroll sideways in a window 390 px wide,
    // else its document width over the window's. The page, saved as a file (its
    // CSS is inline), is loaded by a local probe page in a frame of that
    // width, which writes both into its own title.
    std::string phone_fit(const std::string& path) {
        testing::write_file(dir_.path() / "page.html", http::get(url(path), 5s).body);
        const auto probe = dir_.path() / "probe.html";
        testing::write_file(
            probe,
            "<body style=\"margin:0\"><iframe id=\"f\" src=\"page.html\" "
            "style=\"width:390px;height:800px;border:0\"></iframe><script>"
            "f.onload=()=>{const d=f.contentDocument.documentElement;"
            "document.title=d.scrollWidth<=d.clientWidth?'fits':d.scrollWidth+'/'+d.clientWidth;}"
            "</script>");
        const auto out = dir_.path() / "probe.out";
        testing::ChildProgram browser(
            CHROMIUM_EXE,
            {"--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
             "--user-data-dir=" + (dir_.path() / "profile-probe").string(),
             "--virtual-time-budget=5000", "--dump-dom", "file://" + probe.string()},
            out, dir_.path() / "probe.err");
        EXPECT_EQ(browser.wait(60s), 0) << testing::read_file(dir_.path() / "probe.err");
        const std::string dom = testing::read_file(out);
        const auto at = dom.find("<title>");
        return at == std::string::npos ? dom : dom.substr(at + 7, dom.find("</title>") - at - 7);
    }
    void screenshots(const std::string& path, const std::string& name) {
        for (const auto& [size, suffix] :
             {std::pair{"1280,900", "desktop"}, std::pair{"390,844", "phone"}}) {
            const auto png = std::filesystem::path(SCREENSHOT_DIR) / (name + "_" + suffix + ".png");
            std::filesystem::remove(png);
            chromium({"--window-size=" + std::string(size), "--screenshot=" + png.string()}, path);
            EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 1000u)
                << png;
        }
    }

    testing::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LeagueServer> server_;
    std::thread thread_;
    int port_ = 0;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(PagesBrowserTest, StandingsGameAndDownloadPages) {
    const std::string evil = R"(<script>alert("x")</script>'Saber#3120)";
    const std::string key = submit({"이순신#3001", "KingArthur#11873", evil, "Gilgamesh#42"}, "1");
    submit({"이순신#3001", "KingArthur#11873", "Lancer#777", "VeryLongBattletagName#123456"}, "2");
    submit({"Medusa#55", "Gilgamesh#42", "이순신#3001", "Lancer#777"}, "3");
    ASSERT_FALSE(key.empty());

    const std::string standings = dom("/season2/");
    const std::size_t players =
        nlohmann::json::parse(http::get(url("/season2/standings.json"), 5s).body)["players"].size();
    EXPECT_EQ(players, 7u);
    // One row a player (and the header row) in the standings table, three recent games.
    const auto table = standings.substr(standings.find("id=\"standings\""));
    EXPECT_EQ(count(table.substr(0, table.find("</table>")), "<tr"), players + 1);
    const auto recent = standings.substr(standings.find("id=\"recent\""));
    EXPECT_EQ(count(recent.substr(0, recent.find("</table>")), "<tr"), 4u);
    EXPECT_NE(standings.find("시즌 2 순위"), std::string::npos);
    EXPECT_NE(standings.find("이순신#3001"), std::string::npos);
    // The hostile battletag is text in the DOM, never an element.
    EXPECT_EQ(standings.find("<script>"), std::string::npos);
    EXPECT_NE(standings.find("&lt;script&gt;alert(\"x\")&lt;/script&gt;'Saber#3120"),
              std::string::npos);

    const std::string game = dom("/season2/games/" + key);
    EXPECT_NE(game.find("정상 종료"), std::string::npos);
    EXPECT_NE(game.find("25:00"), std::string::npos);
    EXPECT_NE(game.find("<td>6/3/2</td>"), std::string::npos);  // the last snapshot of player 3
    EXPECT_EQ(count(game, "<tr"), 2u * 3u);  // two teams: a header and two players each
    EXPECT_EQ(game.find("<script>"), std::string::npos);

    const std::string downloads = dom("/uploader/");
    EXPECT_NE(downloads.find("VornEK-uploader-1.4-setup.exe"), std::string::npos);
    EXPECT_NE(downloads.find("123456"), std::string::npos);

    // The season's dates and last change; every page lists the seasons.
    EXPECT_NE(standings.find("기간 2026-01-01 00:00 (UTC+9)부터 · 마지막 갱신 2"),
              std::string::npos);
    for (const std::string& page : {standings, game, downloads})
        EXPECT_NE(page.find("<a href=\"/season2/seasons/1/\">시즌 1</a>"), std::string::npos);
    const std::string games = dom("/season2/games/");
    const auto list = games.substr(games.find("id=\"recent\""));
    EXPECT_EQ(count(list.substr(0, list.find("</table>")), "<tr"), 4u);
    EXPECT_NE(dom("/season2/seasons/1/").find("시즌 1 순위"), std::string::npos);
    EXPECT_EQ(phone_fit("/season2/games/"), "fits");

    screenshots("/season2/", "standings");
    screenshots("/season2/games/" + key, "game");
    screenshots("/uploader/", "downloads");
    screenshots("/season2/games/", "games");
    screenshots("/season2/seasons/1/", "earlier_season");
}

// A player page from the season's replay: the season line, the chart, the
// history with each game's rating change, equal to the change the game's
// page shows; the search; hostile tags as text everywhere, the SVG and the
// og: tags included.
TEST_F(PagesBrowserTest, PlayerPagesSearchAndRatingChanges) {
    const std::string evil = R"(<script>alert("x")</script>'Sa&ber#3120)";
    std::vector<std::string> keys;
    // The evil tag wins two and loses one.
    keys.push_back(submit({evil, "이순신#3001", "KingArthur#11873", "Gilgamesh#42"}, "1"));
    keys.push_back(submit({"KingArthur#11873", "Gilgamesh#42", evil, "이순신#3001"}, "2"));
    keys.push_back(submit({"이순신#3001", evil, "Lancer#777", "Medusa#55"}, "3"));
    const std::string evil_path = "/season2/players/" + url_segment(evil);

    const auto json = nlohmann::json::parse(http::get(url(evil_path + ".json"), 5s).body);
    EXPECT_EQ(json["battletag"], evil);
    EXPECT_EQ(json["games"], 3);
    ASSERT_EQ(json["history"].size(), 3u);
    EXPECT_NEAR(json["history"][0]["rating_before"].get<double>(), 0, 1e-12);
    EXPECT_EQ(json["history"][2]["rating_after"], json["rating"]);
    EXPECT_EQ(json["history"][1]["servant"], "아처");
    EXPECT_EQ(json["history"][1]["won"], false);

    // Each game's page shows the evil tag's change as its history holds it.
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const auto& h = json["history"][g];
        ASSERT_EQ(h["game_key"], keys[g]);
        const double before = h["rating_before"], after = h["rating_after"];
        const std::string game = dom("/season2/games/" + keys[g]);
        const std::string change = fmt::format(
            "{:.2f} → {:.2f} </span><span class=\"{}\">({}{:.2f})", before, after,
            after >= before ? "up" : "down", after >= before ? "+" : "−", std::abs(after - before));
        EXPECT_NE(game.find(change), std::string::npos) << change;
        EXPECT_NE(game.find("href=\"" + evil_path + "\""), std::string::npos);
    }

    const std::string page = dom(evil_path);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    const std::string shown = "&lt;script&gt;alert(\"x\")&lt;/script&gt;'Sa&amp;ber#3120";
    EXPECT_NE(page.find("<h2 id=\"player\">" + shown + "</h2>"), std::string::npos);
    EXPECT_NE(page.find("<title id=\"chart-title\">" + shown + " 레이팅 변화</title>"),
              std::string::npos);
    EXPECT_NE(page.find("<polyline"), std::string::npos);
    EXPECT_NE(page.find("3경기 2승 1패 (승률 67%)"), std::string::npos);
    // og: attributes as the browser parsed them, the tag still text.
    EXPECT_NE(page.find("property=\"og:title\" content=\"&lt;script&gt;"), std::string::npos);
    const auto history = page.substr(page.find("id=\"history\""));
    EXPECT_EQ(count(history.substr(0, history.find("</table>")), "<tr"), 4u);
    const auto servants = page.substr(page.find("id=\"servants\""));
    EXPECT_EQ(count(servants.substr(0, servants.find("</table>")), "<tr"),
              4u);  // 세이버, 아처, 랜서

    // Search: part of a tag in another case, Hangul, and an exact tag.
    const std::string found = dom("/season2/players?q=SA%26BER");
    EXPECT_NE(found.find("href=\"" + evil_path + "\""), std::string::npos);
    EXPECT_EQ(found.find("<script>"), std::string::npos);
    EXPECT_NE(dom("/season2/players?q=%EC%88%9C%EC%8B%A0").find("이순신#3001"), std::string::npos);
    const auto exact = http::get(url("/season2/players?q=Lancer%23777"), 5s);
    EXPECT_EQ(exact.status, 302);
    EXPECT_NE(dom("/season2/players?q=nobody").find("찾는 배틀태그가 없습니다."),
              std::string::npos);

    const auto missing = http::get(url("/season2/players/nobody%231"), 5s);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("nobody#1 선수는 이번 시즌에 반영된 경기가 없습니다."),
              std::string::npos);
    EXPECT_EQ(http::get(url("/season2/players/nobody%231.json"), 5s).status, 404);

    for (const std::string& path : std::vector<std::string>{
             evil_path, "/season2/", "/season2/games/" + keys[0], "/season2/players?q=a"}) {
        const std::string widths = phone_fit(path);
        EXPECT_EQ(widths, "fits") << path;
    }

    screenshots(evil_path, "player");
    screenshots("/season2/players?q=a", "search");
    screenshots("/season2/games/" + keys[2], "game_ratings");
}

}  // namespace
}  // namespace vek::league
