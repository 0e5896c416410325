// The store's behaviour, one table of cases run against SQLite and against a
// private PostgreSQL cluster alike.
#include "store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <pqxx/pqxx>
#include <set>
#include <thread>

#include "migrations.h"
#include "pg_cluster.h"
#include "sqlite_rows.h"
#include "sqlite_store.h"
#include "test_support.h"

namespace vek::league {
namespace {

namespace fs = std::filesystem;
using vek::testing::PgCluster;
using vek::testing::TempDir;

// Each value runs every StoreTest case once, against that kind of database.
enum class Database { sqlite, postgresql };

// One PostgreSQL cluster for the whole test program, started by the first
// test that needs it.
class PgEnvironment : public ::testing::Environment {
  public:
    // Starts the cluster only on the first call. If the start fails, the pointer stays null and
    // the reason is kept, so every later test gets the same null and reason and skips without
    // trying to start it again.
    PgCluster* cluster(std::string& why) {
        if (!tried_) {
            tried_ = true;
            cluster_ = PgCluster::start(why_);
        }
        why = why_;
        return cluster_.get();
    }
    // gtest calls this after all tests, so the shared cluster outlives every test that used it.
    void TearDown() override { cluster_.reset(); }

  private:
    // This is set before the start attempt, so a failed start still counts as tried.
    bool tried_ = false;
    std::unique_ptr<PgCluster> cluster_;
    std::string why_;
};

// gtest owns the environment once it is registered. The typed pointer lets SetUp ask it for the
// cluster, and registration at static initialisation puts it in place before any test runs.
PgEnvironment* const pg_environment =
    static_cast<PgEnvironment*>(::testing::AddGlobalTestEnvironment(new PgEnvironment));

// Deaths and assists come from kills by integer division, so each player gets distinct but
// predictable numbers. For example, kills 5 gives deaths 2 and assists 1, and kills -3 gives -1
// and -1.
GamePlayer player(std::string battletag, long long team, long long kills = 0,
                  bool left_early = false) {
    return GamePlayer{std::move(battletag), team, kills, kills / 2, kills / 3, left_early};
}

// An upload whose record names its game and digest, so that a test can see
// which upload a stored game came from.
Upload upload(const std::string& game_key, const std::string& digest, Completeness completeness,
              const std::string& score = "3:1", bool is_valid = false) {
    Upload u;
    u.game_key = game_key;
    u.content_sha256 = digest;
    // The key and digest are embedded in the record, so comparing record_json with an upload's own
    // record shows exactly which upload the store kept.
    u.record_json = R"({"game_key":")" + game_key + R"(","from":")" + digest + R"("})";
    // This is not compressed data. It holds a NUL and a 0xff byte, so any text conversion of the
    // payload would show up when reanalyse compares these bytes. It depends only on the digest, so
    // upload(key, digest, {}) rebuilds the same payload.
    u.payload_gz = "gzip of " + digest + std::string(1, '\0') + "\xff";
    u.completeness = completeness;
    u.score = score;
    u.is_valid = is_valid;
    // By default there are two players on opposite teams, and the second left early.
    u.winner_team = 1;
    u.players = {player("Alpha#1", 1, 5), player("Beta#2", 2, 3, true)};
    return u;
}

Upload valid_upload(const std::string& game_key) {
    // The digest depends only on the key, so a second valid_upload of the same key is the same
    // file and gets duplicate_file. The completeness is complete (first field 1), which the
    // verdict cases rank above any incomplete upload.
    return upload(game_key, "digest of " + game_key, {1, 10, 60000}, "12:4", true);
}

using vek::testing::sqlite_rows;

// Keeps the store's order, so ordering tests can compare the keys directly.
std::vector<std::string> keys_of(const std::vector<StoredGame>& games) {
    std::vector<std::string> keys;
    for (const StoredGame& g : games)
        keys.push_back(g.game_key);
    return keys;
}

std::vector<std::string> keys_of(const std::vector<RankedGame>& games) {
    std::vector<std::string> keys;
    for (const RankedGame& g : games)
        keys.push_back(g.game_key);
    return keys;
}

class StoreTest : public ::testing::TestWithParam<Database> {
  protected:
    // SQLite gets a fresh file in a temporary directory for each test. PostgreSQL shares one
    // cluster but gets a new database for each test.
    void SetUp() override {
        if (GetParam() == Database::sqlite) {
            url_ = "sqlite:" + (dir_.path() / "league.db").string();
            return;
        }
        std::string why;
        cluster_ = pg_environment->cluster(why);
        // Skipping in SetUp skips the test body, so PostgreSQL cases pass over rather than fail
        // when no cluster can start.
        if (cluster_ == nullptr) GTEST_SKIP() << "no PostgreSQL: " << why;
        // A test that stops the cluster leaves it stopped if it ends early, so it is started again
        // here before use.
        if (!cluster_->running()) cluster_->start_again();
        // The counter is shared by all PostgreSQL tests in the program, so the names league1,
        // league2 and so on never repeat.
        static int databases = 0;
        url_ = cluster_->create_database("league" + std::to_string(++databases));
    }

