/*
 * Implements the Store interface over one SQLite file. The constructor opens the writer's
 * connection, switches it to WAL, migrates the schema and, after a successful truncating
 * checkpoint, makes one commit; only then does it hand the connection to sqlite::Writer. Writes
 * (submit, remove, restore, reanalyse) go to that writer as closures, which run inside its
 * transaction and return whether they changed anything. Reads borrow a pooled connection through
 * read and take_reader. SqliteVerdict lets judge check and record an upload through statements on
 * the writer's connection, inside that same transaction.
 */
#include "sqlite_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "migrations.h"
#include "sqlite_connection.h"
#include "sqlite_writer.h"
#include "store_support.h"

namespace vek::league {

namespace {

using sqlite::Connection;
using sqlite::Query;

// Readers returned beyond this many are not kept: the unique_ptr in read still owns them and
// closes them when read returns.
constexpr std::size_t MAX_IDLE_READERS = 8;
// Games rebuilt per transaction by reanalyse.
constexpr std::size_t REANALYSE_GAMES = 24;

// Applies the migrations above the database's version, in one transaction.
void migrate(Connection& c) {
    // back() needs at least one migration; the last entry's version becomes the target, and
    // migrations run in list order.
    const auto migrations = sqlite_migrations();
    const int latest = migrations.back().version;
    // Taking the write lock before reading the version keeps two processes from both reading the
    // same old version and running the same scripts.
    c.run("BEGIN IMMEDIATE");
    try {
        c.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        std::optional<std::int64_t> stored;
        {
            Query q = c.query("SELECT version FROM schema_version");
            if (q.step()) stored = q.integer(0);
        }
        // A new database gets a row, so that the UPDATE below has one to set.
        if (!stored) c.run("INSERT INTO schema_version (version) VALUES (0)");
        const std::int64_t version = stored.value_or(0);
        // A newer schema is refused rather than used; the catch below rolls back the table and row
        // just created.
        if (version > latest) {
            throw std::runtime_error("the database's schema version " + std::to_string(version) +
                                     " is newer than this program's " + std::to_string(latest));
        }
        for (const Migration& m : migrations) {
            if (m.version > version) c.script(m.sql);
        }
        // For example, stored 3 and latest 5: migrations 4 and 5 run, then 5 is stored. When none
        // run, the same version is written again.
        c.query("UPDATE schema_version SET version = ?").bind(1, std::int64_t{latest}).step();
        c.run("COMMIT");
    } catch (...) {
        // If BEGIN itself failed there is no transaction, and a ROLLBACK would fail too.
        if (c.in_transaction()) c.script("ROLLBACK");
        throw;
    }
}

// The verdict's statements on the writer's connection; the write lock is the
// file's, taken by BEGIN IMMEDIATE.
class SqliteVerdict : public VerdictTransaction {
  public:
    // Holds only a reference: it is built inside a write closure and must not outlive it.
    explicit SqliteVerdict(Connection& c) : c_(c) {}

    // Finds a game through the content hash of an earlier upload.
    std::optional<GameSummary> game_of_digest(std::string_view content_sha256) override {
        Query q = c_.query(
            "SELECT g.game_key, g.score, g.is_valid, g.is_complete, g.snapshot_count, "
            "g.duration_ms FROM digests d JOIN games g ON g.game_key = d.game_key "
            "WHERE d.content_sha256 = ?");
        return summary(q.bind(1, content_sha256));
    }
    // A plain read: the write lock taken by BEGIN IMMEDIATE keeps the row unchanged until the
    // insert or replace that follows.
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
        // ?11 fills both time columns, so a new game's registered and updated times are equal.
        bind_game(q, u, players).bind(11, now_us).step();
    }
    void replace_game(const Upload& u, std::int64_t now_us) override {
        const std::string players = encode_players(u.players);
        Query q = c_.query(
            "UPDATE games SET record_json = ?2, payload_gz = ?3, is_valid = ?4, score = ?5, "
            "is_complete = ?6, snapshot_count = ?7, duration_ms = ?8, winner_team = ?9, "
            "players = ?10, updated_at_us = ?11 WHERE game_key = ?1");
        // registered_at_us is not touched, so a replaced game keeps its place in the registration
        // order.
        bind_game(q, u, players).bind(11, now_us).step();
    }
    void add_digest(std::string_view content_sha256, std::string_view game_key) override {
        c_.query("INSERT INTO digests (content_sha256, game_key) VALUES (?, ?)")
            .bind(1, content_sha256)
            .bind(2, game_key)
            .step();
    }
    std::optional<std::string> removal_reason(std::string_view content_sha256,
                                              std::string_view game_key) override {
        // Matches a removal either by the game's own key or through a removed digest of the same
        // content; LIMIT 1 applies to the whole union.
        Query q = c_.query(
            "SELECT reason FROM removed_games WHERE game_key = ?2 UNION ALL "
            "SELECT r.reason FROM removed_digests d JOIN removed_games r "
            "ON r.game_key = d.game_key WHERE d.content_sha256 = ?1 LIMIT 1");
        if (!q.bind(1, content_sha256).bind(2, game_key).step()) return std::nullopt;
        return q.bytes(0);
    }

