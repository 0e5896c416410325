// The organiser's maintenance runs of vek_league_server beside a running
// server: removing a game with a reason and restoring it, a backup taken
// while uploads go on, and a SQLite league copied into PostgreSQL.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "pg_cluster.h"
#include "server_process.h"
#include "sqlite_rows.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vek::league::testing;
using Json = nlohmann::json;

// One run of the program to its end: its exit status, standard output and
// standard error.
struct RunResult {
    std::optional<int> status;
    std::string out;
    std::string err;
};

RunResult run(const fs::path& dir, const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string name = "run" + std::to_string(++runs);
    vek::testing::ChildProgram program(VEK_LEAGUE_SERVER_EXE, args, dir / (name + ".out"),
                                       dir / (name + ".err"));
    RunResult r;
    r.status = program.wait(120s);
    r.out = vek::testing::read_file(dir / (name + ".out"));
    r.err = vek::testing::read_file(dir / (name + ".err"));
    return r;
}

// Game `n` as its first player's uploader sends it: a valid game of its own
// ten players.
Submit game(int n) {
    const GameSpec spec =
        game_spec(0x5eed0000u + static_cast<std::uint32_t>(n), "-m" + std::to_string(n));
    return submit_of(spec);
}

// The reply of a submit that the server answered with JSON.
Json submitted(const std::string& base, const Submit& form, long* status = nullptr) {
    const auto reply = submit(base, form);
    EXPECT_TRUE(reply.ok) << reply.error;
    if (status != nullptr) *status = reply.status;
    return Json::parse(reply.body, nullptr, false);
}

std::string user_name() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

class ModerationEndToEnd : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!GetParam()) {
            db_ = "sqlite:" + (dir_.path() / "league.db").string();
            return;
        }
        std::string why;
        cluster_ = vek::testing::PgCluster::start(why);
        if (!cluster_) GTEST_SKIP() << "no PostgreSQL here: " << why;
        db_ = cluster_->create_database("league");
    }

    vek::testing::TempDir dir_;
    std::unique_ptr<vek::testing::PgCluster> cluster_;
    std::string db_;
};

TEST_P(ModerationEndToEnd, ARemovedGameStaysOutUntilRestored) {
    ServerProcess server(db_, dir_.path());
    const std::string base = server.url();
    const Submit forged = game(1);
    const Json first = submitted(base, forged);
    ASSERT_EQ(first["status"], "inserted") << first;
    const std::string key = first["game_key"];
    submitted(base, game(2));
    // The standings follow a change within about a second.
    const auto players = [&](std::size_t count) {
        return vek::testing::eventually(
            [&] { return get_json(base, "/season2/standings.json")["players"].size() == count; },
            std::chrono::seconds(5));
    };
    ASSERT_TRUE(players(20));

    const std::string reason = "조작된 리플레이 (report #12)";
    const RunResult removal =
        run(dir_.path(), {"--db", db_, "--delete-game", key, "--reason", reason});
    ASSERT_EQ(removal.status, 0) << removal.err;

    // The running server follows at once: the same upload is refused with
    // the reason, and the game counts nowhere.
    long status = 0;
    EXPECT_EQ(submitted(base, forged, &status), (Json{{"status", "rejected"}, {"error", reason}}));
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(players(10));
    EXPECT_EQ(get(base, "/season2/games/" + key + ".json").status, 404);

    const RunResult list = run(dir_.path(), {"--db", db_, "--list-removed"});
    ASSERT_EQ(list.status, 0) << list.err;
    ASSERT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
    const Json line = Json::parse(list.out);
    EXPECT_EQ(line["game_key"], key);
    EXPECT_EQ(line["reason"], reason);
    EXPECT_EQ(line["removed_by"].get<std::string>().substr(0, user_name().size()), user_name());
    EXPECT_TRUE(line["removed_at"].get<std::string>().ends_with("Z")) << line;
    EXPECT_EQ(line["game"]["game_key"], key);
    EXPECT_EQ(line["game"]["is_valid"], true);

    // A second removal and an unknown restore fail with one line each.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--delete-game", key, "--reason", "again"}, {"--restore-game", "no-such-game"}}) {
        std::vector<std::string> full = {"--db", db_};
        full.insert(full.end(), args.begin(), args.end());
        const RunResult refused = run(dir_.path(), full);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }

    const RunResult restore = run(dir_.path(), {"--db", db_, "--restore-game", key});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(players(20));
    EXPECT_EQ(get_json(base, "/season2/games/" + key + ".json")["registered_at"],
              line["game"]["registered_at"]);
    EXPECT_EQ(submitted(base, forged)["status"], "duplicate_file");
    EXPECT_EQ(run(dir_.path(), {"--db", db_, "--list-removed"}).out, "");
}