    // Each call opens a separate store with its own connections. Tests open two of them to act
    // like two servers on one database.
    std::unique_ptr<Store> open() { return open_store(url_); }

    // The rows of the schema_version table, read beside the store.
    std::vector<long long> schema_versions() {
        std::vector<long long> versions;
        // This reads through a connection of its own rather than the store, so it sees only what
        // was committed to the database.
        if (GetParam() == Database::postgresql) {
            pqxx::connection c(url_);
            for (const pqxx::row& row :
                 pqxx::nontransaction(c).exec("SELECT version FROM schema_version"))
                versions.push_back(row[0].as<long long>());
            return versions;
        }
        for (const std::string& row :
             sqlite_rows(dir_.path() / "league.db", "SELECT version FROM schema_version"))
            versions.push_back(std::stoll(row));
        return versions;
    }

    TempDir dir_;
    PgCluster* cluster_ = nullptr;
    std::string url_;
};

TEST_P(StoreTest, VerdictsFollowDigestThenCompleteness) {
    struct Step {
        std::string label;
        Upload upload;
        Verdict verdict;
        std::string score;  // of the stored game, as replied
        bool is_valid;
        std::string game_key;
    };
    // The table shows the ranking rules. A known digest answers duplicate_file before anything
    // else. A complete upload beats an incomplete one, then more snapshots win, then a longer
    // game. An equal or lesser upload is duplicate_game and leaves the stored score in place.
    const std::vector<Step> steps = {
        {"a new game", upload("k1", "d1", {0, 5, 1000}, "3:2"), Verdict::inserted, "3:2", false,
         "k1"},
        {"the same file again", upload("k1", "d1", {0, 5, 1000}, "3:2"), Verdict::duplicate_file,
         "3:2", false, "k1"},
        {"fewer snapshots", upload("k1", "d2", {0, 4, 9000}, "9:9"), Verdict::duplicate_game, "3:2",
         false, "k1"},
        {"the lesser file again", upload("k1", "d2", {0, 4, 9000}, "9:9"), Verdict::duplicate_file,
         "3:2", false, "k1"},
        {"a shorter game with as many snapshots", upload("k1", "d3", {0, 5, 999}, "1:1"),
         Verdict::duplicate_game, "3:2", false, "k1"},
        {"a longer game with as many snapshots", upload("k1", "d4", {0, 5, 1001}, "4:2"),
         Verdict::updated, "4:2", false, "k1"},
        {"complete beats more snapshots", upload("k1", "d5", {1, 1, 1}, "12:5", true),
         Verdict::updated, "12:5", true, "k1"},
        {"the better file again", upload("k1", "d5", {1, 1, 1}, "12:5", true),
         Verdict::duplicate_file, "12:5", true, "k1"},
        {"an equal upload", upload("k1", "d6", {1, 1, 1}, "0:0"), Verdict::duplicate_game, "12:5",
         true, "k1"},
        {"an older file after the update", upload("k1", "d1", {0, 5, 1000}, "3:2"),
         Verdict::duplicate_file, "12:5", true, "k1"},
        {"another game", upload("k2", "d7", {0, 1, 1}, "0:1"), Verdict::inserted, "0:1", false,
         "k2"},
        // The digest decides first: a known file answers for its own game.
        {"a known file under another key", upload("k3", "d7", {1, 9, 9}, "9:9", true),
         Verdict::duplicate_file, "0:1", false, "k2"},
    };
    auto store = open();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.label);
        // Step i is submitted at time 1000 × (i + 1). The first step lands at 1000 and the
        // seventh, the last update, at 7000, which the checks on k1 below rely on.
        const SubmitResult r = store->submit(step.upload, 1000 * static_cast<std::int64_t>(i + 1));
        // Verdicts are compared by name so that a failure prints readable words.
        EXPECT_EQ(verdict_name(r.verdict), verdict_name(step.verdict));
        EXPECT_EQ(r.score, step.score);
        EXPECT_EQ(r.is_valid, step.is_valid);
        EXPECT_EQ(r.game_key, step.game_key);
    }
    // The best upload's record, first registered at the first submit and
    // updated at the last update (step 7).
    const auto k1 = store->game("k1");
    // This ASSERT stops the test before a missing game would be dereferenced.
    ASSERT_TRUE(k1);
    EXPECT_EQ(k1->record_json, steps[6].upload.record_json);
    EXPECT_TRUE(k1->is_valid);
    EXPECT_EQ(k1->registered_at_us, 1000);
    EXPECT_EQ(k1->updated_at_us, 7000);
    const auto k2 = store->game("k2");
    ASSERT_TRUE(k2);
    // k2 was only ever inserted, so its update time is its registration time.
    EXPECT_EQ(k2->registered_at_us, k2->updated_at_us);
    // k3's only upload carried a known digest, so no game was ever made under that key.
    EXPECT_FALSE(store->game("k3"));
}

