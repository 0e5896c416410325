// The real uploader (vornek_uploader --scan) against the real league server
// on SQLite: one game seen by its ten players, each scanning their own
// replay folder in turn, and a game that ended short of 12 points.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "server_process.h"
#include "test_support.h"
#include "vek/parse.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vek::league::testing;
using vek::testing::write_file;

// What one player's scan printed and logged.
struct Scan {
    int status = -2;
    std::string out;
    std::vector<std::string> log;  // "LEVEL message"
};

// Runs the uploader's one-shot scan in a home of its own holding `replays`
// (file name, bytes) in its replay folder, written now (today).
Scan scan_as_player(const std::string& server_url,
                    const std::vector<std::pair<std::string, std::string>>& replays,
                    const fs::path& out_dir, const std::string& tag) {
    vek::testing::TempHome home;
    const fs::path folder = home.path() / "replays";
    for (const auto& [name, bytes] : replays)
        write_file(folder / name, bytes);
    write_file(home.app_folder() / "config.json",
               nlohmann::json{{"server_url", server_url}, {"replay_dir", folder.string()}}.dump());
    vek::testing::ChildProgram program(VORNEK_UPLOADER_EXE, {"--scan"}, out_dir / (tag + ".out"),
                                       out_dir / (tag + ".err"));
    Scan scan;
    scan.status = program.wait(60s).value_or(-2);
    scan.out = vek::testing::read_file(out_dir / (tag + ".out"));
    for (auto& record :
         vek::testing::log_messages(vek::testing::read_file(home.app_folder() / "client.log")))
        if (record.starts_with("INFO") || record.starts_with("ERROR") ||
            record.starts_with("WARNING 서버") || record.starts_with("WARNING 전송"))
            scan.log.push_back(std::move(record));
    return scan;
}

std::string game_key_of(const std::string& replay_bytes) {
    return vek::parse_replay(replay_bytes).game_key;
}

const nlohmann::json* player(const nlohmann::json& standings, const std::string& battletag) {
    for (const auto& p : standings["players"])
        if (p["battletag"] == battletag) return &p;
    return nullptr;
}

