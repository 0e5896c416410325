#include "sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "migrations.h"
#include "sqlite_log_vfs.h"
#include "store_support.h"

namespace vek::league {

namespace {

constexpr std::size_t MAX_IDLE_READERS = 8;
// Threads that sync the log: several syncs may run at once, each for the
// batches committed before it began.
constexpr int SYNC_THREADS = 4;
// The log is copied into the database by a thread of its own once it holds
// this many pages, so that commits never wait for the copy and its syncs.
constexpr int CHECKPOINT_PAGES = 1000;

// Failures that may pass: another process holds the lock, the disk is full
// or failing, the file cannot be opened right now.
bool is_temporary(int code) {
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void fail(sqlite3* db, int code, std::string_view doing) {
    std::string message = "SQLite: " + std::string(doing) + ": " +
                          (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    if (is_temporary(code)) throw StoreUnavailable(message);
    throw std::runtime_error(message);
}

// One use of a prepared statement: bound, stepped, and reset when it ends
// (so that a reader holds no snapshot between uses). Bound texts must live
// as long as the query.
class Query {
  public:
    Query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    ~Query() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Query& bind(int index, std::string_view text) {
        check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC,
                                  SQLITE_UTF8));
        return *this;
    }
    Query& bind_blob(int index, std::string_view bytes) {
        check(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
        return *this;
    }
    Query& bind_null(int index) {
        check(sqlite3_bind_null(statement_, index));
        return *this;
    }
    // True with a row to read, false when the statement is done.
    bool step() {
        const int code = sqlite3_step(statement_);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        fail(db_, code, sqlite3_sql(statement_));
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // The bytes of a text or blob column.
    std::string bytes(int column) {
        const void* data = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
    }

  private:
    void check(int code) {
        if (code != SQLITE_OK) fail(db_, code, "binding a value");
    }
    sqlite3* db_;
    sqlite3_stmt* statement_;
};

// One connection with its prepared statements, used by one thread at a time.
class Connection {
  public:
    Connection(const std::string& path, int flags) {
        const int code =
            sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, sqlite_log_vfs());
        if (code != SQLITE_OK) {
            const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw StoreUnavailable("SQLite: cannot open " + path + ": " + message);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, SQLITE_BUSY_TIMEOUT_MS);
        try {
            // The log is synced at checkpoints (so the file is never damaged)
            // and, for durability, after every commit by the store itself.
            run("PRAGMA synchronous = NORMAL");
            run("PRAGMA foreign_keys = ON");
        } catch (...) {
            close();
            throw;
        }
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `sql` is a literal: its address keys the statement cache.
    Query query(const char* sql) {
        sqlite3_stmt*& statement = statements_[sql];
        if (statement == nullptr) {
            const int code =
                sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
            if (code != SQLITE_OK) {
                statements_.erase(sql);
                fail(db_, code, sql);
            }
        }
        return Query(db_, statement);
    }
    // Runs a statement that returns no rows (or whose rows do not matter).
    void run(const char* sql) {
        Query q = query(sql);
        while (q.step()) {
        }
    }
    // Runs a script of statements, unprepared.
    void script(std::string_view sql) {
        const std::string text(sql);
        const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) fail(db_, code, "running the schema");
    }
    int changes() const { return sqlite3_changes(db_); }
    // The name of the database's write-ahead log.
    std::string wal_file() const { return sqlite3_filename_wal(sqlite3_db_filename(db_, "main")); }
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    // Calls `hook` after each commit with the number of pages in the log;
    // this replaces SQLite's own copying of the log into the database.
    void on_commit(int (*hook)(void*, sqlite3*, const char*, int), void* argument) {
        sqlite3_wal_hook(db_, hook, argument);
    }
    // Copies what it can of the log into the database, without waiting for
    // readers or writers; a failure is left for the next call.
    void checkpoint() {
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }

  private:
    void close() {
        for (auto& [sql, statement] : statements_)
            sqlite3_finalize(statement);
        statements_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

void bump_generation(Connection& c) {
    c.run("UPDATE generation SET value = value + 1 WHERE id = 1");
}

// Applies the migrations above the database's version, in one transaction.
void migrate(Connection& c) {
    const auto migrations = sqlite_migrations();
    const int latest = migrations.back().version;
    c.run("BEGIN IMMEDIATE");
    try {
        c.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        std::optional<std::int64_t> stored;
        {
            Query q = c.query("SELECT version FROM schema_version");
            if (q.step()) stored = q.integer(0);
        }
        if (!stored) c.run("INSERT INTO schema_version (version) VALUES (0)");
        const std::int64_t version = stored.value_or(0);
        if (version > latest) {
            throw std::runtime_error("the database's schema version " + std::to_string(version) +
                                     " is newer than this program's " + std::to_string(latest));
        }
        for (const Migration& m : migrations) {
            if (m.version > version) c.script(m.sql);
        }
        c.query("UPDATE schema_version SET version = ?").bind(1, std::int64_t{latest}).step();
        c.run("COMMIT");
    } catch (...) {
        if (c.in_transaction()) c.script("ROLLBACK");
        throw;
    }
}

// The verdict's statements on the writer's connection; the write lock is the
// file's, taken by BEGIN IMMEDIATE.
class SqliteVerdict : public VerdictTransaction {
  public:
    explicit SqliteVerdict(Connection& c) : c_(c) {}

    std::optional<GameSummary> game_of_digest(std::string_view content_sha256) override {
        Query q = c_.query(
            "SELECT g.game_key, g.score, g.is_valid, g.is_complete, g.snapshot_count, "
            "g.duration_ms FROM digests d JOIN games g ON g.game_key = d.game_key "
            "WHERE d.content_sha256 = ?");
        return summary(q.bind(1, content_sha256));
    }
    std::optional<GameSummary> game_for_update(std::string_view game_key) override {
        Query q = c_.query(
            "SELECT game_key, score, is_valid, is_complete, snapshot_count, duration_ms "
            "FROM games WHERE game_key = ?");
        return summary(q.bind(1, game_key));
    }
    void insert_game(const Upload& u, std::int64_t now_us) override {
        const std::string players = encode_players(u.players);
        Query q = c_.query(
            "INSERT INTO games (game_key, record_json, payload_gz, is_valid, score, is_complete, "
            "snapshot_count, duration_ms, winner_team, players, registered_at_us, updated_at_us) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)");
        bind_game(q, u, players).bind(11, now_us).step();
    }
    void replace_game(const Upload& u, std::int64_t now_us) override {
        const std::string players = encode_players(u.players);
        Query q = c_.query(
            "UPDATE games SET record_json = ?2, payload_gz = ?3, is_valid = ?4, score = ?5, "
            "is_complete = ?6, snapshot_count = ?7, duration_ms = ?8, winner_team = ?9, "
            "players = ?10, updated_at_us = ?11 WHERE game_key = ?1");
        bind_game(q, u, players).bind(11, now_us).step();
    }
    void add_digest(std::string_view content_sha256, std::string_view game_key) override {
        c_.query("INSERT INTO digests (content_sha256, game_key) VALUES (?, ?)")
            .bind(1, content_sha256)
            .bind(2, game_key)
            .step();
    }

  private:
    static std::optional<GameSummary> summary(Query& q) {
        if (!q.step()) return std::nullopt;
        return GameSummary{
            q.bytes(0),
            q.bytes(1),
            q.integer(2) != 0,
            {static_cast<int>(q.integer(3)), from_column(q.integer(4)), from_column(q.integer(5))}};
    }
    static Query& bind_game(Query& q, const Upload& u, const std::string& players) {
        q.bind(1, u.game_key)
            .bind(2, u.record_json)
            .bind_blob(3, u.payload_gz)
            .bind(4, std::int64_t{u.is_valid})
            .bind(5, u.score)
            .bind(6, std::int64_t{u.completeness.is_complete})
            .bind(7, to_column(u.completeness.snapshot_count))
            .bind(8, to_column(u.completeness.duration_ms))
            .bind_blob(10, players);
        if (u.winner_team) {
            q.bind(9, std::int64_t{*u.winner_team});
        } else {
            q.bind_null(9);
        }
        return q;
    }
    Connection& c_;
};

StoredGame stored_game(Query& q) {
    return StoredGame{q.bytes(0), q.bytes(1), q.integer(2) != 0, q.integer(3), q.integer(4)};
}

class SqliteStore : public Store {
  public:
    explicit SqliteStore(std::string path)
        : path_(std::move(path)),
          writer_(std::make_unique<Connection>(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        // Changing the journal mode answers "busy" at once, without the busy
        // handler, while another process opens the same new file: retry
        // for as long as the busy timeout.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(SQLITE_BUSY_TIMEOUT_MS);
        for (;;) {
            try {
                Query q = writer_->query("PRAGMA journal_mode = WAL");
                if (!q.step() || q.bytes(0) != "wal")
                    throw std::runtime_error("SQLite: " + path_ + " cannot be put in WAL mode");
                break;
            } catch (const StoreUnavailable&) {
                if (std::chrono::steady_clock::now() >= deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        migrate(*writer_);
        auto checkpointer = std::make_unique<Connection>(path_, SQLITE_OPEN_READWRITE);
        // The writer connection keeps the log in place while the store lives.
        wal_fd_ = ::open(writer_->wal_file().c_str(), O_RDONLY | O_CLOEXEC);
        if (wal_fd_ < 0 || ::fdatasync(wal_fd_) != 0) {
            const std::string error = std::strerror(errno);
            if (wal_fd_ >= 0) ::close(wal_fd_);
            throw std::runtime_error("SQLite: cannot sync " + writer_->wal_file() + ": " + error);
        }
        writer_->on_commit(&SqliteStore::committed, this);
        thread_ = std::thread([this] { write_loop(); });
        for (int i = 0; i < SYNC_THREADS; ++i)
            syncers_.emplace_back([this] { sync_loop(); });
        checkpointer_ = std::thread([this, c = std::move(checkpointer)] { checkpoint_loop(*c); });
    }
    ~SqliteStore() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_one();
        thread_.join();
        {
            std::lock_guard lock(checkpoint_mutex_);
            checkpoint_stopping_ = true;
        }
        checkpoint_wanted_.notify_one();
        checkpointer_.join();
        {
            std::lock_guard lock(mutex_);
            syncers_stopping_ = true;
        }
        to_sync_.notify_all();
        for (std::thread& t : syncers_)
            t.join();
        ::close(wal_fd_);
    }

    SubmitResult submit(const Upload& upload, std::int64_t now_us) override {
        SubmitResult result;
        write([&](Connection& c) {
            SqliteVerdict transaction(c);
            result = judge(transaction, upload, now_us);
            return changes_game(result.verdict);
        });
        return result;
    }

    std::optional<StoredGame> game(std::string_view game_key) override {
        return read([&](Connection& c) -> std::optional<StoredGame> {
            Query q = c.query(
                "SELECT game_key, record_json, is_valid, registered_at_us, updated_at_us "
                "FROM games WHERE game_key = ?");
            if (!q.bind(1, game_key).step()) return std::nullopt;
            return stored_game(q);
        });
    }

    std::vector<StoredGame> recent_games(int limit) override {
        return read([&](Connection& c) {
            std::vector<StoredGame> games;
            Query q = c.query(
                "SELECT game_key, record_json, is_valid, registered_at_us, updated_at_us "
                "FROM games ORDER BY registered_at_us DESC, game_key LIMIT ?");
            q.bind(1, std::int64_t{std::max(limit, 0)});
            while (q.step())
                games.push_back(stored_game(q));
            return games;
        });
    }

    std::vector<RankedGame> ranked_games(const Window& window) override {
        const auto range = inclusive_range(window);
        if (!range) return {};
        return read([&](Connection& c) {
            std::vector<RankedGame> games;
            Query q = c.query(
                "SELECT game_key, registered_at_us, winner_team, players FROM games "
                "WHERE is_valid = 1 AND registered_at_us BETWEEN ? AND ? "
                "ORDER BY registered_at_us, game_key");
            q.bind(1, range->first).bind(2, range->last);
            while (q.step()) {
                games.push_back(RankedGame{q.bytes(0), q.integer(1),
                                           q.is_null(2) ? 0 : q.integer(2),
                                           decode_players(q.bytes(3))});
            }
            return games;
        });
    }

    std::uint64_t game_count() override {
        return read([](Connection& c) {
            Query q = c.query("SELECT count(*) FROM games");
            return q.step() ? from_column(q.integer(0)) : 0;
        });
    }

    std::uint64_t generation() override {
        return read([](Connection& c) {
            Query q = c.query("SELECT value FROM generation WHERE id = 1");
            return q.step() ? from_column(q.integer(0)) : 0;
        });
    }

    bool ping() override { return answers(*this); }

    bool delete_game(std::string_view game_key) override {
        bool found = false;
        write([&](Connection& c) {
            c.query("DELETE FROM digests WHERE game_key = ?").bind(1, game_key).step();
            c.query("DELETE FROM games WHERE game_key = ?").bind(1, game_key).step();
            found = c.changes() > 0;
            return found;
        });
        return found;
    }

    std::size_t reanalyse(
        const std::function<std::optional<Upload>(const StoredPayload&)>& rebuild) override {
        std::size_t rebuilt = 0;
        write([&](Connection& c) {
            std::vector<std::string> keys;
            {
                Query q = c.query("SELECT game_key FROM games ORDER BY game_key");
                while (q.step())
                    keys.push_back(q.bytes(0));
            }
            for (const std::string& key : keys) {
                StoredPayload stored{key, {}, {}};
                std::int64_t updated_at_us = 0;
                {
                    Query q = c.query(
                        "SELECT record_json, payload_gz, updated_at_us FROM games "
                        "WHERE game_key = ?");
                    if (!q.bind(1, key).step()) continue;
                    stored.record_json = q.bytes(0);
                    stored.payload_gz = q.bytes(1);
                    updated_at_us = q.integer(2);
                }
                std::optional<Upload> upload = rebuild(stored);
                if (!upload) continue;
                upload->game_key = key;
                upload->payload_gz = std::move(stored.payload_gz);
                SqliteVerdict(c).replace_game(*upload, updated_at_us);
                ++rebuilt;
            }
            return rebuilt > 0;
        });
        return rebuilt;
    }

  private:
    // A write waiting for the writer thread; `run` says whether it changed a
    // game.
    struct WriteJob {
        std::function<bool(Connection&)> run;
        std::exception_ptr error;
        bool done = false;
        std::condition_variable finished;  // its caller alone waits here
    };

    // Shared with the thread that ends it, which may still be waking its
    // caller when the caller, already awake, returns.
    using Job = std::shared_ptr<WriteJob>;

    void write(std::function<bool(Connection&)> run) {
        const auto job = std::make_shared<WriteJob>(std::move(run), nullptr, false);
        std::unique_lock lock(mutex_);
        queue_.push_back(job);
        queued_.notify_one();
        job->finished.wait(lock, [&] { return job->done; });
        if (job->error) std::rethrow_exception(job->error);
    }

    void write_loop() {
        for (;;) {
            std::vector<Job> batch;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                batch.assign(queue_.begin(), queue_.end());
                queue_.clear();
            }
            run_batch(batch);
            {
                std::lock_guard lock(mutex_);
                unsynced_.insert(unsynced_.end(), batch.begin(), batch.end());
            }
            to_sync_.notify_one();
        }
    }

    // Syncs the log for the jobs committed so far and lets their callers
    // go: a job is answered only once its commit is on disk. While one
    // thread waits for the disk, the writer commits the next batch and
    // another thread syncs it.
    void sync_loop() {
        for (;;) {
            std::vector<Job> jobs;
            {
                std::unique_lock lock(mutex_);
                to_sync_.wait(lock, [&] { return syncers_stopping_ || !unsynced_.empty(); });
                if (unsynced_.empty()) return;
                jobs.swap(unsynced_);
            }
            const bool synced = ::fdatasync(wal_fd_) == 0;
            const std::string error = synced ? "" : std::strerror(errno);
            {
                std::lock_guard lock(mutex_);
                for (const Job& job : jobs) {
                    if (!synced && !job->error) {
                        job->error = std::make_exception_ptr(
                            StoreUnavailable("SQLite: cannot sync the log: " + error));
                    }
                    job->done = true;
                }
            }
            // Each caller alone, once the lock is free for it to take.
            for (const Job& job : jobs)
                job->finished.notify_one();
        }
    }

    // After each commit of the writer, with the pages now in the log.
    static int committed(void* self, sqlite3*, const char*, int pages) {
        auto& store = *static_cast<SqliteStore*>(self);
        // Under a load that never pauses, the checkpoint thread never finds
        // the log wholly copied at the start of a commit, which is when the
        // log may start over: at its limit the writer copies the little left
        // itself, between commits.
        if (pages >= SQLITE_LOG_MAX_PAGES) {
            store.writer_->checkpoint();
        } else if (pages >= CHECKPOINT_PAGES) {
            {
                std::lock_guard lock(store.checkpoint_mutex_);
                store.checkpoint_due_ = true;
            }
            store.checkpoint_wanted_.notify_one();
        }
        return SQLITE_OK;
    }

    void checkpoint_loop(Connection& c) {
        for (;;) {
            {
                std::unique_lock lock(checkpoint_mutex_);
                checkpoint_wanted_.wait(lock,
                                        [&] { return checkpoint_stopping_ || checkpoint_due_; });
                if (checkpoint_stopping_) return;
                checkpoint_due_ = false;
            }
            c.checkpoint();
        }
    }

    // One transaction for the whole batch, one savepoint per job, one commit.
    void run_batch(const std::vector<Job>& batch) {
        Connection& c = *writer_;
        std::exception_ptr lost;  // the transaction failed: no job's work stays
        try {
            c.run("BEGIN IMMEDIATE");
        } catch (...) {
            lost = std::current_exception();
        }
        bool changed = false;
        for (const Job& job : batch) {
            if (lost) break;
            try {
                c.run("SAVEPOINT job");
                changed = job->run(c) || changed;
                c.run("RELEASE job");
            } catch (...) {
                job->error = std::current_exception();
                if (!c.in_transaction()) {
                    lost = job->error;
                    break;
                }
                try {
                    c.run("ROLLBACK TO job");
                    c.run("RELEASE job");
                } catch (...) {
                    lost = std::current_exception();
                }
            }
        }
        if (!lost) {
            try {
                if (changed) bump_generation(c);
                c.run("COMMIT");
            } catch (...) {
                lost = std::current_exception();
            }
        }
        if (!lost) return;
        if (c.in_transaction()) {
            try {
                c.run("ROLLBACK");
            } catch (...) {
            }
        }
        for (const Job& job : batch) {
            if (!job->error) job->error = lost;
        }
    }

    template <typename F>
    std::invoke_result_t<F&, Connection&> read(F&& f) {
        std::unique_ptr<Connection> c = take_reader();
        auto give_back = [&] {
            std::lock_guard lock(readers_mutex_);
            if (readers_.size() < MAX_IDLE_READERS) readers_.push_back(std::move(c));
        };
        try {
            auto result = f(*c);
            give_back();
            return result;
        } catch (...) {
            give_back();
            throw;
        }
    }

    std::unique_ptr<Connection> take_reader() {
        {
            std::lock_guard lock(readers_mutex_);
            if (!readers_.empty()) {
                auto c = std::move(readers_.back());
                readers_.pop_back();
                return c;
            }
        }
        return std::make_unique<Connection>(path_, SQLITE_OPEN_READWRITE);
    }

    std::string path_;
    std::unique_ptr<Connection> writer_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
    int wal_fd_ = -1;
    std::vector<Job> unsynced_;  // committed, waiting for a sync
    std::condition_variable to_sync_;
    bool syncers_stopping_ = false;
    std::vector<std::thread> syncers_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_wanted_;
    bool checkpoint_due_ = false;
    bool checkpoint_stopping_ = false;
    std::thread checkpointer_;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Connection>> readers_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path) {
    return std::make_unique<SqliteStore>(path);
}

}  // namespace vek::league
