#include "pg_store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "migrations.h"
#include "store_support.h"

namespace vek::league {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t POOL_SIZE = 16;
// How long one call may take in all (waiting for a pooled connection,
// connecting, its statements) before it gives StoreUnavailable: the
// server answers 503 rather than wait on a database that does not answer.
constexpr std::chrono::seconds CALL_DEADLINE(5);
// ping() is the health check's: it answers sooner.
constexpr std::chrono::seconds PING_DEADLINE(2);
// Connecting gives up after this at most, also within a longer call.
constexpr std::chrono::seconds CONNECT_TIME(5);
// A call that finds a free place in the pool with less time left than this
// gives up rather than start a connection it cannot finish.
constexpr std::chrono::seconds MIN_CONNECT_TIME(1);
// A migration may rewrite a large table at start.
constexpr std::chrono::seconds MIGRATION_DEADLINE(600);
// Transactions that lost a unique key or a serialization run again up to
// this many times in all.
constexpr int MAX_ATTEMPTS = 20;
// Taken by the migration transaction so that two servers starting at once
// migrate one after the other.
constexpr long long MIGRATION_LOCK = 0x76656b6c;  // "vekl"
// statement_timeout stops the server's side of a statement the call has
// given up on.
constexpr const char* SESSION_SETTINGS =
    "SET lock_timeout = '5s'; SET statement_timeout = '5s'; SET client_min_messages = warning";
// Added to the address unless it sets them: keepalives find a peer gone from
// the network under an idle pooled connection, and tcp_user_timeout (ms)
// ends a connection whose sent data stays unacknowledged.
constexpr std::pair<const char*, const char*> CONNECTION_DEFAULTS[] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},
};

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
    {"games_after_key",
     std::string("SELECT ") + GAME_COLUMNS +
         " FROM games WHERE registered_at_us <= (SELECT registered_at_us FROM games WHERE "
         "game_key = $1) AND NOT (registered_at_us = (SELECT registered_at_us FROM games WHERE "
         "game_key = $1) AND game_key <= $1) ORDER BY registered_at_us DESC, game_key LIMIT $2"},
    {"ranked_games",
     "SELECT game_key, registered_at_us, winner_team, players, updated_at_us FROM games "
     "WHERE is_valid AND registered_at_us BETWEEN $1 AND $2 ORDER BY registered_at_us, game_key"},
    {"removal_reason",
     "SELECT reason FROM removed_games WHERE game_key = $2 UNION ALL "
     "SELECT r.reason FROM removed_digests d JOIN removed_games r ON r.game_key = d.game_key "
     "WHERE d.content_sha256 = $1 LIMIT 1"},
    {"lock_game", "SELECT 1 FROM games WHERE game_key = $1 FOR UPDATE"},
    {"remove_game", std::string("INSERT INTO removed_games (game_key, removed_at_us, removed_by, "
                                "reason, ") +
                        GAME_ROW_COLUMNS + ") SELECT game_key, $2::bigint, $3::text, $4::text, " +
                        GAME_ROW_COLUMNS + " FROM games WHERE game_key = $1"},
    {"remove_digests",
     "INSERT INTO removed_digests (content_sha256, game_key) "
     "SELECT content_sha256, game_key FROM digests WHERE game_key = $1"},
    {"delete_digests", "DELETE FROM digests WHERE game_key = $1"},
    {"delete_game", "DELETE FROM games WHERE game_key = $1"},
    {"lock_removed", "SELECT 1 FROM removed_games WHERE game_key = $1 FOR UPDATE"},
    {"restore_game", std::string("INSERT INTO games (game_key, ") + GAME_ROW_COLUMNS +
                         ") SELECT game_key, " + GAME_ROW_COLUMNS +
                         " FROM removed_games WHERE game_key = $1"},
    {"restore_digests",
     "INSERT INTO digests (content_sha256, game_key) "
     "SELECT content_sha256, game_key FROM removed_digests WHERE game_key = $1"},
    {"forget_removed_digests", "DELETE FROM removed_digests WHERE game_key = $1"},
    {"forget_removed_game", "DELETE FROM removed_games WHERE game_key = $1"},
    {"removals", std::string("SELECT ") + GAME_COLUMNS +
                     ", removed_at_us, removed_by, reason FROM removed_games "
                     "ORDER BY removed_at_us, game_key"},
    {"game_keys", "SELECT game_key FROM games ORDER BY game_key"},
    {"payload", "SELECT record_json, payload_gz, updated_at_us FROM games WHERE game_key = $1"},
    {"updated_at_for_update", "SELECT updated_at_us FROM games WHERE game_key = $1 FOR UPDATE"},
};

