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

#include "config.h"
#include "league_game.h"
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
            R"( "notes": "업로드 재시도 개선"}, "season": {"name": "시즌 2",)"
            R"( "start": "2026-01-01T00:00:00+09:00", "end": "2027-01-01T00:00:00+09:00"},)"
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

    screenshots("/season2/", "standings");
    screenshots("/season2/games/" + key, "game");
    screenshots("/uploader/", "downloads");
}

}  // namespace
}  // namespace vek::league
