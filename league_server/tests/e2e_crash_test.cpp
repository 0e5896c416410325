// kill -9 under load: clients keep sending distinct games to the server on
// SQLite, the server is killed mid-load and started again on the same
// file. Every game it acknowledged as "inserted" is there.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "server_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vek::league::testing;

constexpr int CLIENTS = 6;
constexpr std::size_t ACKNOWLEDGED_BEFORE_KILL = 150;

TEST(CrashEndToEnd, KillNineLosesNoAcknowledgedGame) {
    vek::testing::TempDir dir;
    const std::string db = "sqlite:" + (dir.path() / "league.db").string();
    auto server = std::make_unique<ServerProcess>(db, dir.path());
    const std::string url = server->url();

    std::mutex mutex;
    std::vector<std::string> acknowledged;  // game keys answered "inserted"
    std::atomic<bool> stop = false;
    std::vector<std::jthread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int n = 0; !stop; ++n) {
                const auto seed = static_cast<std::uint32_t>(c * 1'000'000 + n);
                const GameSpec spec = game_spec(seed, "-" + std::to_string(seed));
                const auto reply = submit(url, submit_of(spec));
                if (!reply.ok) return;  // the server is gone
                if (reply.status != 200) continue;
                const auto json = nlohmann::json::parse(reply.body);
                if (json["status"] == "inserted") {
                    std::lock_guard lock(mutex);
                    acknowledged.push_back(json["game_key"]);
                }
            }
        });
    }
    const bool loaded = vek::testing::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return acknowledged.size() >= ACKNOWLEDGED_BEFORE_KILL;
        },
        60s);
    server->kill_hard();
    stop = true;
    clients.clear();
    ASSERT_TRUE(loaded);

    // The same file opens again, and holds every acknowledged game.
    server = std::make_unique<ServerProcess>(db, dir.path());
    EXPECT_EQ(get(server->url(), "/healthz").status, 200);
    for (const auto& key : acknowledged) {
        const auto reply = get(server->url(), "/season2/games/" + key + ".json");
        EXPECT_EQ(reply.status, 200) << key;
    }
    const auto games = get_json(server->url(), "/season2/games.json?limit=500");
    EXPECT_GE(games["games"].size(), std::min<std::size_t>(acknowledged.size(), 500));
    EXPECT_EQ(server->terminate(), 0);
}

}  // namespace
