// The VFS that writes a transaction's log in one go, through plain SQLite
// connections: what a commit wrote is in the log file by the time the
// commit returns, to other connections and to a process that ends there.
#include "sqlite_log_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace vek::league {
namespace {

namespace fs = std::filesystem;

class Db {
  public:
    Db(const fs::path& file, const char* vfs) {
        EXPECT_EQ(
            sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
            SQLITE_OK);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void run(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr);
        std::string out;
        if (sqlite3_step(q) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(q, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(q);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// A log the database is never copied from, and a page cache of 50 pages.
void prepare(Db& db) {
    db.run("PRAGMA journal_mode = WAL");
    db.run("PRAGMA wal_autocheckpoint = 0");
    db.run("PRAGMA synchronous = NORMAL");
    db.run("PRAGMA cache_size = 50");
}

// Transactions small and large: one row; many rows of several pages each
// in one transaction larger than the cache, whose pages SQLite writes to the
// log before the commit and then again in place (with the checksums of the
// frames after them written again); updates of those rows. Another
// connection reads each commit at once; a process that ends right after the
// last commit, without closing anything, leaves a log the next one reads
// whole.
TEST(SqliteLogVfs, CommitsAreInTheLogWhenTheyReturn) {
    vek::testing::TempDir dir;
    const fs::path file = dir.path() / "log.db";
    {
        Db setup(file, nullptr);
        setup.run("PRAGMA journal_mode = WAL");
        setup.run("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Db writer(file, sqlite_log_vfs());
        Db reader(file, nullptr);
        prepare(writer);
        const auto same = [&](const char* sql) { return writer.text(sql) == reader.text(sql); };
        writer.run("INSERT INTO t VALUES (0, 'one')");
        bool ok = same("SELECT group_concat(v) FROM t");
        writer.run(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO t SELECT i, printf('%.*c', 5000 + i % 3000, 'a') FROM n; "
            "UPDATE t SET v = v || 'b' WHERE k % 7 = 0; UPDATE t SET v = 'c' || v WHERE k % 3 = 0; "
            "COMMIT");
        ok = ok && same("SELECT sum(length(v)) || ':' || count(*) FROM t");
        for (int round = 0; round < 20; ++round) {
            writer.run("UPDATE t SET v = v || 'd' WHERE k % 20 = " + std::to_string(round));
            ok = ok && same("SELECT sum(length(v)) FROM t");
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a reader saw a commit other than the writer did";

    Db after(file, nullptr);
    long long expected = 6;  // 'one', and a 'b', a 'c' and a 'd'
    for (int i = 1; i <= 2000; ++i)
        expected += 5000 + i % 3000 + (i % 7 == 0) + (i % 3 == 0) + 1;
    EXPECT_EQ(after.text("SELECT count(*) FROM t"), "2001");
    EXPECT_EQ(after.text("SELECT sum(length(v)) FROM t"), std::to_string(expected));
    EXPECT_EQ(after.text("PRAGMA integrity_check"), "ok");
}

// Work larger than the cache that is rolled back has had frames written (or
// gathered) past the log's end; they must never reach the file after the
// write lock is gone, where another connection's commit may now stand.
TEST(SqliteLogVfs, RolledBackFramesNeverOverwriteAnotherWritersCommit) {
    vek::testing::TempDir dir;
    const fs::path file = dir.path() / "log.db";
    Db ours(file, sqlite_log_vfs());
    Db other(file, nullptr);
    prepare(ours);
    ours.run("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    ours.run("INSERT INTO t VALUES (0, 'zero')");
    for (int round = 0; round < 5; ++round) {
        // As the store runs a job that fails: its savepoint is rolled back
        // and the transaction commits what is left, here nothing.
        ours.run("BEGIN IMMEDIATE; SAVEPOINT job");
        ours.run(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
            "INSERT INTO t SELECT 1000 * " +
            std::to_string(round + 1) + " + i, printf('%.*c', 3000 + 97 * i, 'r') FROM n");
        ours.run("ROLLBACK TO job; RELEASE job; COMMIT");
        other.run("INSERT INTO t VALUES (" + std::to_string(round + 1) + ", 'theirs')");
        // Our connection reads again: nothing of the rolled-back work may be
        // written now, over the other connection's frames.
        EXPECT_EQ(ours.text("SELECT count(*) FROM t"), std::to_string(round + 2));
    }
    Db after(file, nullptr);
    EXPECT_EQ(after.text("SELECT group_concat(v) FROM t WHERE k > 0"),
              "theirs,theirs,theirs,theirs,theirs");
    EXPECT_EQ(after.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vek::league
