// What the two stores share: the verdict of one submit over the lookups and
// writes of its transaction, and the compact form of a game's players.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "league.h"
#include "store.h"

namespace vek::league {

// A stored game as the verdict reads it.
struct GameSummary {
    std::string game_key;
    std::string score;
    bool is_valid = false;
    Completeness completeness;
};

// The statements of one verdict transaction, in one database.
class VerdictTransaction {
  public:
    virtual ~VerdictTransaction() = default;
    // The game a content digest is stored under.
    virtual std::optional<GameSummary> game_of_digest(std::string_view content_sha256) = 0;
    // The game stored under `game_key`, locked until the transaction ends
    // where the database locks rows.
    virtual std::optional<GameSummary> game_for_update(std::string_view game_key) = 0;
    virtual void insert_game(const Upload& upload, std::int64_t now_us) = 0;
    // Replaces everything of the game but its first registration time.
    virtual void replace_game(const Upload& upload, std::int64_t now_us) = 0;
    virtual void add_digest(std::string_view content_sha256, std::string_view game_key) = 0;
    // Why the game was removed when `game_key` or `content_sha256` is
    // blocked by the moderation record; nothing otherwise.
    virtual std::optional<std::string> removal_reason(std::string_view content_sha256,
                                                      std::string_view game_key) = 0;
};

// The verdict on `upload`, run through `transaction`: a known digest gives
// duplicate_file; a known game_key keeps the greater of the two uploads
// (updated or duplicate_game) and records the digest; a key or digest the
// moderation record blocks gives removed; otherwise inserted.
SubmitResult judge(VerdictTransaction& transaction, const Upload& upload, std::int64_t now_us);

// The columns of a game beside its key, named alike in games and in
// removed_games, which a removal and a restore copy from one to the other.
inline constexpr const char* GAME_ROW_COLUMNS =
    "is_valid, registered_at_us, updated_at_us, winner_team, score, is_complete, "
    "snapshot_count, duration_ms, players, record_json, payload_gz";

// Whether a verdict changed a stored game (and so the generation).
inline bool changes_game(Verdict verdict) {
    return verdict == Verdict::inserted || verdict == Verdict::updated;
}

// Whether the store's database answers: it reads the generation.
bool answers(Store& store);

// The players in a compact binary form: per player the battletag's length
// (4 bytes) and bytes, then team, kills, deaths and assists (8 bytes each,
// little-endian) and left_early (1 byte). Any bytes in a battletag survive.
std::string encode_players(const std::vector<GamePlayer>& players);
// Throws std::runtime_error when `bytes` is not such a list.
std::vector<GamePlayer> decode_players(std::string_view bytes);

// The unsigned counts as the databases' signed 64-bit integers, bit for bit.
inline std::int64_t to_column(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}
inline std::uint64_t from_column(std::int64_t value) {
    return static_cast<std::uint64_t>(value);
}

// The inclusive bounds of a window of registration times; nothing when it
// is empty.
struct InclusiveRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};
std::optional<InclusiveRange> inclusive_range(const Window& window);

// A database error's first line, without what follows (PostgreSQL's may
// name the address, which may hold a password).
inline std::string first_line(const char* what) {
    const std::string text(what);
    return text.substr(0, text.find('\n'));
}

}  // namespace vek::league