INSTANTIATE_TEST_SUITE_P(Databases, ModerationEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PostgreSQL" : "SQLite";
                         });

using vek::testing::sqlite_rows;

TEST(BackupEndToEnd, ACopyTakenWhileUploadsGoOnHoldsEveryGameAcknowledgedBefore) {
    vek::testing::TempDir dir;
    const std::string db = "sqlite:" + (dir.path() / "league.db").string();
    ServerProcess server(db, dir.path());
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::atomic<bool> writing = true;
    std::vector<std::jthread> uploaders;
    for (int t = 0; t < 2; ++t) {
        uploaders.emplace_back([&, t] {
            // Bounded: at most 400 games each.
            for (int i = 0; writing && i < 400; ++i) {
                const Json reply = submitted(server.url(), game(1000 * (t + 1) + i));
                if (reply.value("status", "") != "inserted") continue;
                std::lock_guard lock(mutex);
                acknowledged.insert(reply["game_key"].get<std::string>());
            }
        });
    }
    ASSERT_TRUE(vek::testing::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return acknowledged.size() >= 20;
        },
        60s));
    std::set<std::string> before;
    {
        std::lock_guard lock(mutex);
        before = acknowledged;
    }
    const fs::path copy = dir.path() / "backup.db";
    const RunResult backup = run(dir.path(), {"--db", db, "--backup", copy.string()});
    const std::size_t during = [&] {
        std::lock_guard lock(mutex);
        return acknowledged.size();
    }();
    writing = false;
    uploaders.clear();
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_GT(during, before.size()) << "no upload went on beside the backup";

    EXPECT_EQ(sqlite_rows(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> rows = sqlite_rows(copy, "SELECT game_key FROM games");
    const std::set<std::string> copied(rows.begin(), rows.end());
    for (const std::string& key : before)
        EXPECT_TRUE(copied.contains(key)) << key;
    // The copy is a league of its own: a server starts on it.
    ServerProcess on_copy("sqlite:" + copy.string(), dir.path());
    EXPECT_EQ(get_json(on_copy.url(), "/season2/games.json?limit=500")["games"].size(),
              std::min<std::size_t>(copied.size(), 500));

    // A backup never overwrites a file, and a missing league is no league.
    const auto size = fs::file_size(copy);
    const RunResult again = run(dir.path(), {"--db", db, "--backup", copy.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
    EXPECT_EQ(fs::file_size(copy), size);
    const RunResult missing =
        run(dir.path(), {"--db", "sqlite:" + (dir.path() / "none.db").string(), "--backup",
                         (dir.path() / "b2.db").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "none.db"));
    EXPECT_FALSE(fs::exists(dir.path() / "b2.db"));
}

// A backup that fails part way (here the file size limit stops its writes)
// leaves neither the copy nor SQLite's journal of it behind.
TEST(BackupEndToEnd, AFailedBackupLeavesNoFileBehind) {
    vek::testing::TempDir dir;
    const std::string db = "sqlite:" + (dir.path() / "league.db").string();
    ServerProcess server(db, dir.path());
    for (int n = 0; n < 20; ++n)
        submitted(server.url(), game(n));
    const fs::path copy = dir.path() / "backup.db";
    // 16 blocks of 512 bytes; with SIGXFSZ ignored, writes beyond fail.
    vek::testing::ChildProgram limited(
        "/bin/sh",
        {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\"", VEK_LEAGUE_SERVER_EXE, "--db", db,
         "--backup", copy.string()},
        dir.path() / "limited.out", dir.path() / "limited.err");
    EXPECT_EQ(limited.wait(120s), 1) << vek::testing::read_file(dir.path() / "limited.err");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(copy.string() + "-journal"));
    // With room, the same backup is made.
    EXPECT_EQ(run(dir.path(), {"--db", db, "--backup", copy.string()}).status, 0);
    EXPECT_EQ(sqlite_rows(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(CopyEndToEnd, ASqliteLeagueMovesToPostgresqlWhole) {
    std::string why;
    const auto cluster = vek::testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    vek::testing::TempDir dir;
    const std::string sqlite = "sqlite:" + (dir.path() / "league.db").string();
    const std::string pg = cluster->create_database("league");
    std::string removed_key;
    {
        ServerProcess server(sqlite, dir.path());
        for (int n = 0; n < 12; ++n) {
            const Json reply = submitted(server.url(), game(n));
            ASSERT_EQ(reply["status"], "inserted") << reply;
            if (n == 5) removed_key = reply["game_key"];
        }
        // A lesser upload of a stored game: its digest is copied too.
        GameSpec spec = game_spec(0x5eed0000u + 3, "-m3");
        spec.snapshots = 15;
        submitted(server.url(), {payload(spec), 1000, spec.seed});
        ASSERT_EQ(
            run(dir.path(), {"--db", sqlite, "--delete-game", removed_key, "--reason", "위조"})
                .status,
            0);
        ASSERT_EQ(server.terminate(), 0);
    }

    const RunResult copy = run(dir.path(), {"--db", sqlite, "--copy-to", pg});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_NE(copy.err.find("copied 11 games, 12 digests, 1 removed games and 1 of their digests"),
              std::string::npos)
        << copy.err;
    EXPECT_NE(copy.err.find("checked the copy"), std::string::npos) << copy.err;

    // Two servers, one on each league, answer alike, byte for byte.
    ServerProcess on_sqlite(sqlite, dir.path());
    ServerProcess on_pg(pg, dir.path());
    for (const char* path : {"/season2/standings.json", "/season2/games.json?limit=500"}) {
        const auto a = get(on_sqlite.url(), path);
        const auto b = get(on_pg.url(), path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.body, b.body) << path;
    }
    // The moderation record came along: the removed game stays out.
    const Json refused = submitted(on_pg.url(), game(5));
    EXPECT_EQ(refused, (Json{{"status", "rejected"}, {"error", "위조"}}));
    EXPECT_EQ(run(dir.path(), {"--db", pg, "--list-removed"}).out,
              run(dir.path(), {"--db", sqlite, "--list-removed"}).out);

    // The PostgreSQL league now holds games: a second copy is refused.
    const RunResult again = run(dir.path(), {"--db", sqlite, "--copy-to", pg});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already holds games"), std::string::npos) << again.err;
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
}

// A copy while a server goes on taking uploads into the SQLite league: its
// writes wait for the copy and its check, which read the same league.
TEST(CopyEndToEnd, ACopyWhileUploadsGoOnMatchesWhatItCopied) {
    std::string why;
    const auto cluster = vek::testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    vek::testing::TempDir dir;
    const std::string sqlite = "sqlite:" + (dir.path() / "league.db").string();
    const std::string pg = cluster->create_database("league");
    ServerProcess server(sqlite, dir.path());
    std::atomic<std::size_t> acknowledged = 0;
    std::atomic<bool> writing = true;
    std::vector<std::jthread> uploaders;
    for (int t = 0; t < 2; ++t) {
        uploaders.emplace_back([&, t] {
            // Bounded: at most 150 games each. A write that waited too long
            // for the copy is answered 503.
            for (int i = 0; writing && i < 150; ++i) {
                const auto reply = submit(server.url(), game(1000 * (t + 1) + i));
                if (reply.ok && reply.status == 200) ++acknowledged;
            }
        });
    }
    ASSERT_TRUE(vek::testing::eventually([&] { return acknowledged >= 10; }, 60s));
    const std::size_t before = acknowledged;
    const RunResult copy = run(dir.path(), {"--db", sqlite, "--copy-to", pg});
    const std::size_t during = acknowledged;
    writing = false;
    uploaders.clear();
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_NE(copy.err.find("checked the copy"), std::string::npos) << copy.err;
    EXPECT_GT(during, before) << "no upload went on beside the copy";
    ServerProcess on_pg(pg, dir.path());
    EXPECT_GE(get_json(on_pg.url(), "/season2/games.json?limit=500")["games"].size(), before);
}

}  // namespace
