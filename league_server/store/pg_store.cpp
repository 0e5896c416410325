#include "pg_store.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <pqxx/pqxx>
#include <type_traits>
#include <utility>
#include <vector>

#include "migrations.h"
#include "store_support.h"

namespace vek::league {

namespace {

constexpr std::size_t POOL_SIZE = 16;
// Transactions that lost a unique key or a serialization run again up to
// this many times in all.
constexpr int MAX_ATTEMPTS = 20;
// Taken by the migration transaction so that two servers starting at once
// migrate one after the other.
constexpr long long MIGRATION_LOCK = 0x76656b6c;  // "vekl"
constexpr const char* SESSION_SETTINGS =
    "SET lock_timeout = '5s'; SET client_min_messages = warning";

const char* const GAME_COLUMNS = "game_key, record_json, is_valid, registered_at_us, updated_at_us";

// The statements every connection prepares.
const std::pair<const char*, std::string> STATEMENTS[] = {
    {"game_of_digest",
     "SELECT g.game_key, g.score, g.is_valid, g.is_complete, g.snapshot_count, g.duration_ms "
     "FROM digests d JOIN games g ON g.game_key = d.game_key WHERE d.content_sha256 = $1"},
    {"game_for_update",
     "SELECT game_key, score, is_valid, is_complete, snapshot_count, duration_ms FROM games "
     "WHERE game_key = $1 FOR UPDATE"},
    {"insert_game",
     "INSERT INTO games (game_key, record_json, payload_gz, is_valid, score, is_complete, "
     "snapshot_count, duration_ms, winner_team, players, registered_at_us, updated_at_us) "
     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULLIF($9, '')::bigint, $10, $11, $11)"},
    {"replace_game",
     "UPDATE games SET record_json = $2, payload_gz = $3, is_valid = $4, score = $5, "
     "is_complete = $6, snapshot_count = $7, duration_ms = $8, "
     "winner_team = NULLIF($9, '')::bigint, players = $10, updated_at_us = $11 "
     "WHERE game_key = $1"},
    {"add_digest", "INSERT INTO digests (content_sha256, game_key) VALUES ($1, $2)"},
    {"bump_generation", "UPDATE generation SET value = value + 1 WHERE slot = $1"},
    {"generation", "SELECT sum(value)::bigint FROM generation"},
    {"game", std::string("SELECT ") + GAME_COLUMNS + " FROM games WHERE game_key = $1"},
    {"recent_games", std::string("SELECT ") + GAME_COLUMNS +
                         " FROM games ORDER BY registered_at_us DESC, game_key LIMIT $1"},
    {"ranked_games",
     "SELECT game_key, registered_at_us, winner_team, players FROM games "
     "WHERE is_valid AND registered_at_us BETWEEN $1 AND $2 ORDER BY registered_at_us, game_key"},
    {"delete_digests", "DELETE FROM digests WHERE game_key = $1"},
    {"delete_game", "DELETE FROM games WHERE game_key = $1"},
    {"game_keys", "SELECT game_key FROM games ORDER BY game_key"},
    {"payload_for_update",
     "SELECT record_json, payload_gz, updated_at_us FROM games WHERE game_key = $1 FOR UPDATE"},
};

// SQLSTATE classes of a database that is down, restarting, out of
// resources, or that held a lock too long.
bool is_temporary(const std::string& sqlstate) {
    for (const char* prefix : {"08", "53", "57", "58"}) {
        if (sqlstate.starts_with(prefix)) return true;
    }
    return sqlstate == "55P03";  // lock_not_available
}

// libpq waits for an unreachable host as long as its system does unless
// the address says otherwise.
std::string with_connect_timeout(const std::string& url) {
    if (url.find("connect_timeout=") != std::string::npos) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5";
}

constexpr std::size_t GENERATION_SLOTS = 64;  // as in the schema

// Adds one to the generation in the slot of `game_key`.
void bump_generation(pqxx::work& w, const std::string& game_key) {
    w.exec_prepared("bump_generation",
                    static_cast<int>(std::hash<std::string>{}(game_key) % GENERATION_SLOTS));
}

// The winner as the statements take it: empty text for none.
std::string winner_param(const std::optional<long long>& winner) {
    return winner ? std::to_string(*winner) : std::string();
}

std::string bytes(const pqxx::field& field) {
    return pqxx::binarystring(field).str();
}

// A database error's first line, without the address (it may hold a
// password).
std::string first_line(const char* what) {
    std::string text(what);
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

class Pool {
  public:
    explicit Pool(std::string url) : url_(std::move(url)) {}

    std::unique_ptr<pqxx::connection> take() {
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [&] { return !idle_.empty() || open_ < POOL_SIZE; });
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
            ++open_;
        }
        try {
            auto c = std::make_unique<pqxx::connection>(url_);
            pqxx::nontransaction(*c).exec(SESSION_SETTINGS);
            for (const auto& [name, sql] : STATEMENTS)
                c->prepare(name, sql);
            return c;
        } catch (const std::exception& e) {
            forget();
            throw StoreUnavailable("PostgreSQL: cannot connect: " + first_line(e.what()));
        }
    }
    void give_back(std::unique_ptr<pqxx::connection> c) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(c));
        }
        available_.notify_one();
    }
    // Closes a broken connection, and the idle ones, which were most likely
    // broken by the same cause.
    void discard(std::unique_ptr<pqxx::connection> c) {
        c.reset();
        std::vector<std::unique_ptr<pqxx::connection>> idle;
        {
            std::lock_guard lock(mutex_);
            idle.swap(idle_);
            open_ -= idle.size() + 1;
        }
        available_.notify_all();
    }

  private:
    void forget() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        available_.notify_one();
    }
    std::string url_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<pqxx::connection>> idle_;
    std::size_t open_ = 0;
};

