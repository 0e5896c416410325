#include "league_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pqxx/pqxx>
#include <stdexcept>
#include <thread>
#include <vector>

#include "migrations.h"
#include "pg_store.h"
#include "sqlite_store.h"
#include "store_support.h"

namespace vek::league {

namespace {

// A SQLite connection that closes itself, without the store's settings
// (the log mode among them), which a backup's file must not take.
class SqliteFile {
  public:
    SqliteFile(const std::string& path, int flags) {
        const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (code != SQLITE_OK) fail("cannot open " + path);
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, SQLITE_BUSY_TIMEOUT_MS);
    }
    ~SqliteFile() { sqlite3_close_v2(db_); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    sqlite3* get() const { return db_; }
    void run(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }
    [[noreturn]] void fail(const std::string& doing) const {
        throw std::runtime_error("SQLite: " + doing + ": " +
                                 (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
    }

  private:
    sqlite3* db_ = nullptr;
};

void need_league(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw std::runtime_error("no SQLite league at " + path);
}

void sync_path(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced)
        throw std::runtime_error("cannot sync " + path.string() + ": " + std::strerror(error));
}

// A table as the copy moves it: its columns, those holding bytes apart.
struct Table {
    std::string name;
    std::vector<std::string> columns;
};

bool holds_bytes(const std::string& column) {
    return column == "players" || column == "payload_gz";
}

std::vector<std::string> split_columns(std::string_view list) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(", ", start), list.size());
        out.emplace_back(list.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// In the order the foreign keys need.
std::vector<Table> tables() {
    const std::vector<std::string> row = split_columns(GAME_ROW_COLUMNS);
    std::vector<std::string> games = {"game_key"};
    games.insert(games.end(), row.begin(), row.end());
    std::vector<std::string> removed = {"game_key", "removed_at_us", "removed_by", "reason"};
    removed.insert(removed.end(), row.begin(), row.end());
    return {{"games", games},
            {"digests", {"content_sha256", "game_key"}},
            {"removed_games", removed},
            {"removed_digests", {"content_sha256", "game_key"}}};
}

// Bytes travel as hexadecimal text, every other value as its text.
std::string select_sql(const Table& t) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += holds_bytes(t.columns[i]) ? "hex(" + t.columns[i] + ")" : t.columns[i];
    }
    return sql + " FROM " + t.name + " ORDER BY 1";
}

std::string insert_sql(const Table& t) {
    std::string names;
    std::string values;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const std::string sep = i > 0 ? ", " : "";
        const std::string param = "$" + std::to_string(i + 1);
        names += sep + t.columns[i];
        values += sep + (holds_bytes(t.columns[i]) ? "decode(" + param + ", 'hex')" : param);
    }
    return "INSERT INTO " + t.name + " (" + names + ") VALUES (" + values + ")";
}

// Copies every row of `t` from `from` to `w`; how many.
std::size_t copy_table(SqliteFile& from, pqxx::work& w, const Table& t) {
    w.conn().prepare("copy_" + t.name, insert_sql(t));
    sqlite3_stmt* q = nullptr;
    const std::string select = select_sql(t);
    if (sqlite3_prepare_v2(from.get(), select.c_str(), -1, &q, nullptr) != SQLITE_OK)
        from.fail(select);
    std::size_t rows = 0;
    int code = SQLITE_OK;
    try {
        const int n = static_cast<int>(t.columns.size());
        std::vector<std::string> texts(static_cast<std::size_t>(n));
        std::vector<const char*> values(static_cast<std::size_t>(n));
        while ((code = sqlite3_step(q)) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i) {
                const auto at = static_cast<std::size_t>(i);
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
                if (text != nullptr)
                    texts[at].assign(text, static_cast<std::size_t>(sqlite3_column_bytes(q, i)));
                values[at] = text == nullptr ? nullptr : texts[at].c_str();
            }
            w.exec_prepared("copy_" + t.name, pqxx::prepare::make_dynamic_params(values));
            ++rows;
        }
    } catch (...) {
        sqlite3_finalize(q);
        throw;
    }
    sqlite3_finalize(q);
    if (code != SQLITE_DONE) from.fail(select);
    return rows;
}

}  // namespace