  private:
    // Column order must match both SELECTs above: key, score, validity, completeness, snapshot
    // count, duration.
    static std::optional<GameSummary> summary(Query& q) {
        if (!q.step()) return std::nullopt;
        return GameSummary{
            q.bytes(0),
            q.bytes(1),
            q.integer(2) != 0,
            {static_cast<int>(q.integer(3)), from_column(q.integer(4)), from_column(q.integer(5))}};
    }
    // Binds ?1 to ?10 only; the caller binds ?11. A game with no winner stores NULL in ?9, which
    // ranked_games reads back as 0.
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

// Reads columns 0 to 4 in this order. Each caller's SELECT lists them first; removals adds its own
// columns from 5.
StoredGame stored_game(Query& q) {
    return StoredGame{q.bytes(0), q.bytes(1), q.integer(2) != 0, q.integer(3), q.integer(4)};
}

// nullopt when the game is gone. That never equals a read time, so reanalyse skips removed games.
std::optional<std::int64_t> updated_at(Connection& c, std::string_view game_key) {
    Query q = c.query("SELECT updated_at_us FROM games WHERE game_key = ?");
    if (!q.bind(1, game_key).step()) return std::nullopt;
    return q.integer(0);
}

class SqliteStore : public Store {
  public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {
        auto writer =
            std::make_unique<Connection>(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Changing the journal mode answers "busy" at once, without the busy
        // handler, while another process opens the same new file: retry
        // for as long as the busy timeout.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(SQLITE_BUSY_TIMEOUT_MS);
        // Only StoreUnavailable is retried, every 10 ms until the deadline; the WAL refusal and
        // other errors leave at once.
        for (;;) {
            try {
                Query q = writer->query("PRAGMA journal_mode = WAL");
                if (!q.step() || q.bytes(0) != "wal")
                    throw std::runtime_error("SQLite: " + path_ + " cannot be put in WAL mode");
                break;
            } catch (const StoreUnavailable&) {
                if (std::chrono::steady_clock::now() >= deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Migration runs before the checkpoint, so the schema changes are among the pages copied
        // and synced.
        migrate(*writer);
        // After a failed sync of the log, frames of a refused commit may
        // still be in the log as the page cache holds them, though never
        // written to the disk: recovery takes them. Copying the log into the
        // database, synced, before the first acknowledgement keeps them and
        // what follows them from resting on those frames. A busy answer means
        // another process holds the database and its log.
        bool checkpointed = false;
        {
            // Done with before the commit below: a statement still open would
            // hold that commit back to its own end, past the checks.
            Query checkpoint = writer->query("PRAGMA wal_checkpoint(TRUNCATE)");
            // Column 0 is nonzero when the checkpoint was blocked; the extra commit below is then
            // skipped.
            checkpointed = checkpoint.step() && checkpoint.integer(0) == 0;
        }
        if (checkpointed) {
            // The log's truncation is not synced: until a commit syncs the
            // restarted log, a power cut could bring back its old synced
            // frames over the newer pages just copied. Hence one commit that
            // changes a page (the otherwise unused user_version).
            std::int64_t starts = 0;
            {
                // For example, a stored 4 becomes 5: every start that checkpoints increments the
                // value once.
                Query q = writer->query("PRAGMA user_version");
                if (q.step()) starts = q.integer(0);
            }
            // The value is a number built here, so it is pasted into the statement instead of
            // being bound.
            writer->run(("PRAGMA user_version = " + std::to_string(starts + 1)).c_str());
        }
        // The connection passes to the writer last. Its threads start in Writer's constructor, so
        // nothing else uses this connection from here on.
        writer_ = std::make_unique<sqlite::Writer>(path_, std::move(writer));
    }

    SubmitResult submit(const Upload& upload, std::int64_t now_us) override {
        SubmitResult result;
        // If another job in the same batch throws, the writer may run this closure again in a new
        // transaction; result is overwritten each time, so the verdict returned is the committed
        // one.
        write([&](Connection& c) {
            SqliteVerdict transaction(c);
            result = judge(transaction, upload, now_us);
            // The generation is bumped only when the verdict changed a game.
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
            // A negative limit is clamped to 0, which gives an empty list.
            q.bind(1, std::int64_t{std::max(limit, 0)});
            while (q.step())
                games.push_back(stored_game(q));
            return games;
        });
    }

    // Keyset paging in the order (registered_at_us DESC, game_key): for a key K registered at 100,
    // it returns games registered before 100, then those at 100 whose key sorts after K. An
    // unknown key makes the subqueries NULL, so no rows match.
    std::vector<StoredGame> games_after_key(std::string_view game_key, int limit) override {
        return read([&](Connection& c) {
            std::vector<StoredGame> games;
            // One statement, one snapshot; the index serves the order.
            Query q = c.query(
                "SELECT game_key, record_json, is_valid, registered_at_us, updated_at_us "
                "FROM games WHERE registered_at_us <= (SELECT registered_at_us FROM games "
                "WHERE game_key = ?1) AND NOT (registered_at_us = (SELECT registered_at_us FROM "
                "games WHERE game_key = ?1) AND game_key <= ?1) "
                "ORDER BY registered_at_us DESC, game_key LIMIT ?2");
            q.bind(1, game_key).bind(2, std::int64_t{std::max(limit, 0)});
            while (q.step())
                games.push_back(stored_game(q));
            return games;
        });
    }

    std::vector<RankedGame> ranked_games(const Window& window) override {
        const auto range = inclusive_range(window);
        // An empty window returns without taking a connection.
        if (!range) return {};
        return read([&](Connection& c) {
            std::vector<RankedGame> games;
            Query q = c.query(
                "SELECT game_key, registered_at_us, winner_team, players, updated_at_us "
                "FROM games WHERE is_valid = 1 AND registered_at_us BETWEEN ? AND ? "
                "ORDER BY registered_at_us, game_key");
            q.bind(1, range->first).bind(2, range->last);
            while (q.step()) {
                games.push_back(RankedGame{q.bytes(0), q.integer(1),
                                           q.is_null(2) ? 0 : q.integer(2),
                                           decode_players(q.bytes(3)), q.integer(4)});
            }
            return games;
        });
    }

    std::uint64_t game_count() override {
        return read([](Connection& c) {
            Query q = c.query("SELECT count(*) FROM games");
            // count(*) always yields a row; the fallback covers a failed step.
            return q.step() ? from_column(q.integer(0)) : 0;
        });
    }

    std::uint64_t generation() override {
        return read([](Connection& c) {
            Query q = c.query("SELECT value FROM generation WHERE id = 1");
            // 0 when the generation row is missing.
            return q.step() ? from_column(q.integer(0)) : 0;
        });
    }

    bool ping() override { return answers(*this); }

    bool remove_game(std::string_view game_key, std::int64_t now_us, std::string_view removed_by,
                     std::string_view reason) override {
        // Built once. ?1 is the key, and ?2 to ?4 are the removal's time, author and reason; the
        // other columns are copied as they stand.
        static const std::string copy_game =
            std::string(
                "INSERT INTO removed_games (game_key, removed_at_us, removed_by, reason, ") +
            GAME_ROW_COLUMNS + ") SELECT game_key, ?2, ?3, ?4, " + GAME_ROW_COLUMNS +
            " FROM games WHERE game_key = ?1";
        return move_game(
            game_key,
            [&](Connection& c) {
                c.query(copy_game.c_str())
                    .bind(1, game_key)
                    .bind(2, now_us)
                    .bind(3, removed_by)
                    .bind(4, reason)
                    .step();
            },
            {"INSERT INTO removed_digests (content_sha256, game_key) "
             "SELECT content_sha256, game_key FROM digests WHERE game_key = ?",
             "DELETE FROM digests WHERE game_key = ?", "DELETE FROM games WHERE game_key = ?"});
    }

    bool restore_game(std::string_view game_key) override {
        // The restored row keeps its registration and update times from before removal, so it
        // returns to the same place in the lists.
        static const std::string copy_game =
            std::string("INSERT INTO games (game_key, ") + GAME_ROW_COLUMNS +
            ") SELECT game_key, " + GAME_ROW_COLUMNS + " FROM removed_games WHERE game_key = ?";
        return move_game(
            game_key, [&](Connection& c) { c.query(copy_game.c_str()).bind(1, game_key).step(); },
            {"INSERT INTO digests (content_sha256, game_key) "
             "SELECT content_sha256, game_key FROM removed_digests WHERE game_key = ?",
             "DELETE FROM removed_digests WHERE game_key = ?",
             "DELETE FROM removed_games WHERE game_key = ?"});
    }

    std::vector<Removal> removals() override {
        return read([](Connection& c) {
            std::vector<Removal> out;
            Query q = c.query(
                "SELECT game_key, record_json, is_valid, registered_at_us, updated_at_us, "
                "removed_at_us, removed_by, reason FROM removed_games "
                "ORDER BY removed_at_us, game_key");
            while (q.step())
                out.push_back(Removal{stored_game(q), q.integer(5), q.bytes(6), q.bytes(7)});
            return out;
        });
    }

    std::optional<std::string> failure() override { return writer_->failure(); }

    // In short transactions, so that submits go on meanwhile; the rebuilds
    // run outside the writer, which takes only their writes.
    std::size_t reanalyse(
        const std::function<std::optional<Upload>(const StoredPayload&)>& rebuild) override {
        // Keys come from one snapshot: games added later are not reanalysed, and games removed
        // meanwhile are skipped when found is false.
        const std::vector<std::string> keys = read([](Connection& c) {
            std::vector<std::string> out;
            Query q = c.query("SELECT game_key FROM games ORDER BY game_key");
            while (q.step())
                out.push_back(q.bytes(0));
            return out;
        });
        std::size_t rebuilt = 0;
        for (std::size_t first = 0; first < keys.size(); first += REANALYSE_GAMES) {
            // Each with the update time it was read at.
            std::vector<std::pair<Upload, std::int64_t>> uploads;
            for (std::size_t i = first; i < std::min(keys.size(), first + REANALYSE_GAMES); ++i) {
                StoredPayload stored{keys[i], {}, {}};
                std::int64_t updated_at_us = 0;
                const bool found = read([&](Connection& c) {
                    Query q = c.query(
                        "SELECT record_json, payload_gz, updated_at_us FROM games "
                        "WHERE game_key = ?");
                    if (!q.bind(1, keys[i]).step()) return false;
                    stored.record_json = q.bytes(0);
                    stored.payload_gz = q.bytes(1);
                    updated_at_us = q.integer(2);
                    return true;
                });
                if (!found) continue;
                // rebuild runs with no connection held and outside the writer.
                std::optional<Upload> upload = rebuild(stored);
                if (!upload) continue;
                // Key and payload come from the stored row, so rebuild cannot change which game is
                // replaced or its payload.
                upload->game_key = keys[i];
                upload->payload_gz = std::move(stored.payload_gz);
                uploads.emplace_back(std::move(*upload), updated_at_us);
            }
            if (uploads.empty()) continue;
            std::size_t written = 0;
            write([&](Connection& c) {
                // Reset because the writer may run the closure again after another job in its
                // batch failed.
                written = 0;
                for (const auto& [upload, updated_at_us] : uploads) {
                    // A submit between the read and this write changes updated_at_us, so the newer
                    // upload is kept.
                    if (updated_at(c, upload.game_key) != updated_at_us) continue;  // resubmitted
                    // The time read is written back, so reanalysis leaves the update time
                    // unchanged.
                    SqliteVerdict(c).replace_game(upload, updated_at_us);
                    ++written;
                }
                // The generation is bumped only when at least one game was replaced.
                return written > 0;
            });
            rebuilt += written;
        }
        return rebuilt;
    }

  private:
    // Blocks until the job's batch is done and rethrows the job's error or the writer's refusal.
    void write(std::function<bool(Connection&)> run) { writer_->write(std::move(run)); }

    // Moves a game between games and removed_games in one transaction:
    // `copy_row` copies its row over, then each of `then` runs with the
    // game's key (its digests copied over, then both deleted where they
    // were). False when there was no row to copy.
    bool move_game(std::string_view game_key, const std::function<void(Connection&)>& copy_row,
                   const std::array<const char*, 3>& then) {
        bool found = false;
        write([&](Connection& c) {
            copy_row(c);
            // changes() counts rows the INSERT ... SELECT copied. With none, the closure returns
            // false and the other statements do not run.
            found = c.changes() > 0;
            if (!found) return false;
            for (const char* sql : then)
                c.query(sql).bind(1, game_key).step();
            return true;
        });
        return found;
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

    // Reuses the most recently returned connection. A new one is opened without CREATE, because
    // the constructor has already created the file.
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
    // Guards readers_ only. A taken connection belongs to one caller until read gives it back.
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Connection>> readers_;
    std::unique_ptr<sqlite::Writer> writer_;  // last: its threads stop first
};

}  // namespace

// Exceptions from the constructor (busy, refused WAL mode, migration failure) reach the caller
// unchanged.
std::unique_ptr<Store> open_sqlite_store(const std::string& path) {
    return std::make_unique<SqliteStore>(path);
}

}  // namespace vek::league