std::optional<GameSummary> summary(const pqxx::result& r) {
    if (r.empty()) return std::nullopt;
    const pqxx::row row = r[0];
    return GameSummary{row[0].as<std::string>(),
                       row[1].as<std::string>(),
                       row[2].as<bool>(),
                       {row[3].as<int>(), from_column(row[4].as<std::int64_t>()),
                        from_column(row[5].as<std::int64_t>())}};
}

StoredGame stored_game(const pqxx::row& row) {
    return StoredGame{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<bool>(),
                      row[3].as<std::int64_t>(), row[4].as<std::int64_t>()};
}

class PgVerdict : public VerdictTransaction {
  public:
    explicit PgVerdict(pqxx::work& w) : w_(w) {}

    std::optional<GameSummary> game_of_digest(std::string_view content_sha256) override {
        return summary(w_.exec_prepared("game_of_digest", std::string(content_sha256)));
    }
    std::optional<GameSummary> game_for_update(std::string_view game_key) override {
        return summary(w_.exec_prepared("game_for_update", std::string(game_key)));
    }
    void insert_game(const Upload& u, std::int64_t now_us) override {
        write("insert_game", u, now_us);
    }
    void replace_game(const Upload& u, std::int64_t now_us) override {
        write("replace_game", u, now_us);
    }
    void add_digest(std::string_view content_sha256, std::string_view game_key) override {
        w_.exec_prepared("add_digest", std::string(content_sha256), std::string(game_key));
    }

  private:
    void write(const char* statement, const Upload& u, std::int64_t now_us) {
        w_.exec_prepared(statement, u.game_key, u.record_json, pqxx::binarystring(u.payload_gz),
                         u.is_valid, u.score, u.completeness.is_complete,
                         to_column(u.completeness.snapshot_count),
                         to_column(u.completeness.duration_ms), winner_param(u.winner_team),
                         pqxx::binarystring(encode_players(u.players)), now_us);
    }
    pqxx::work& w_;
};

void migrate(pqxx::connection& c) {
    const auto migrations = postgresql_migrations();
    const int latest = migrations.back().version;
    pqxx::work w(c);
    w.exec("SELECT pg_advisory_xact_lock(" + std::to_string(MIGRATION_LOCK) + ")");
    w.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    const pqxx::result r = w.exec("SELECT version FROM schema_version");
    if (r.empty()) w.exec("INSERT INTO schema_version (version) VALUES (0)");
    const int version = r.empty() ? 0 : r[0][0].as<int>();
    if (version > latest) {
        throw std::runtime_error("the database's schema version " + std::to_string(version) +
                                 " is newer than this program's " + std::to_string(latest));
    }
    for (const Migration& m : migrations) {
        if (m.version > version) w.exec(std::string(m.sql));
    }
    w.exec("UPDATE schema_version SET version = " + std::to_string(latest));
    w.commit();
}

class PgStore : public Store {
  public:
    explicit PgStore(const std::string& url) : pool_(with_connect_timeout(url)) {
        run([](pqxx::connection& c) {
            migrate(c);
            return 0;
        });
    }

    SubmitResult submit(const Upload& upload, std::int64_t now_us) override {
        return run([&](pqxx::connection& c) {
            pqxx::work w(c);
            PgVerdict transaction(w);
            SubmitResult result = judge(transaction, upload, now_us);
            if (changes_game(result.verdict)) bump_generation(w, upload.game_key);
            w.commit();
            return result;
        });
    }

    std::optional<StoredGame> game(std::string_view game_key) override {
        return run([&](pqxx::connection& c) -> std::optional<StoredGame> {
            const pqxx::result r =
                pqxx::nontransaction(c).exec_prepared("game", std::string(game_key));
            if (r.empty()) return std::nullopt;
            return stored_game(r[0]);
        });
    }

    std::vector<StoredGame> recent_games(int limit) override {
        return run([&](pqxx::connection& c) {
            std::vector<StoredGame> games;
            for (const pqxx::row& row :
                 pqxx::nontransaction(c).exec_prepared("recent_games", std::max(limit, 0)))
                games.push_back(stored_game(row));
            return games;
        });
    }