TEST(ScanEndToEnd, TenPlayersScanOneGameAndAShortGameDoesNotCount) {
    vek::testing::TempDir dir;
    ServerProcess server("sqlite:" + (dir.path() / "league.db").string(), dir.path());

    GameSpec game = game_spec(0x5eed0001);
    game.leaver = 7;  // leaves after snapshot 14 of 21, scores then 8:6
    game.leave_seq = 14;
    // Player 4's replay lost its last snapshot (the game closed as it ended).
    const auto replays = player_replays(game, {4});

    GameSpec short_game = game_spec(0x5eed0002);
    short_game.team1_score = 10;
    short_game.team2_score = 8;
    short_game.snapshots = 18;
    const std::string short_replay = player_replays(short_game).back();

    // The leaver scans first; then a full replay, the cut one, and the rest.
    // Player 10 also holds the short game, scanned after the first.
    struct Expected {
        long long pid;
        std::string log;  // the uploader's record about this game's replay
        std::string out;
    };
    const std::vector<Expected> order = {
        {7, "INFO 등록됨 game.w3g score=8:6 valid=False (", "스캔 완료: 신규 1건 업로드\n"},
        {1, "INFO 갱신됨(더 완전한 리플) game.w3g score=12:9 valid=True (",
         "스캔 완료: 신규 1건 업로드\n"},
        {4, "INFO 중복 game.w3g (duplicate_game)", "스캔 완료: 신규 0건 업로드\n"},
        {2, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 0건 업로드\n"},
        {3, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 0건 업로드\n"},
        {5, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 0건 업로드\n"},
        {6, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 0건 업로드\n"},
        {8, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 0건 업로드\n"},
        {9, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 0건 업로드\n"},
        {10, "INFO 중복 game.w3g (duplicate_file)", "스캔 완료: 신규 1건 업로드\n"},
    };
    for (const auto& e : order) {
        std::vector<std::pair<std::string, std::string>> files = {
            {"game.w3g", replays[static_cast<std::size_t>(e.pid - 1)]}};
        if (e.pid == 10) files.emplace_back("short.w3g", short_replay);
        const Scan scan =
            scan_as_player(server.url(), files, dir.path(), "player" + std::to_string(e.pid));
        SCOPED_TRACE("player " + std::to_string(e.pid));
        EXPECT_EQ(scan.status, 0);
        EXPECT_EQ(scan.out, e.out);
        ASSERT_EQ(scan.log.size(), e.pid == 10 ? 2u : 1u) << ::testing::PrintToString(scan.log);
        EXPECT_TRUE(scan.log[0].starts_with(e.log)) << scan.log[0];
        if (e.pid == 10) {
            EXPECT_TRUE(scan.log[1].starts_with("INFO 등록됨 short.w3g score=10:8 valid=False ("))
                << scan.log[1];
        }
    }

    // The server counted the same verdicts.
    const std::string metrics = get(server.url(), "/metrics").body;
    for (const std::string line :
         {"vek_submits_total{status=\"inserted\"} 2\n", "vek_submits_total{status=\"updated\"} 1\n",
          "vek_submits_total{status=\"duplicate_game\"} 1\n",
          "vek_submits_total{status=\"duplicate_file\"} 7\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

    // The stored game is the most complete upload: a full replay.
    const std::string key = game_key_of(replays[0]);
    EXPECT_EQ(game_key_of(replays[6]), key);
    const auto stored = get_json(server.url(), "/season2/games/" + key + ".json");
    EXPECT_EQ(stored["is_valid"], true);
    EXPECT_EQ(stored["is_complete"], 1);
    EXPECT_EQ(stored["snapshot_count"], 21);
    EXPECT_EQ(stored["duration_ms"], full_duration_ms(game, 1));
    EXPECT_EQ(stored["team1_score"], 12);
    EXPECT_EQ(stored["team2_score"], 9);
    EXPECT_FALSE(stored.contains("raw_lines"));

    const auto short_stored =
        get_json(server.url(), "/season2/games/" + game_key_of(short_replay) + ".json");
    EXPECT_EQ(short_stored["is_valid"], false);
    EXPECT_EQ(short_stored["end_reason"], "surrender");
    EXPECT_EQ(get_json(server.url(), "/season2/games.json")["games"].size(), 2u);

    // The standings hold the ten players of the valid game once each: the
    // winners first (equal ratings, so by battletag), then the losers.
    const auto standings = get_json(server.url(), "/season2/standings.json");
    ASSERT_EQ(standings["players"].size(), 10u);
    std::vector<std::string> team1(game.battletags.begin(), game.battletags.begin() + 5);
    std::vector<std::string> team2(game.battletags.begin() + 5, game.battletags.end());
    std::ranges::sort(team1);
    std::ranges::sort(team2);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& p = standings["players"][i];
        const bool winner = i < 5;
        EXPECT_EQ(p["rank"], i + 1);
        EXPECT_EQ(p["battletag"], winner ? team1[i] : team2[i - 5]);
        EXPECT_EQ(p["games"], 1);
        EXPECT_EQ(p["wins"], winner ? 1 : 0);
        EXPECT_EQ(p["losses"], winner ? 0 : 1);
        EXPECT_EQ(p["left_early"], p["battletag"] == game.battletags[6] ? 1 : 0);
    }
    // The statistics are the last snapshot that held the player.
    const auto* first = player(standings, game.battletags[0]);
    const auto* leaver = player(standings, game.battletags[6]);
    ASSERT_TRUE(first && leaver);
    EXPECT_EQ((std::vector<long long>{(*first)["kills"], (*first)["deaths"], (*first)["assists"]}),
              (std::vector<long long>{10, 12, 10}));
    EXPECT_EQ(
        (std::vector<long long>{(*leaver)["kills"], (*leaver)["deaths"], (*leaver)["assists"]}),
        (std::vector<long long>{7, 8, 7}));
}

}  // namespace
