// The PostgreSQL store's deadlines against a private cluster whose
// processes are stopped with SIGSTOP: its connections stay open and nothing
// answers, so only the store's own bounds end a call. Over TCP on loopback,
// where keepalives and tcp_user_timeout apply and cannot help: the stopped
// server's kernel still acknowledges everything.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pg_cluster.h"
#include "store.h"
#include "test_support.h"

namespace vek::league {
namespace {

using namespace std::chrono_literals;

Upload upload(const std::string& game_key) {
    Upload u;
    u.game_key = game_key;
    u.content_sha256 = "digest of " + game_key;
    u.record_json = R"({"game_key":")" + game_key + R"("})";
    u.payload_gz = "gzip";
    u.completeness = {1, 10, 60000};
    u.score = "12:4";
    u.is_valid = true;
    u.winner_team = 1;
    return u;
}

// More calls at once than the pool has connections: those on a pooled
// connection, those connecting, and those waiting for a free connection
// all end with StoreUnavailable, and the store works once the database
// answers again.
TEST(PgStoreDeadlines, EveryCallEndsWhileTheDatabaseStalls) {
    std::string why;
    auto cluster = testing::PgCluster::start(why, /*tcp=*/true);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    auto store = open_store(cluster->create_database("league"));
    ASSERT_EQ(store->submit(upload("before"), 1).verdict, Verdict::inserted);

    cluster->pause();
    const auto paused = std::chrono::steady_clock::now();
    constexpr int CALLS = 24;  // the pool holds 16
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < CALLS; ++i)
        calls.push_back(std::async(std::launch::async, [&store, i]() -> std::string {
            try {
                if (i % 3 == 0) store->submit(upload("during" + std::to_string(i)), 2);
                if (i % 3 == 1) store->recent_games(10);
                if (i % 3 == 2) store->generation();
                return "answered";
            } catch (const StoreUnavailable& e) {
                const std::string what = e.what();
                return what.find("no free connection") != std::string::npos ? "no free connection"
                                                                            : "unavailable";
            }
        }));
    const bool pinged = store->ping();
    std::map<std::string, int> outcomes;
    for (auto& call : calls) {
        // A call still waiting long after every deadline hangs.
        if (call.wait_for(30s) != std::future_status::ready) cluster->resume();
        ++outcomes[call.get()];
    }
    // The time the calls took, for the record (a test asserts no timings).
    ::testing::Test::RecordProperty(
        "stalled_calls_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - paused)
                                                 .count()));
    cluster->resume();
    EXPECT_FALSE(pinged);
    EXPECT_EQ(outcomes["answered"], 0);
    EXPECT_GT(outcomes["no free connection"], 0);
    EXPECT_EQ(outcomes["unavailable"] + outcomes["no free connection"], CALLS);

    EXPECT_TRUE(testing::eventually([&] { return store->ping(); }, 10s));
    EXPECT_EQ(store->submit(upload("after"), 3).verdict, Verdict::inserted);
    EXPECT_EQ(store->recent_games(10).size(), 2u);
}

}  // namespace
}  // namespace vek::league