// SQLSTATE classes of a database that is down, restarting, out of
// resources, or that held a lock too long.
bool is_temporary(const std::string& sqlstate) {
    for (const char* prefix : {"08", "53", "57", "58"}) {
        if (sqlstate.starts_with(prefix)) return true;
    }
    return sqlstate == "55P03";  // lock_not_available
}

// `url` with the parameter `name` unless it sets it already.
std::string with_parameter(const std::string& url, const std::string& name,
                           const std::string& value) {
    if (url.find(name + "=") != std::string::npos) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + name + "=" + value;
}

std::string with_connection_defaults(std::string url) {
    for (const auto& [name, value] : CONNECTION_DEFAULTS)
        url = with_parameter(url, name, value);
    return url;
}

// The deadline of the connection this thread is making, for the policy
// below, which pqxx builds from the address alone.
thread_local Clock::time_point connect_deadline;

// Connects without blocking and gives up at `connect_deadline`. libpq's own
// connect_timeout counts once per address (`localhost` may be two), and an
// address may set its own; its asynchronous connect takes neither.
class ConnectByDeadline : public pqxx::connectionpolicy {
  public:
    explicit ConnectByDeadline(const std::string& options) : pqxx::connectionpolicy(options) {}
    handle do_startconnect(handle c) override {
        if (c != nullptr) return c;
        c = PQconnectStart(options().c_str());
        if (c == nullptr) throw std::bad_alloc();
        auto status = PGRES_POLLING_WRITING;
        while (status != PGRES_POLLING_OK) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(connect_deadline - Clock::now());
            std::string why;
            if (status == PGRES_POLLING_FAILED || PQstatus(c) == CONNECTION_BAD)
                why = PQerrorMessage(c);
            else if (left.count() <= 0)
                why = "no answer in time";
            const short wanted = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            pollfd socket{PQsocket(c), wanted, 0};
            const int ready = why.empty() ? ::poll(&socket, 1, static_cast<int>(left.count())) : -1;
            if (ready < 0 && why.empty() && errno != EINTR) why = std::strerror(errno);
            if (!why.empty()) {
                PQfinish(c);
                throw pqxx::broken_connection(why);
            }
            if (ready > 0) status = PQconnectPoll(c);
        }
        return c;
    }
};

using Connection = pqxx::basic_connection_base<ConnectByDeadline>;