    std::vector<RankedGame> ranked_games(const Window& window) override {
        const auto range = inclusive_range(window);
        if (!range) return {};
        return run([&](pqxx::connection& c) {
            std::vector<RankedGame> games;
            const pqxx::result r =
                pqxx::nontransaction(c).exec_prepared("ranked_games", range->first, range->last);
            games.reserve(r.size());
            for (const pqxx::row& row : r) {
                games.push_back(RankedGame{row[0].as<std::string>(), row[1].as<std::int64_t>(),
                                           row[2].is_null() ? 0 : row[2].as<long long>(),
                                           decode_players(bytes(row[3]))});
            }
            return games;
        });
    }

    std::uint64_t game_count() override {
        return run([](pqxx::connection& c) {
            const pqxx::result r = pqxx::nontransaction(c).exec("SELECT count(*) FROM games");
            return from_column(r[0][0].as<std::int64_t>());
        });
    }

    std::uint64_t generation() override {
        return run([](pqxx::connection& c) {
            const pqxx::result r = pqxx::nontransaction(c).exec_prepared("generation");
            return r.empty() || r[0][0].is_null() ? 0 : from_column(r[0][0].as<std::int64_t>());
        });
    }

    bool ping() override { return answers(*this); }

    bool delete_game(std::string_view game_key) override {
        return run([&](pqxx::connection& c) {
            pqxx::work w(c);
            const std::string key(game_key);
            w.exec_prepared("delete_digests", key);
            const bool found = w.exec_prepared("delete_game", key).affected_rows() > 0;
            if (found) bump_generation(w, key);
            w.commit();
            return found;
        });
    }

    // One transaction per game, so that submits go on beside it.
    std::size_t reanalyse(
        const std::function<std::optional<Upload>(const StoredPayload&)>& rebuild) override {
        const std::vector<std::string> keys = run([](pqxx::connection& c) {
            std::vector<std::string> out;
            for (const pqxx::row& row : pqxx::nontransaction(c).exec_prepared("game_keys"))
                out.push_back(row[0].as<std::string>());
            return out;
        });
        std::size_t rebuilt = 0;
        for (const std::string& key : keys) {
            const bool done = run([&](pqxx::connection& c) {
                pqxx::work w(c);
                const pqxx::result r = w.exec_prepared("payload_for_update", key);
                if (r.empty()) return false;
                const StoredPayload stored{key, r[0][0].as<std::string>(), bytes(r[0][1])};
                std::optional<Upload> u = rebuild(stored);
                if (!u) return false;
                u->game_key = key;
                u->payload_gz = stored.payload_gz;
                PgVerdict(w).replace_game(*u, r[0][2].as<std::int64_t>());
                bump_generation(w, key);
                w.commit();
                return true;
            });
            if (done) ++rebuilt;
        }
        return rebuilt;
    }

  private:
    // Runs `f` on a pooled connection: again on a fresh connection when the
    // pooled one turns out broken, and again when the transaction lost a
    // race with another writer.
    template <typename F>
    std::invoke_result_t<F&, pqxx::connection&> run(F&& f) {
        for (int attempt = 1;; ++attempt) {
            std::unique_ptr<pqxx::connection> c = pool_.take();
            try {
                auto result = f(*c);
                pool_.give_back(std::move(c));
                return result;
            } catch (const pqxx::in_doubt_error& e) {
                pool_.discard(std::move(c));
                throw StoreUnavailable("PostgreSQL: the commit's outcome is unknown");
            } catch (const pqxx::broken_connection& e) {
                pool_.discard(std::move(c));
                if (attempt >= 2) throw StoreUnavailable("PostgreSQL: " + first_line(e.what()));
            } catch (const pqxx::transaction_rollback& e) {
                pool_.give_back(std::move(c));
                if (attempt >= MAX_ATTEMPTS)
                    throw StoreUnavailable("PostgreSQL: busy: " + first_line(e.what()));
            } catch (const pqxx::unique_violation& e) {
                pool_.give_back(std::move(c));
                if (attempt >= MAX_ATTEMPTS)
                    throw StoreUnavailable("PostgreSQL: busy: " + first_line(e.what()));
            } catch (const pqxx::sql_error& e) {
                if (is_temporary(e.sqlstate())) {
                    pool_.discard(std::move(c));
                    throw StoreUnavailable("PostgreSQL: " + first_line(e.what()));
                }
                pool_.give_back(std::move(c));
                throw std::runtime_error("PostgreSQL: " + first_line(e.what()));
            } catch (...) {
                // Not the database's fault (a rebuild that threw, damaged
                // players): the transaction was rolled back on the way out.
                pool_.give_back(std::move(c));
                throw;
            }
        }
    }

    Pool pool_;
};

}  // namespace

std::unique_ptr<Store> open_pg_store(const std::string& url) {
    return std::make_unique<PgStore>(url);
}

}  // namespace vek::league
