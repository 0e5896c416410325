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
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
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

// libpq's connect_timeout counts once per address, and an address may ask
// for a longer one: connecting to a stalled server through two addresses
// (as `localhost` may resolve to) that each ask for a minute still ends
// with the call's deadline.
TEST(PgStoreDeadlines, ConnectingEndsWithTheCall) {
    std::string why;
    auto cluster = testing::PgCluster::start(why, /*tcp=*/true);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    std::string url = cluster->create_database("league");
    const auto host = url.find('@') + 1;
    const auto end = url.find('/', host);
    url.replace(host, end - host,
                url.substr(host, end - host) + "," + url.substr(host, end - host));
    auto store = open_store(url + "?connect_timeout=60");

    cluster->pause();
    const auto paused = std::chrono::steady_clock::now();
    // The pool holds one connection: the other calls connect.
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&store] {
            try {
                store->generation();
                return false;
            } catch (const StoreUnavailable&) {
                return true;
            }
        }));
    int unavailable = 0;
    for (auto& call : calls) {
        // A call still waiting long after its deadline hangs.
        if (call.wait_for(30s) != std::future_status::ready) cluster->resume();
        unavailable += call.get() ? 1 : 0;
    }
    ::testing::Test::RecordProperty(
        "stalled_connect_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - paused)
                             .count()));
    cluster->resume();
    EXPECT_EQ(unavailable, 3);
    EXPECT_TRUE(testing::eventually([&] { return store->ping(); }, 10s));
}

// The store's connections as the server lists them, and those waiting for
// a lock, seen from a connection of the test's own.
class Backends {
  public:
    explicit Backends(const std::string& url) : c_(url) {}
    std::set<int> of_others(const std::set<int>& besides) {
        std::set<int> pids;
        for (const pqxx::row& row : query("backend_type = 'client backend'")) {
            if (!besides.contains(row[0].as<int>())) pids.insert(row[0].as<int>());
        }
        return pids;
    }
    std::size_t waiting() { return query("wait_event_type = 'Lock'").size(); }
    void cancel_waiting() {
        for (const pqxx::row& row : query("wait_event_type = 'Lock'"))
            pqxx::nontransaction(c_).exec("SELECT pg_cancel_backend(" + row[0].as<std::string>() +
                                          ")");
    }
    int pid() const { return c_.backendpid(); }

  private:
    pqxx::result query(const std::string& condition) {
        return pqxx::nontransaction(c_).exec(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
            "pg_backend_pid() AND " +
            condition);
    }
    pqxx::connection c_;
};

// A statement cancelled on a working connection (as lock_timeout and
// statement_timeout cancel one) gives StoreUnavailable and closes none of
// the pool's connections.
TEST(PgStoreErrors, ACancelledStatementKeepsThePool) {
    std::string why;
    auto cluster = testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    const std::string url = cluster->create_database("league");
    auto store = open_store(url);
    pqxx::connection holder(url);
    Backends backends(url);
    const std::set<int> ours = {holder.backendpid(), backends.pid()};
    auto generation_calls = [&](int n) {
        std::vector<std::future<std::uint64_t>> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return store->generation(); }));
        EXPECT_TRUE(testing::eventually([&] { return backends.waiting() == std::size_t(n); }, 10s));
        return calls;
    };

    // Three calls waiting together leave three pooled connections.
    {
        pqxx::work hold(holder);
        hold.exec("LOCK TABLE generation");
        auto calls = generation_calls(3);
        hold.commit();
        for (auto& call : calls)
            EXPECT_NO_THROW(call.get());
    }
    const std::set<int> pooled = backends.of_others(ours);
    ASSERT_EQ(pooled.size(), 3u);
    {
        pqxx::work hold(holder);
        hold.exec("LOCK TABLE generation");
        auto calls = generation_calls(1);
        backends.cancel_waiting();
        EXPECT_THROW(calls[0].get(), StoreUnavailable);
    }
    // Closed connections leave the server's list at once; a moment for it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(backends.of_others(ours), pooled);
    EXPECT_NO_THROW(store->generation());
}

// A migration waits for a lock as long as it takes, beyond the lock_timeout
// of ordinary calls.
TEST(PgStoreMigration, WaitsForALockBeyondTheCallsLockTimeout) {
    std::string why;
    auto cluster = testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    const std::string url = cluster->create_database("league");
    open_store(url).reset();
    pqxx::connection holder(url);
    Backends backends(url);
    pqxx::work hold(holder);
    hold.exec("LOCK TABLE schema_version");
    auto opening = std::async(std::launch::async, [&] { return open_store(url); });
    ASSERT_TRUE(testing::eventually([&] { return backends.waiting() == 1; }, 10s));
    // Longer than the 5 s lock_timeout.
    EXPECT_EQ(opening.wait_for(7s), std::future_status::timeout);
    hold.commit();
    const auto store = opening.get();
    EXPECT_EQ(store->submit(upload("after"), 1).verdict, Verdict::inserted);
}

// Reanalyse rebuilds outside its transactions: a game uploaded again while
// it is rebuilt is not locked, and keeps the upload.
TEST(PgStoreReanalyse, AGameUploadedDuringItsRebuildKeepsTheUpload) {
    std::string why;
    auto cluster = testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    auto store = open_store(cluster->create_database("league"));
    for (const char* key : {"a", "b"})
        ASSERT_EQ(store->submit(upload(key), 1).verdict, Verdict::inserted);
    Upload again = upload("a");
    again.content_sha256 = "second digest of a";
    again.record_json = R"({"uploaded":"again"})";
    again.completeness = {1, 20, 120000};
    const std::size_t rebuilt =
        store->reanalyse([&](const Store::StoredPayload& p) -> std::optional<Upload> {
            if (p.game_key == "a") {
                EXPECT_EQ(store->submit(again, 2).verdict, Verdict::updated);
            }
            Upload u = upload(p.game_key);
            u.record_json = R"({"rebuilt":")" + p.game_key + R"("})";
            return u;
        });
    EXPECT_EQ(rebuilt, 1u);
    EXPECT_EQ(store->game("a")->record_json, again.record_json);
    EXPECT_EQ(store->game("b")->record_json, R"({"rebuilt":"b"})");
}

}  // namespace
}  // namespace vek::league