// Shuts the socket of a connection whose call has passed its deadline. A
// server that stopped answering (a stalled host, a stopped process) never
// trips its own statement_timeout, and TCP keepalives cannot tell it from a
// busy one while its kernel still acknowledges; libpq then sees the
// connection closed and the call gives up at once.
class Watchdog {
  public:
    Watchdog() : thread_([this] { loop(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Watches a duplicate of `socket`: libpq may close its own descriptor
    // at any time, and the number could then name another file; the
    // duplicate keeps the socket, and the number, until released.
    std::uint64_t watch(int socket, Clock::time_point deadline) {
        const int copy = socket < 0 ? -1 : ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (socket >= 0 && copy < 0) throw StoreUnavailable("PostgreSQL: no file descriptor left");
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++last_id_;
            watched_.emplace(id, Watched{copy, deadline});
        }
        changed_.notify_one();
        return id;
    }
    // Whether the socket is still whole: false once its deadline closed it.
    bool release(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = watched_.find(id);
        if (it == watched_.end()) return false;
        close_copy(it->second);
        watched_.erase(it);
        return true;
    }

  private:
    struct Watched {
        int socket;  // our duplicate, or -1 when the connection had none
        Clock::time_point deadline;
    };
    static void close_copy(const Watched& w) {
        if (w.socket >= 0) ::close(w.socket);
    }
    void loop() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            auto next = Clock::time_point::max();
            for (auto it = watched_.begin(); it != watched_.end();) {
                if (it->second.deadline <= Clock::now()) {
                    // Shutting the duplicate shuts the connection's socket.
                    if (it->second.socket >= 0) ::shutdown(it->second.socket, SHUT_RDWR);
                    close_copy(it->second);
                    it = watched_.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            if (next == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Watched> watched_;
    std::uint64_t last_id_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

// Watches a connection's socket while it lives.
class Watch {
  public:
    Watch(Watchdog& dog, const Connection& c, Clock::time_point deadline)
        : dog_(dog), id_(dog.watch(c.sock(), deadline)) {}
    ~Watch() { release(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool release() {
        if (released_) return whole_;
        released_ = true;
        whole_ = dog_.release(id_);
        return whole_;
    }

  private:
    Watchdog& dog_;
    std::uint64_t id_;
    bool released_ = false;
    bool whole_ = true;
};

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

class Pool {
  public:
    Pool(std::string url, Watchdog& watchdog) : url_(std::move(url)), watchdog_(watchdog) {}

    // A connection by `deadline`, else StoreUnavailable.
    std::unique_ptr<Connection> take(Clock::time_point deadline) {
        {
            std::unique_lock lock(mutex_);
            const bool free = available_.wait_until(
                lock, deadline, [&] { return !idle_.empty() || open_ < POOL_SIZE; });
            if (free && !idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
            if (!free || deadline - Clock::now() < MIN_CONNECT_TIME)
                throw StoreUnavailable("PostgreSQL: no free connection in time");
            ++open_;
        }
        try {
            connect_deadline = std::min(deadline, Clock::now() + CONNECT_TIME);
            auto c = std::make_unique<Connection>(url_);
            Watch watch(watchdog_, *c, deadline);
            pqxx::nontransaction(*c).exec(SESSION_SETTINGS);
            for (const auto& [name, sql] : STATEMENTS)
                c->prepare(name, sql);
            if (!watch.release()) throw StoreUnavailable("no answer in time");
            return c;
        } catch (const std::exception& e) {
            forget();
            throw StoreUnavailable("PostgreSQL: cannot connect: " + first_line(e.what()));
        }
    }
    void give_back(std::unique_ptr<Connection> c) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(c));
        }
        available_.notify_one();
    }
    // Closes a broken connection, and the idle ones, which were most likely
    // broken by the same cause.
    void discard(std::unique_ptr<Connection> c) {
        c.reset();
        std::vector<std::unique_ptr<Connection>> idle;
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
    Watchdog& watchdog_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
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
    std::optional<std::string> removal_reason(std::string_view content_sha256,
                                              std::string_view game_key) override {
        const pqxx::result r =
            w_.exec_prepared("removal_reason", std::string(content_sha256), std::string(game_key));
        if (r.empty()) return std::nullopt;
        return r[0][0].as<std::string>();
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

void migrate(Connection& c) {
    const auto migrations = postgresql_migrations();
    const int latest = migrations.back().version;
    pqxx::work w(c);
    w.exec("SET LOCAL statement_timeout = 0");
    w.exec("SET LOCAL lock_timeout = 0");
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
    explicit PgStore(const std::string& url) : pool_(with_connection_defaults(url), watchdog_) {
        run(
            [](Connection& c) {
                migrate(c);
                return 0;
            },
            MIGRATION_DEADLINE);
    }

    SubmitResult submit(const Upload& upload, std::int64_t now_us) override {
        return run([&](Connection& c) {
            pqxx::work w(c);
            PgVerdict transaction(w);
            SubmitResult result = judge(transaction, upload, now_us);
            if (changes_game(result.verdict)) bump_generation(w, upload.game_key);
            w.commit();
            return result;
        });
    }

    std::optional<StoredGame> game(std::string_view game_key) override {
        return run([&](Connection& c) -> std::optional<StoredGame> {
            const pqxx::result r =
                pqxx::nontransaction(c).exec_prepared("game", std::string(game_key));
            if (r.empty()) return std::nullopt;
            return stored_game(r[0]);
        });
    }

    std::vector<StoredGame> recent_games(int limit) override {
        return run([&](Connection& c) {
            std::vector<StoredGame> games;
            for (const pqxx::row& row :
                 pqxx::nontransaction(c).exec_prepared("recent_games", std::max(limit, 0)))
                games.push_back(stored_game(row));
            return games;
        });
    }

    std::vector<StoredGame> games_after_key(std::string_view game_key, int limit) override {
        return run([&](Connection& c) {
            std::vector<StoredGame> games;
            for (const pqxx::row& row : pqxx::nontransaction(c).exec_prepared(
                     "games_after_key", std::string(game_key), std::max(limit, 0)))
                games.push_back(stored_game(row));
            return games;
        });
    }

    std::vector<RankedGame> ranked_games(const Window& window) override {
        const auto range = inclusive_range(window);
        if (!range) return {};
        return run([&](Connection& c) {
            std::vector<RankedGame> games;
            const pqxx::result r =
                pqxx::nontransaction(c).exec_prepared("ranked_games", range->first, range->last);
            games.reserve(r.size());
            for (const pqxx::row& row : r) {
                games.push_back(RankedGame{row[0].as<std::string>(), row[1].as<std::int64_t>(),
                                           row[2].is_null() ? 0 : row[2].as<long long>(),
                                           decode_players(bytes(row[3])),
                                           row[4].as<std::int64_t>()});
            }
            return games;
        });
    }

    std::uint64_t game_count() override {
        return run([](Connection& c) {
            const pqxx::result r = pqxx::nontransaction(c).exec("SELECT count(*) FROM games");
            return from_column(r[0][0].as<std::int64_t>());
        });
    }

    std::uint64_t generation() override {
        return run([](Connection& c) {
            const pqxx::result r = pqxx::nontransaction(c).exec_prepared("generation");
            return r.empty() || r[0][0].is_null() ? 0 : from_column(r[0][0].as<std::int64_t>());
        });
    }

    bool ping() override {
        try {
            return run(
                [](Connection& c) {
                    pqxx::nontransaction(c).exec_prepared("generation");
                    return true;
                },
                PING_DEADLINE);
        } catch (const std::exception&) {
            return false;
        }
    }

    // The game's row is locked first, so that a submit of the same game
    // either ends before the removal copies it or finds it removed.
    bool remove_game(std::string_view game_key, std::int64_t now_us, std::string_view removed_by,
                     std::string_view reason) override {
        return move_game(game_key, "lock_game", [&](pqxx::work& w, const std::string& key) {
            w.exec_prepared("remove_game", key, now_us, std::string(removed_by),
                            std::string(reason));
            w.exec_prepared("remove_digests", key);
            w.exec_prepared("delete_digests", key);
            w.exec_prepared("delete_game", key);
        });
    }

    bool restore_game(std::string_view game_key) override {
        return move_game(game_key, "lock_removed", [](pqxx::work& w, const std::string& key) {
            w.exec_prepared("restore_game", key);
            w.exec_prepared("restore_digests", key);
            w.exec_prepared("forget_removed_digests", key);
            w.exec_prepared("forget_removed_game", key);
        });
    }

    std::vector<Removal> removals() override {
        return run([](Connection& c) {
            std::vector<Removal> out;
            for (const pqxx::row& row : pqxx::nontransaction(c).exec_prepared("removals")) {
                out.push_back(Removal{stored_game(row), row[5].as<std::int64_t>(),
                                      row[6].as<std::string>(), row[7].as<std::string>()});
            }
            return out;
        });
    }

    // One transaction per game, so that submits go on beside it.
    std::size_t reanalyse(
        const std::function<std::optional<Upload>(const StoredPayload&)>& rebuild) override {
        const std::vector<std::string> keys = run([](Connection& c) {
            std::vector<std::string> out;
            for (const pqxx::row& row : pqxx::nontransaction(c).exec_prepared("game_keys"))
                out.push_back(row[0].as<std::string>());
            return out;
        });
        std::size_t rebuilt = 0;
        for (const std::string& key : keys) {
            // Rebuilt outside any transaction, as long as a parse takes, and
            // written back unless the game was uploaded again meanwhile.
            std::int64_t updated_at_us = 0;
            const std::optional<StoredPayload> stored =
                run([&](Connection& c) -> std::optional<StoredPayload> {
                    const pqxx::result r = pqxx::nontransaction(c).exec_prepared("payload", key);
                    if (r.empty()) return std::nullopt;
                    updated_at_us = r[0][2].as<std::int64_t>();
                    return StoredPayload{key, r[0][0].as<std::string>(), bytes(r[0][1])};
                });
            if (!stored) continue;
            std::optional<Upload> u = rebuild(*stored);
            if (!u) continue;
            u->game_key = key;
            u->payload_gz = stored->payload_gz;
            const bool done = run([&](Connection& c) {
                pqxx::work w(c);
                const pqxx::result r = w.exec_prepared("updated_at_for_update", key);
                if (r.empty() || r[0][0].as<std::int64_t>() != updated_at_us) return false;
                PgVerdict(w).replace_game(*u, updated_at_us);
                bump_generation(w, key);
                w.commit();
                return true;
            });
            if (done) ++rebuilt;
        }
        return rebuilt;
    }

  private:
    // Moves a game between games and removed_games in one transaction once
    // `lock` has locked its row; false when there was no row to lock.
    template <typename F>
    bool move_game(std::string_view game_key, const char* lock, F&& move) {
        return run([&](Connection& c) {
            pqxx::work w(c);
            const std::string key(game_key);
            if (w.exec_prepared(lock, key).empty()) return false;
            move(w, key);
            bump_generation(w, key);
            w.commit();
            return true;
        });
    }

    // Runs `f` on a pooled connection: again on a fresh connection when the
    // pooled one turns out broken, and again when the transaction lost a
    // race with another writer.
    // The whole call, attempts included, ends within `time`.
    template <typename F>
    std::invoke_result_t<F&, Connection&> run(F&& f, std::chrono::seconds time = CALL_DEADLINE) {
        const auto deadline = Clock::now() + time;
        for (int attempt = 1;; ++attempt) {
            // An idle connection taken past the deadline would be shut at
            // once, and the pool emptied for it.
            if (attempt > 1 && Clock::now() >= deadline)
                throw StoreUnavailable("PostgreSQL: no answer within " +
                                       std::to_string(time.count()) + " s");
            std::unique_ptr<Connection> c = pool_.take(deadline);
            std::optional<Watch> watch;
            try {
                watch.emplace(watchdog_, *c, deadline);
            } catch (...) {
                pool_.give_back(std::move(c));
                throw;
            }
            std::exception_ptr error;
            try {
                auto result = f(*c);
                if (watch->release())
                    pool_.give_back(std::move(c));
                else
                    pool_.discard(std::move(c));
                return result;
            } catch (...) {
                error = std::current_exception();
            }
            // Whatever failed after the deadline closed the socket failed
            // for that.
            if (!watch->release()) {
                pool_.discard(std::move(c));
                throw StoreUnavailable("PostgreSQL: no answer within " +
                                       std::to_string(time.count()) + " s");
            }
            try {
                std::rethrow_exception(error);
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
                // Timeouts come from a connection that works.
                if (e.sqlstate() == "55P03" || e.sqlstate() == "57014") {
                    pool_.give_back(std::move(c));
                    throw StoreUnavailable("PostgreSQL: " + first_line(e.what()));
                }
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

    Watchdog watchdog_;  // before the pool, which uses it
    Pool pool_;
};

}  // namespace

std::unique_ptr<Store> open_pg_store(const std::string& url) {
    return std::make_unique<PgStore>(url);
}

}  // namespace vek::league