TEST_P(StoreTest, OneGameSentAtOnceThroughTwoStoresKeepsTheGreatest) {
    // Two store objects hold connections of their own, as two processes do.
    auto first = open();
    auto second = open();
    for (int round = 0; round < 4; ++round) {
        const std::string key = "game" + std::to_string(round);
        // The best index per round is 2, 5, 8 and then 1, because (3×3+2)%10 is 1. Only that
        // upload is complete, so it must win whatever order the ten threads land in, even though
        // others have more snapshots.
        const int best = (round * 3 + 2) % 10;
        std::vector<Upload> uploads;
        for (int i = 0; i < 10; ++i) {
            uploads.push_back(upload(key, key + "-d" + std::to_string(i),
                                     {i == best ? 1 : 0, static_cast<std::uint64_t>(i * 7 % 10),
                                      static_cast<std::uint64_t>(1000 + i)}));
        }
        std::vector<SubmitResult> results(10);
        // All ten threads wait on the latch so their submits start together and race.
        std::latch go(10);
        std::vector<std::thread> threads;
        for (int i = 0; i < 10; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                // Even-numbered uploads go through the first store and odd ones through the
                // second, so the race crosses connections.
                results[i] = (i % 2 == 0 ? first : second)->submit(uploads[i], 100 + i);
            });
        }
        for (auto& t : threads)
            t.join();

        int inserted = 0;
        for (const SubmitResult& r : results) {
            inserted += r.verdict == Verdict::inserted;
            // All ten digests differ, so no racing submit may take another's file for its own.
            EXPECT_NE(r.verdict, Verdict::duplicate_file);
            EXPECT_EQ(r.game_key, key);
        }
        // Exactly one submit creates the game; every other one must see it and answer updated or
        // duplicate_game.
        EXPECT_EQ(inserted, 1);
        const auto stored = second->game(key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->record_json, uploads[best].record_json);
        // Every upload's digest was kept under the game.
        for (const Upload& u : uploads)
            EXPECT_EQ(first->submit(u, 999).verdict, Verdict::duplicate_file) << u.content_sha256;
    }
}

TEST_P(StoreTest, GenerationFollowsWritesOfAnotherStore) {
    // The reader never writes. Each change it sees must therefore come from the database, not from
    // a count inside the writer.
    auto reader = open();
    auto writer = open();
    const std::uint64_t start = reader->generation();
    writer->submit(upload("k", "d1", {0, 1, 1}), 1);
    const std::uint64_t after_insert = reader->generation();
    EXPECT_NE(after_insert, start);

    // Verdicts that change no game must leave the generation as it was.
    writer->submit(upload("k", "d1", {0, 1, 1}), 2);  // duplicate_file
    writer->submit(upload("k", "d2", {0, 0, 0}), 3);  // duplicate_game
    EXPECT_EQ(reader->generation(), after_insert);

    writer->submit(upload("k", "d3", {1, 0, 0}), 4);  // updated
    const std::uint64_t after_update = reader->generation();
    EXPECT_NE(after_update, after_insert);

    // A removal or restore of an unknown key changes nothing and keeps the generation.
    EXPECT_FALSE(writer->remove_game("unknown", 5, "op", "why"));
    EXPECT_EQ(reader->generation(), after_update);
    EXPECT_TRUE(writer->remove_game("k", 5, "op", "why"));
    const std::uint64_t after_removal = reader->generation();
    EXPECT_NE(after_removal, after_update);

    // A submit refused as removed leaves the generation unchanged.
    writer->submit(upload("k", "d1", {0, 1, 1}), 6);  // removed
    EXPECT_EQ(reader->generation(), after_removal);
    EXPECT_FALSE(writer->restore_game("unknown"));
    EXPECT_EQ(reader->generation(), after_removal);
    EXPECT_TRUE(writer->restore_game("k"));
    EXPECT_NE(reader->generation(), after_removal);
}

