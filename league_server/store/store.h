// Where the league keeps its games: one interface, one implementation per
// database (SQLite embedded, PostgreSQL). Every method is safe to call from
// many threads at once, and several server processes may share a database:
// uniqueness is the database's job, never a lock in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "league.h"

namespace vek::league {

// The database is busy or cannot be reached right now: a temporary refusal.
class StoreUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SubmitResult {
    Verdict verdict = Verdict::inserted;
    std::string score;  // of the game as stored after this submit
    bool is_valid = false;
    std::string game_key;
    std::string reason;  // Verdict::removed: why the game was removed
};

struct StoredGame {
    std::string game_key;
    std::string record_json;  // the record without raw_lines
    bool is_valid = false;
    std::int64_t registered_at_us = 0;  // first registration, kept on update
    std::int64_t updated_at_us = 0;
};

// A game an organiser removed, as the moderation record keeps it: the
// game whole as it was stored, and when, by whom and why it was removed.
struct Removal {
    StoredGame game;
    std::int64_t removed_at_us = 0;
    std::string removed_by;  // the operating-system user who removed it
    std::string reason;
};

// A half-open window of first registration times; an empty side is open.
struct Window {
    std::optional<std::int64_t> from_us;  // included
    std::optional<std::int64_t> to_us;    // excluded
};

class Store {
  public:
    virtual ~Store() = default;

    // The verdict on one upload, in one transaction, retried on a conflict
    // with another writer. Returns only once the outcome is durable.
    // `now_us` is the registration time for an insert and the update time.
    virtual SubmitResult submit(const Upload& upload, std::int64_t now_us) = 0;

    virtual std::optional<StoredGame> game(std::string_view game_key) = 0;
    // Newest first registration first, then game_key; at most `limit`.
    virtual std::vector<StoredGame> recent_games(int limit) = 0;
    // The next at most `limit` games after `game_key` in that order; nothing
    // when no game of that key is stored.
    std::optional<std::vector<StoredGame>> games_before(std::string_view game_key, int limit) {
        std::vector<StoredGame> games = games_after_key(game_key, limit);
        if (games.empty() && !game(game_key)) return std::nullopt;
        return games;
    }
    // The valid games in `window`, by first registration time, then game_key.
    virtual std::vector<RankedGame> ranked_games(const Window& window) = 0;

    // games_before without telling an unknown key from the end of the list.
    virtual std::vector<StoredGame> games_after_key(std::string_view game_key, int limit) = 0;

    // The number of games stored, valid or not.
    virtual std::uint64_t game_count() = 0;

    // Changes whenever any process writes a game (submit, removal, restore,
    // reanalyse).
    virtual std::uint64_t generation() = 0;
    // Whether the database answers.
    virtual bool ping() = 0;
    // Why the store stopped acknowledging writes for good (a write or sync
    // of its files failed), once it has: the program should then exit with
    // a failure status, to be restarted on a database recovered from its
    // log. Nothing for a store that cannot fail so.
    virtual std::optional<std::string> failure() { return std::nullopt; }

    // Moves a game with its content digests into the moderation record,
    // where its key and digests are blocked: an upload of either is
    // judged Verdict::removed from then on. False when there was no game.
    virtual bool remove_game(std::string_view game_key, std::int64_t now_us,
                             std::string_view removed_by, std::string_view reason) = 0;
    // Brings a removed game back as it was, with its digests; false when
    // no game of that key is removed.
    virtual bool restore_game(std::string_view game_key) = 0;
    // The moderation record, in the order of removal, then game_key.
    virtual std::vector<Removal> removals() = 0;

    struct StoredPayload {
        std::string game_key;
        std::string record_json;
        std::string payload_gz;
    };
    // Rebuilds every game from its stored payload with `rebuild`; a game
    // whose rebuild gives nothing is left as it is, and so is one that a
    // submit replaced meanwhile. Returns how many games were rebuilt.
    virtual std::size_t reanalyse(
        const std::function<std::optional<Upload>(const StoredPayload&)>& rebuild) = 0;
};

// Opens "sqlite:PATH" or a "postgresql://..." (also "postgres://...")
// address, creating or migrating the schema forward. Throws
// std::runtime_error with one clear line when it cannot.
std::unique_ptr<Store> open_store(const std::string& url);

}  // namespace vek::league