void backup_sqlite(const std::string& path, const std::filesystem::path& to) {
    need_league(path);
    const auto exists = [&] {
        return std::runtime_error("cannot create " + to.string() +
                                  ": the file exists; a backup never overwrites one");
    };
    if (std::filesystem::exists(to)) throw exists();
    // Copied into a file of its own beside the backup, synced, and only then
    // given the backup's name: a copy cut short never looks like a backup.
    std::string partial = to.string() + ".partial-XXXXXX";
    const int fd = ::mkstemp(partial.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a file beside " + to.string() + ": " +
                                 std::strerror(errno));
    ::fchmod(fd, 0644);  // as readable as a file the server's user creates
    ::close(fd);
    const std::filesystem::path folder =
        to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    try {
        {
            SqliteFile source(path, SQLITE_OPEN_READWRITE);
            SqliteFile copy(partial, SQLITE_OPEN_READWRITE);
            sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
            if (backup == nullptr) copy.fail("starting the backup");
            // All pages in one step: one read transaction of the source, which
            // WAL lets its writers go on beside, so the copy is one snapshot.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(SQLITE_BUSY_TIMEOUT_MS);
            int code = SQLITE_OK;
            while ((code = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY ||
                   code == SQLITE_LOCKED) {
                if (std::chrono::steady_clock::now() >= deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            sqlite3_backup_finish(backup);
            if (code != SQLITE_DONE) copy.fail("copying " + path);
        }
        sync_path(partial);
        // link() never replaces a file that appeared meanwhile.
        if (::link(partial.c_str(), to.c_str()) != 0) {
            if (errno == EEXIST) throw exists();
            throw std::runtime_error("cannot create " + to.string() + ": " + std::strerror(errno));
        }
    } catch (...) {
        std::error_code error;
        std::filesystem::remove(partial + "-journal", error);
        std::filesystem::remove(partial, error);
        throw;
    }
    std::error_code error;
    std::filesystem::remove(partial, error);
    // The backup's entry in the folder on disk.
    sync_path(folder);
}

CopiedRows copy_sqlite_to_postgresql(const std::string& path, const std::string& url,
                                     const CopyCheck& check) {
    need_league(path);
    // Both schemas at this program's latest version; the SQLite store stays
    // open for the check, since opening one waits for the write lock.
    const auto sqlite_store = open_sqlite_store(path);
    const auto pg_store = open_pg_store(url);
    try {
        SqliteFile from(path, SQLITE_OPEN_READWRITE);
        pqxx::connection c(url);
        pqxx::work w(c);
        // Servers already on the PostgreSQL league wait until the copy is in.
        w.exec("LOCK TABLE games, digests, removed_games, removed_digests IN EXCLUSIVE MODE");
        const int version = w.exec("SELECT version FROM schema_version")[0][0].as<int>();
        if (version != postgresql_migrations().back().version)
            throw std::runtime_error("the PostgreSQL league is not at this program's schema");
        if (!w.exec("SELECT 1 FROM games UNION ALL SELECT 1 FROM removed_games LIMIT 1").empty())
            throw std::runtime_error(
                "the PostgreSQL league already holds games: copy into an "
                "empty one");
        CopiedRows rows;
        // The SQLite league's writers wait until the check is done, so that
        // the copy and the check read the same league.
        from.run("BEGIN IMMEDIATE");
        const std::vector<Table> all = tables();
        std::size_t* counts[] = {&rows.games, &rows.digests, &rows.removed_games,
                                 &rows.removed_digests};
        for (std::size_t i = 0; i < all.size(); ++i)
            *counts[i] = copy_table(from, w, all[i]);
        // Servers on the PostgreSQL league see new games.
        w.exec("UPDATE generation SET value = value + 1 WHERE slot = 0");
        w.commit();
        check(rows, *sqlite_store, *pg_store);
        from.run("ROLLBACK");
        return rows;
    } catch (const pqxx::failure& e) {
        throw std::runtime_error("PostgreSQL: " + first_line(e.what()));
    }
}

}  // namespace vek::league
