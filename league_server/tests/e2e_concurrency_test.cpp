// The same game sent at once by its ten players: exactly one "inserted",
// and the stored record the most complete upload. On SQLite through one
// server, and on PostgreSQL through two server processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "pg_cluster.h"
#include "server_process.h"
#include "test_support.h"
#include "vek/parse.h"

namespace {

using namespace vek::league::testing;

constexpr int GAMES = 5;  // rounds of ten, each a game of its own

// The ten players' uploads of game `n`: one leaver, one replay cut before
// the end, eight full replays (same lines, different lengths).
std::vector<Submit> ten_uploads(int n, std::string& game_key) {
    GameSpec spec = game_spec(0xc0c0a000u + static_cast<std::uint32_t>(n), "-" + std::to_string(n));
    spec.leaver = 3;
    spec.leave_seq = 10;
    std::vector<Submit> uploads;
    for (const auto& replay : player_replays(spec, {8}))
        uploads.push_back(submit_of(replay));
    game_key = vek::parse_replay(player_replays(spec).front()).game_key;
    return uploads;
}

// Sends the ten uploads from ten threads released together, player i to
// server i % servers; returns the reply statuses.
std::vector<std::string> send_at_once(const std::vector<std::string>& servers,
                                      const std::vector<Submit>& uploads) {
    std::vector<std::string> statuses(uploads.size());
    std::barrier start(static_cast<std::ptrdiff_t>(uploads.size()));
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const auto reply = submit(servers[i % servers.size()], uploads[i]);
            statuses[i] = reply.ok && reply.status == 200
                              ? nlohmann::json::parse(reply.body).value("status", "")
                              : "HTTP " + std::to_string(reply.status) + " " + reply.error;
        });
    }
    threads.clear();
    return statuses;
}

void check_ten_at_once(const std::vector<std::string>& servers) {
    for (int n = 0; n < GAMES; ++n) {
        std::string key;
        const auto uploads = ten_uploads(n, key);
        const auto statuses = send_at_once(servers, uploads);
        SCOPED_TRACE(::testing::PrintToString(statuses));
        std::map<std::string, int> count;
        for (const auto& s : statuses)
            ++count[s];
        // The eight full replays share their lines: one of them is stored
        // (inserted or updated), the other seven are the same content.
        EXPECT_EQ(count["inserted"], 1);
        EXPECT_EQ(count["duplicate_file"], 7);
        EXPECT_EQ(count["inserted"] + count["updated"] + count["duplicate_game"], 3);

        const auto stored = get_json(servers.back(), "/season2/games/" + key + ".json");
        EXPECT_EQ(stored["is_complete"], 1);
        EXPECT_EQ(stored["snapshot_count"], 21);
        std::vector<std::uint64_t> full;
        for (std::size_t i = 0; i < uploads.size(); ++i)
            if (i != 2 && i != 7) full.push_back(uploads[i].duration_ms);
        EXPECT_NE(std::ranges::find(full, stored["duration_ms"].get<std::uint64_t>()), full.end())
            << stored["duration_ms"];
    }
}

TEST(ConcurrencyEndToEnd, TenPlayersAtOnceOnSqlite) {
    vek::testing::TempDir dir;
    ServerProcess server("sqlite:" + (dir.path() / "league.db").string(), dir.path());
    check_ten_at_once({server.url()});
}

TEST(ConcurrencyEndToEnd, TenPlayersAtOnceThroughTwoServersOnPostgresql) {
    std::string why;
    const auto cluster = vek::testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    const std::string db = cluster->create_database("league");
    vek::testing::TempDir dir;
    ServerProcess first(db, dir.path());
    ServerProcess second(db, dir.path());
    check_ten_at_once({first.url(), second.url()});
}

}  // namespace