TEST_P(StoreTest, ARemovedGameIsBlockedUntilRestoredAsItWas) {
    auto store = open();
    store->submit(upload("k", "d1", {0, 1, 1}), 1);
    store->submit(upload("k", "d2", {1, 1, 1}, "12:4", true), 2);  // updated
    // Even a losing upload's digest is recorded under the game, and the removal must carry it too.
    store->submit(upload("k", "d3", {0, 1, 1}), 3);                // duplicate_game: kept too
    store->submit(upload("other", "d4", {0, 1, 1}), 4);
    EXPECT_EQ(store->game_count(), 2u);
    const StoredGame before = *store->game("k");
    // The reason is non-ASCII text, so the check below also covers how the reason is stored and
    // read back.
    const std::string reason = "조작된 업로드 (forged)";

    EXPECT_TRUE(store->remove_game("k", 50, "organiser", reason));
    // A second removal of the same key finds nothing to remove and returns false.
    EXPECT_FALSE(store->remove_game("k", 51, "organiser", "twice"));
    EXPECT_EQ(store->game_count(), 1u);
    EXPECT_FALSE(store->game("k"));
    EXPECT_EQ(keys_of(store->recent_games(10)), std::vector<std::string>{"other"});

    // The removed game's key and every digest it had are refused with the
    // reason; nothing else is.
    struct Case {
        std::string label;
        Upload upload;
        Verdict verdict;
    };
    // Every digest the game ever had is refused, whether from an insert, an update or a
    // duplicate_game, and also under another key. Only the removed game's key and files are
    // blocked.
    const std::vector<Case> cases = {
        {"the first file again", upload("k", "d1", {0, 1, 1}), Verdict::removed},
        {"the lesser file again", upload("k", "d3", {0, 1, 1}), Verdict::removed},
        {"a better file of the game", upload("k", "d5", {1, 9, 9}, "12:0", true), Verdict::removed},
        {"its file under another key", upload("forged", "d2", {1, 1, 1}), Verdict::removed},
        {"another game's file", upload("other", "d4", {0, 1, 1}), Verdict::duplicate_file},
        {"a new game", upload("new", "d6", {0, 1, 1}), Verdict::inserted},
    };
    for (const Case& c : cases) {
        const SubmitResult r = store->submit(c.upload, 60);
        EXPECT_EQ(verdict_name(r.verdict), verdict_name(c.verdict)) << c.label;
        // Only a removed verdict carries the removal's reason; every other verdict has an empty
        // one.
        EXPECT_EQ(r.reason, c.verdict == Verdict::removed ? reason : "") << c.label;
    }
    EXPECT_FALSE(store->game("k"));
    // A refused upload under another key must not create a game there.
    EXPECT_FALSE(store->game("forged"));
    EXPECT_EQ(keys_of(store->ranked_games({})), std::vector<std::string>{});

    const std::vector<Removal> record = store->removals();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].removed_at_us, 50);
    EXPECT_EQ(record[0].removed_by, "organiser");
    EXPECT_EQ(record[0].reason, reason);
    // The removal record keeps the game's own fields, which are compared here with the game as it
    // was before removal.
    const auto same = [](const StoredGame& a, const StoredGame& b) {
        return std::tie(a.game_key, a.record_json, a.is_valid, a.registered_at_us,
                        a.updated_at_us) ==
               std::tie(b.game_key, b.record_json, b.is_valid, b.registered_at_us, b.updated_at_us);
    };
    EXPECT_TRUE(same(record[0].game, before));

    // Restored as it was: its record, times, standing and digests.
    EXPECT_TRUE(store->restore_game("k"));
    EXPECT_FALSE(store->restore_game("k"));
    EXPECT_TRUE(store->removals().empty());
    EXPECT_TRUE(same(*store->game("k"), before));
    EXPECT_EQ(keys_of(store->ranked_games({})), std::vector<std::string>{"k"});
    EXPECT_EQ(store->ranked_games({})[0].players.size(), 2u);
    // All three digests, including the duplicate_game's, come back with the game.
    for (const std::string digest : {"d1", "d2", "d3"})
        EXPECT_EQ(store->submit(upload("k", digest, {0, 1, 1}), 70).verdict,
                  Verdict::duplicate_file)
            << digest;
    // d7 is complete with 5 snapshots, which beats the restored d2 at 1. Getting updated shows the
    // game's standing came back as well as its record.
    EXPECT_EQ(store->submit(upload("k", "d7", {1, 5, 5}), 71).verdict, Verdict::updated);
}

// Submits of one game through another store while it is removed: each one
// ends before the removal and is removed with the game, or finds it
// removed; the game never comes back.
TEST_P(StoreTest, SubmitsDuringARemovalNeverBringTheGameBack) {
    auto store = open();
    auto other = open();
    store->submit(upload("k", "d0", {0, 0, 1}), 1);
    // The flag is read before each submit starts, so a submit counts only if it began after
    // remove_game had returned.
    std::atomic<bool> removed = false;
    std::vector<Verdict> after;
    std::thread submitter([&] {
        // Until 20 submits began after the removal, within a bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The loop stops after 20 such submits or after 30 seconds. Each upload has one more
        // snapshot than the last, so before the removal each one would update the game.
        for (int i = 1; after.size() < 20 && std::chrono::steady_clock::now() < deadline; ++i) {
            const bool was_removed = removed;
            const SubmitResult r = other->submit(
                upload("k", "d" + std::to_string(i), {0, static_cast<std::uint64_t>(i), 1}), i);
            if (was_removed) after.push_back(r.verdict);
        }
    });
    // The pause lets some submits update the game before the removal starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(store->remove_game("k", 100, "op", "forged"));
    removed = true;
    submitter.join();
    EXPECT_FALSE(store->game("k"));
    ASSERT_FALSE(after.empty());
    for (const Verdict v : after)
        EXPECT_EQ(verdict_name(v), "removed");
    EXPECT_TRUE(store->restore_game("k"));
    // The first digest, d0, was kept through the removal and restore, so its file is still known.
    EXPECT_EQ(store->submit(upload("k", "d0", {0, 0, 1}), 300).verdict, Verdict::duplicate_file);
}

