// Hostile submits against the running server: each gets its refusal, or
// is stored as sent and shown escaped, and the server stays up.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "replay_builder.h"
#include "server_process.h"
#include "test_support.h"
#include "vek/parse.h"

namespace {

using namespace vek::league::testing;

class HostileEndToEnd : public ::testing::Test {
  protected:
    // The reply's JSON, when it is JSON.
    static nlohmann::json json_of(const vek::http::Response& reply) {
        return nlohmann::json::parse(reply.body, nullptr, false);
    }
    void expect_up() { EXPECT_EQ(get(server.url(), "/healthz").status, 200); }

    vek::testing::TempDir dir;
    ServerProcess server{"sqlite:" + (dir.path() / "league.db").string(), dir.path()};
};

TEST_F(HostileEndToEnd, OversizedSubmitsAreRefusedWith413) {
    struct Case {
        std::string name;
        std::string vek;
    };
    // Inflates to 64 MiB, twice what the server inflates, from 64 KiB.
    const std::string bomb =
        vek::fixture::compress(std::string(64u << 20, '\0'), vek::fixture::Framing::gzip, 9);
    // A body over 4 MiB that does not compress.
    std::string noise(5u << 20, '\0');
    std::mt19937 random(7);
    for (auto& c : noise)
        c = static_cast<char>(random());
    for (const auto& c : {Case{"gzip bomb", bomb}, Case{"huge form", noise}}) {
        SCOPED_TRACE(c.name);
        const auto reply = submit(server.url(), {c.vek, 1000, 1});
        ASSERT_TRUE(reply.ok) << reply.error;  // the client reads the answer
        EXPECT_EQ(reply.status, 413);
        const auto json = json_of(reply);
        EXPECT_EQ(json.value("status", ""), "rejected") << reply.body;
        EXPECT_TRUE(json.contains("error")) << reply.body;
        expect_up();
    }
    EXPECT_TRUE(get_json(server.url(), "/season2/games.json")["games"].empty());
}

// Text that is not valid UTF-8 is read as the parser reads it, never a
// reason to refuse: status lines that are not valid UTF-8 are dropped, and
// ill-formed bytes in the configuration line become U+FFFD. The game is
// stored and its JSON stays valid.
TEST_F(HostileEndToEnd, BadUtf8InLinesIsStoredAsTheParserReadsIt) {
    GameSpec spec = game_spec(0xbad0);
    spec.battletags[0] = "Bad\xff\xfeTag#1";
    spec.battletags[5] = "Half\xed\xa0\x80#2";  // a UTF-16 surrogate written as UTF-8
    spec.battletags[9] = "Cut\xe2\x82#3";       // a sequence cut short
    spec.config_line =
        "VEKC|target=12|noitem=0|version=2.\xff\xfe"
        "1";
    const auto reply = submit(server.url(), {payload(spec), 1'300'000, spec.seed});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_of(reply).value("status", ""), "inserted") << reply.body;

    const std::string key = json_of(reply).value("game_key", "");
    const auto game = get_json(server.url(), "/season2/games/" + key + ".json");  // parses
    std::vector<long long> slots;
    for (const auto& p : game["players"])
        slots.push_back(p["slot"]);
    EXPECT_EQ(slots, (std::vector<long long>{2, 3, 4, 5, 7, 8, 9}));
    EXPECT_EQ(game["map_version"],
              "2.\uFFFD\uFFFD"
              "1");
    EXPECT_EQ(get_json(server.url(), "/season2/standings.json")["players"].size(), 7u);
    EXPECT_EQ(get(server.url(), "/season2/").status, 200);
    EXPECT_EQ(get(server.url(), "/season2/games/" + key).status, 200);
}

// Markup, quotes and SQL in what players choose (battletags, hero names)
// are stored as sent, given back exactly in JSON, and escaped on the pages.
TEST_F(HostileEndToEnd, MarkupQuotesAndSqlAreStoredAndShownEscaped) {
    const std::vector<std::string> hostile = {
        "<script>alert(1)</script>#1",      "x\"><img src=x onerror=alert(2)>#2",
        "O'Brien'; DROP TABLE games; --#3", "Robert\"); DELETE FROM games WHERE (\"1\"=\"1#4",
        "100% _wild_ \\back\\slash#5",      "&amp; &lt;already&gt;#6",
    };
    GameSpec spec = game_spec(0x0bad);
    for (std::size_t i = 0; i < hostile.size(); ++i)
        spec.battletags[i] = hostile[i];  // five winners and a loser
    const auto reply = submit(server.url(), {payload(spec), 1'300'000, spec.seed});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(json_of(reply).value("status", ""), "inserted") << reply.body;
    const std::string key = json_of(reply).value("game_key", "");

    const auto standings = get_json(server.url(), "/season2/standings.json");
    const auto game = get_json(server.url(), "/season2/games/" + key + ".json");
    std::vector<std::string> in_standings, in_game;
    for (const auto& p : standings["players"])
        in_standings.push_back(p["battletag"]);
    for (const auto& p : game["players"])
        in_game.push_back(p["battletag"]);
    for (const auto& tag : hostile) {
        EXPECT_NE(std::ranges::find(in_standings, tag), in_standings.end()) << tag;
        EXPECT_NE(std::ranges::find(in_game, tag), in_game.end()) << tag;
    }
    EXPECT_EQ(get_json(server.url(), "/season2/games.json")["games"].size(), 1u);

    for (const std::string& path : {std::string("/season2/"), "/season2/games/" + key}) {
        SCOPED_TRACE(path);
        const auto page = get(server.url(), path);
        ASSERT_EQ(page.status, 200);
        for (const std::string raw : {"<script>alert", "<img", "&amp; &lt;already"})
            EXPECT_EQ(page.body.find(raw), std::string::npos) << raw;
        for (const std::string escaped : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x",
                                          "&amp;amp; &amp;lt;already&amp;gt;"})
            EXPECT_NE(page.body.find(escaped), std::string::npos) << escaped;
    }
    expect_up();
}

}  // namespace