TEST_P(StoreTest, MigrationsRunOnceAndReopeningKeepsTheGames) {
    // The newest migration's version is the only row schema_version should ever hold.
    const long long latest = GetParam() == Database::sqlite
                                 ? sqlite_migrations().back().version
                                 : postgresql_migrations().back().version;
    open()->submit(valid_upload("kept"), 1);
    EXPECT_EQ(schema_versions(), std::vector<long long>{latest});
    // Opening the same database twice more must neither run migrations again nor lose the stored
    // game.
    for (int i = 0; i < 2; ++i) {
        auto store = open();
        EXPECT_TRUE(store->game("kept"));
        EXPECT_EQ(store->submit(valid_upload("kept"), 2).verdict, Verdict::duplicate_file);
    }
    EXPECT_EQ(schema_versions(), std::vector<long long>{latest});
}

TEST_P(StoreTest, TwoServersStartingAtOnceMigrateOnce) {
    std::vector<std::unique_ptr<Store>> stores(2);
    std::latch go(2);
    std::vector<std::thread> threads;
    for (auto& store : stores) {
        // Both stores open at the same moment against a fresh database, so both may try to migrate
        // it.
        threads.emplace_back([&] {
            go.arrive_and_wait();
            store = open();
        });
    }
    for (auto& t : threads)
        t.join();
    // One row shows that only one migration ran, and the next lines show both stores use the same
    // tables.
    EXPECT_EQ(schema_versions().size(), 1u);
    stores[0]->submit(valid_upload("one"), 1);
    EXPECT_EQ(stores[1]->submit(valid_upload("one"), 2).verdict, Verdict::duplicate_file);
}

TEST_P(StoreTest, RecentGamesAreNewestFirstThenByKey) {
    auto store = open();
    // The registration times are b 20, c 10, a 20, d 30 and e 5.
    for (const auto& [key, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"b", 20}, {"c", 10}, {"a", 20}, {"d", 30}, {"e", 5}})
        store->submit(upload(key, "d-" + key, {0, 1, 1}), at);
    // An update keeps the registration time, so the order stays.
    store->submit(upload("e", "d-e2", {1, 1, 1}), 40);

    struct Case {
        int limit;
        std::vector<std::string> keys;
    };
    // Games are ordered newest first, with ties broken by key: d(30), a(20), b(20), c(10), e(5). A
    // limit of zero or below returns nothing.
    for (const Case& c : std::vector<Case>{
             {10, {"d", "a", "b", "c", "e"}}, {3, {"d", "a", "b"}}, {0, {}}, {-1, {}}}) {
        EXPECT_EQ(keys_of(store->recent_games(c.limit)), c.keys) << "limit " << c.limit;
    }
    // Pages from after a key, ties on the time included.
    struct Page {
        std::string before;
        int limit;
        std::vector<std::string> keys;
    };
    // A page starts after the given key in that same order, and the key itself is left out. With
    // the tie, "a" with limit 1 gives only "b".
    for (const Page& p : std::vector<Page>{{"d", 10, {"a", "b", "c", "e"}},
                                           {"a", 1, {"b"}},
                                           {"b", 10, {"c", "e"}},
                                           {"e", 10, {}}}) {
        const auto page = store->games_before(p.before, p.limit);
        ASSERT_TRUE(page) << p.before;
        EXPECT_EQ(keys_of(*page), p.keys) << "before " << p.before;
    }
    // An unknown key gives no page at all, which differs from an empty page.
    EXPECT_FALSE(store->games_before("zz", 10));
}

TEST_P(StoreTest, RankedGamesAreTheValidOnesOfTheWindowInOrder) {
    auto store = open();
    const std::vector<std::tuple<std::string, std::int64_t, bool>> games = {
        {"g3", 300, true},  {"g1", 100, true},       {"g2b", 200, true},
        {"g2a", 200, true}, {"invalid", 150, false}, {"g4", 400, true}};
    // Only the upload marked invalid is left out of the ranking; all others are complete and
    // valid.
    for (const auto& [key, at, valid] : games)
        store->submit(upload(key, "d-" + key, {1, 1, 1}, valid ? "12:3" : "3:1", valid), at);

    struct Case {
        std::string label;
        Window window;
        std::vector<std::string> keys;
    };
    // The window includes its start and excludes its end. Games are in ascending time, then by
    // key. For {101, 400}, g1 at 100 falls before the window and g4 at 400 is excluded, which
    // leaves g2a, g2b and g3. A window whose end is not after its start is empty.
    const std::vector<Case> cases = {
        {"open", {}, {"g1", "g2a", "g2b", "g3", "g4"}},
        {"start included", {200, std::nullopt}, {"g2a", "g2b", "g3", "g4"}},
        {"end excluded", {std::nullopt, 300}, {"g1", "g2a", "g2b"}},
        {"both sides", {101, 400}, {"g2a", "g2b", "g3"}},
        {"empty", {300, 300}, {}},
        {"reversed", {400, 100}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys_of(store->ranked_games(c.window)), c.keys) << c.label;

    // A game that loses validity on update leaves the ranking.
    store->submit(upload("g3", "d-g3-late", {1, 2, 1}, "3:1", false), 999);
    EXPECT_EQ(keys_of(store->ranked_games({})),
              (std::vector<std::string>{"g1", "g2a", "g2b", "g4"}));
}

TEST_P(StoreTest, RankedGamesCarryPlayersAndWinnerExactly) {
    auto store = open();
    Upload u = valid_upload("players");
    u.winner_team = 2;
    // The tags include markup, control bytes, non-ASCII text and an empty string. The stats
    // include negative kills and the long long extremes. Each must come back byte for byte, in the
    // same order.
    u.players = {player("<script>alert('x')</script>#1", 1, 7, true),
                 player(std::string("nul\0and\x1f\x1e", 12), 2, 0), player("한글#1234", 2, 31),
                 player("", 0, -3),
                 GamePlayer{"big", 2, std::numeric_limits<long long>::max(),
                            std::numeric_limits<long long>::min(), 0, false}};
    store->submit(u, 5);
    Upload no_winner = valid_upload("no winner");
    // A game with no winner team reads back with winner 0 and no players.
    no_winner.winner_team.reset();
    no_winner.players.clear();
    store->submit(no_winner, 6);

    const auto ranked = store->ranked_games({});
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].game_key, "players");
    EXPECT_EQ(ranked[0].registered_at_us, 5);
    EXPECT_EQ(ranked[0].winner_team, 2);
    ASSERT_EQ(ranked[0].players.size(), u.players.size());
    // Players come back in submit order, so they are matched by index.
    for (std::size_t i = 0; i < u.players.size(); ++i) {
        const GamePlayer& want = u.players[i];
        const GamePlayer& got = ranked[0].players[i];
        EXPECT_EQ(got.battletag, want.battletag);
        EXPECT_EQ(std::tie(got.team, got.kills, got.deaths, got.assists, got.left_early),
                  std::tie(want.team, want.kills, want.deaths, want.assists, want.left_early));
    }
    EXPECT_EQ(ranked[1].winner_team, 0);
    EXPECT_TRUE(ranked[1].players.empty());
}

TEST_P(StoreTest, ReanalyseRebuildsFromTheStoredPayloads) {
    auto store = open();
    for (const std::string key : {"a", "b", "c"})
        store->submit(upload(key, "d-" + key, {0, 1, 1}), 1);
    const std::uint64_t before = store->generation();

    std::vector<std::string> seen;
    const std::size_t rebuilt =
        store->reanalyse([&](const Store::StoredPayload& p) -> std::optional<Upload> {
            seen.push_back(p.game_key);
            EXPECT_EQ(p.payload_gz, upload(p.game_key, "d-" + p.game_key, {}).payload_gz);
            EXPECT_EQ(p.record_json, upload(p.game_key, "d-" + p.game_key, {}).record_json);
            // Returning nothing leaves that game's record and validity as they were.
            if (p.game_key == "b") return std::nullopt;  // left as it is
            Upload u = valid_upload(p.game_key);
            u.record_json = R"({"rebuilt":")" + p.game_key + R"("})";
            return u;
        });
    // Only the two games given a new upload count as rebuilt.
    EXPECT_EQ(rebuilt, 2u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(store->game("a")->record_json, R"({"rebuilt":"a"})");
    EXPECT_EQ(store->game("b")->record_json, upload("b", "d-b", {}).record_json);
    // The rebuilt games are now valid and ranked; b keeps its invalid record and stays out of the
    // ranking.
    EXPECT_EQ(keys_of(store->ranked_games({})), (std::vector<std::string>{"a", "c"}));
    EXPECT_NE(store->generation(), before);
    // The digests stay: the original file is still known.
    EXPECT_EQ(store->submit(upload("a", "d-a", {0, 1, 1}), 2).verdict, Verdict::duplicate_file);
}

TEST_P(StoreTest, ARebuildThatThrowsChangesNothingAndFreesItsConnection) {
    auto store = open();
    store->submit(upload("a", "d-a", {0, 1, 1}), 1);
    const std::uint64_t before = store->generation();
    // More times than a pool holds connections.
    for (int i = 0; i < 40; ++i) {
        // Each throw must leave the store usable. Forty rounds would use up any connections a
        // failing rebuild failed to return.
        EXPECT_THROW(store->reanalyse([](const Store::StoredPayload&) -> std::optional<Upload> {
            throw std::runtime_error("parser failure");
        }),
                     std::runtime_error);
    }
    EXPECT_EQ(store->generation(), before);
    EXPECT_EQ(store->game("a")->record_json, upload("a", "d-a", {}).record_json);
    // After all those failures the store still writes, and d-a2's completeness beats the stored
    // upload.
    EXPECT_EQ(store->submit(upload("a", "d-a2", {1, 1, 1}), 2).verdict, Verdict::updated);
}

TEST_P(StoreTest, ADatabaseThatGoesAwayIsUnavailable) {
    auto store = open();
    store->submit(valid_upload("before"), 1);
    if (GetParam() == Database::postgresql) {
        // With the server stopped, ping reports false and every other call throws StoreUnavailable
        // rather than some other error.
        cluster_->stop();
        EXPECT_FALSE(store->ping());
        EXPECT_THROW(store->submit(valid_upload("during"), 2), StoreUnavailable);
        EXPECT_THROW(store->game("before"), StoreUnavailable);
        EXPECT_THROW(store->generation(), StoreUnavailable);
        cluster_->start_again();
    } else {
        // Another process holds the write lock longer than a writer waits.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "league.db").c_str(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once through a separate connection, so the
        // store's submit waits for it and then fails.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_THROW(store->submit(valid_upload("during"), 2), StoreUnavailable);
        EXPECT_TRUE(store->ping());  // readers still read
        // Rolling back frees the lock, so the next submit can go ahead.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    // It comes back on the next call.
    EXPECT_TRUE(store->ping());
    EXPECT_EQ(store->submit(valid_upload("during"), 3).verdict, Verdict::inserted);
    EXPECT_TRUE(store->game("before"));
}

INSTANTIATE_TEST_SUITE_P(Databases, StoreTest,
                         ::testing::Values(Database::sqlite, Database::postgresql),
                         [](const ::testing::TestParamInfo<Database>& info) {
                             return info.param == Database::sqlite ? "SQLite" : "PostgreSQL";
                         });

TEST(OpenStore, RefusesWhatItCannotOpenInOneLine) {
    TempDir dir;
    vek::testing::write_file(dir.path() / "garbage.db", std::string(4096, 'x'));
    // The list covers an empty URL, a missing scheme, an unknown scheme, SQLite with no path, a
    // missing folder, a file of 4096 'x' bytes that is no database, and PostgreSQL through a
    // missing socket folder. Each must throw a runtime_error with a non-empty, single-line
    // message.
    const std::vector<std::string> urls = {
        "",
        "league.db",
        "mysql://localhost/league",
        "sqlite:",
        "sqlite:" + (dir.path() / "no such folder" / "league.db").string(),
        "sqlite:" + (dir.path() / "garbage.db").string(),
        "postgresql:///league?host=" + (dir.path() / "no such folder").string(),
    };
    for (const std::string& url : urls) {
        try {
            open_store(url);
            ADD_FAILURE() << "opened " << url;
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_FALSE(message.empty()) << url;
            EXPECT_EQ(message.find('\n'), std::string::npos) << url << ": " << message;
        }
    }
}

// A child process submits in a loop from several threads and writes each
// acknowledged game_key to a pipe; it is killed with SIGKILL at some moment.
// Every acknowledged game must be in the database, which must open.
TEST(SqliteDurability, KillNineLosesNoAcknowledgedSubmit) {
    TempDir dir;
    const std::string url = "sqlite:" + (dir.path() / "league.db").string();
    std::set<std::string> acknowledged;
    int next_batch = 0;
    // The three rounds share one file and one set of acknowledged keys. Each round's check
    // therefore also covers the games from earlier rounds.
    for (const std::size_t kill_after : {1u, 40u, 400u}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The batch number is part of each key, so keys never repeat across rounds.
        const int batch = next_batch++;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit, so it never runs the parent's exit handlers or
        // gtest's teardown.
        if (child == 0) {
            ::close(fds[0]);
            try {
                auto store = open_store(url);
                std::vector<std::thread> threads;
                for (int t = 0; t < 4; ++t) {
                    threads.emplace_back([&, t] {
                        for (int i = 0;; ++i) {
                            const std::string key = "b" + std::to_string(batch) + "-t" +
                                                    std::to_string(t) + "-" + std::to_string(i);
                            Upload u = valid_upload(key);
                            u.payload_gz.append(2048, 'p');
                            store->submit(u, i);
                            const std::string line = key + "\n";
                            // A key is written only after submit has returned, so every line in
                            // the pipe is an acknowledged game.
                            if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(2);
                        }
                    });
                }
                for (auto& t : threads)
                    t.join();
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(fds[1]);
        std::string received;
        std::size_t lines = 0;
        char buffer[4096];
        // Reading continues until at least kill_after lines have arrived; the child goes on
        // submitting meanwhile.
        while (lines < kill_after) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the child stopped";
            received.append(buffer, static_cast<std::size_t>(n));
            lines = static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n'));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        // Lines the child wrote before it died are still in the pipe and count as acknowledged.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        // Only whole lines were acknowledged.
        received.erase(received.rfind('\n') + 1);
        for (std::size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos;
             start = end + 1)
            acknowledged.insert(received.substr(start, end - start));

        auto store = open_store(url);
        for (const std::string& key : acknowledged)
            EXPECT_TRUE(store->game(key)) << key;
        EXPECT_EQ(sqlite_rows(dir.path() / "league.db", "PRAGMA integrity_check"),
                  std::vector<std::string>{"ok"});
    }
    // The three rounds read at least 1 + 40 + 400 = 441 lines before each kill.
    EXPECT_GE(acknowledged.size(), 441u);
}

// Submits that never pause still let the log start over: it stays near its
// limit however much is written, and every game is in the database.
TEST(SqliteLog, StaysBoundedUnderSubmitsThatNeverPause) {
    TempDir dir;
    const fs::path file = dir.path() / "league.db";
    // The write-ahead log sits beside the database as the -wal file.
    const fs::path log = dir.path() / "league.db-wal";
    auto store = open_store("sqlite:" + file.string());
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 1000;  // some 25,000 pages written to the log in all
    std::atomic<bool> writing = true;
    std::uintmax_t largest = 0;
    // The watcher samples the log's size about once a millisecond and keeps the largest value
    // seen.
    std::thread watcher([&] {
        while (writing) {
            std::error_code error;
            largest = std::max(largest, fs::file_size(log, error));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        // jthreads join when this scope ends, so every submit has finished before the watcher is
        // told to stop.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    Upload u = valid_upload("t" + std::to_string(t) + "-" + std::to_string(i));
                    u.payload_gz.append(6000, static_cast<char>(i));
                    store->submit(u, i);
                }
            });
        }
    }
    writing = false;
    watcher.join();
    // Each log frame is a 4096-byte page plus a 24-byte header. The bound allows 2000 frames
    // beyond SQLITE_LOG_MAX_PAGES.
    const std::uintmax_t frame = 4096 + 24;
    EXPECT_LE(largest, (SQLITE_LOG_MAX_PAGES + 2000) * frame);
    // Every one of the 8000 games must be readable after the stream.
    EXPECT_EQ(store->recent_games(THREADS * PER_THREAD).size(),
              static_cast<std::size_t>(THREADS * PER_THREAD));
    // The store is closed before the integrity check reads the file.
    store.reset();
    EXPECT_EQ(sqlite_rows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Reanalyse runs in short transactions, its rebuilds outside them: another
// store on the same file submits meanwhile without waiting, and a game it
// replaced after reanalyse read it keeps the submitted upload.
TEST(SqliteReanalyse, SubmitsGoOnMeanwhileAndWinOverAStaleRebuild) {
    TempDir dir;
    const std::string url = "sqlite:" + (dir.path() / "league.db").string();
    auto store = open_store(url);
    auto other = open_store(url);
    constexpr int GAMES = 100;
    // Numbers below 10 get a leading zero, so g00 to g99 sort as text in the same order as by
    // number.
    auto key = [](int i) { return "g" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    for (int i = 0; i < GAMES; ++i)
        store->submit(upload(key(i), "d-" + key(i), {0, 1, 1}), 1);
    int rebuilds = 0;
    const std::size_t rebuilt =
        store->reanalyse([&](const Store::StoredPayload& p) -> std::optional<Upload> {
            ++rebuilds;
            // In the middle of the first short transaction's games, and
            // after the one it replaces was read.
            if (p.game_key == key(3)) {
                EXPECT_EQ(other->submit(upload(key(1), "d2-" + key(1), {1, 5, 5}), 2).verdict,
                          Verdict::updated);
                EXPECT_EQ(other->submit(valid_upload("new"), 2).verdict, Verdict::inserted);
            }
            Upload u = valid_upload(p.game_key);
            u.record_json = R"({"rebuilt":")" + p.game_key + R"("})";
            return u;
        });
    // The callback ran once for each of the 100 games that existed when reanalyse began; the game
    // named new was added later.
    EXPECT_EQ(rebuilds, GAMES);
    // The rebuild of g01 is dropped because the game changed after reanalyse read it, which leaves
    // 99 rebuilt.
    EXPECT_EQ(rebuilt, static_cast<std::size_t>(GAMES - 1));
    EXPECT_EQ(store->game(key(1))->record_json, upload(key(1), "d2-" + key(1), {}).record_json);
    EXPECT_EQ(store->game(key(GAMES - 1))->record_json,
              R"({"rebuilt":")" + key(GAMES - 1) + R"("})");
    EXPECT_TRUE(store->game("new"));
}

}  // namespace
}  // namespace vek::league
