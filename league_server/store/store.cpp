/*
 * Holds the logic both stores share. judge decides one submit by calling a VerdictTransaction's
 * lookups and writes in a fixed order: digest first, then the game row, then the moderation
 * record, and only then an insert. encode_players and decode_players move a game's players to and
 * from a little-endian byte form, built by put_u32 and put_i64 and read back by PlayerReader.
 * inclusive_range turns a half-open window into inclusive bounds, and open_store picks the SQLite
 * or PostgreSQL store by the address prefix.
 */
#include "store.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "pg_store.h"
#include "sqlite_store.h"
#include "store_support.h"

namespace vek::league {

namespace {

// open_store strips this prefix to get the file path.
constexpr std::string_view SQLITE_PREFIX = "sqlite:";
// Either spelling opens PostgreSQL with the whole address unchanged.
constexpr std::string_view POSTGRES_PREFIXES[] = {"postgresql://", "postgres://"};

// Appends the low byte first, so 258 appends 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_i64(std::string& out, long long value) {
    // The unsigned cast keeps the two's-complement bits: -1 appends eight 0xFF bytes, and
    // decode_players' cast back to long long restores -1.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Reads the compact players list, failing on any byte short or left over.
class PlayerReader {
  public:
    // Only a view is kept, so the bytes must outlive the reader.
    explicit PlayerReader(std::string_view bytes) : bytes_(bytes) {}
    // decode_players reads until this holds, so leftover bytes that make no whole player make a
    // later read throw instead of being dropped.
    bool done() const { return pos_ == bytes_.size(); }
    // Reads `size` bytes little-endian: bytes 02 01 with size 2 give 258.
    std::uint64_t uint(int size) {
        need(static_cast<std::size_t>(size));
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i)
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
        pos_ += static_cast<std::size_t>(size);
        return value;
    }
    // `size` comes from a length stored in the input, so need() checks it before substr.
    std::string text(std::size_t size) {
        need(size);
        std::string out(bytes_.substr(pos_, size));
        pos_ += size;
        return out;
    }

  private:
    void need(std::size_t size) const {
        // Compares the bytes left rather than pos_ + size, so a huge length from damaged bytes
        // cannot overflow the sum.
        if (bytes_.size() - pos_ < size) throw std::runtime_error("stored players are damaged");
    }
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

SubmitResult judge(VerdictTransaction& transaction, const Upload& upload, std::int64_t now_us) {
    auto reply = [](Verdict verdict, const std::string& score, bool is_valid,
                    const std::string& game_key) {
        return SubmitResult{verdict, score, is_valid, game_key, {}};
    };
    // The same file again answers with its stored game, which may be under another key, and
    // nothing is written.
    if (auto known = transaction.game_of_digest(upload.content_sha256))
        return reply(Verdict::duplicate_file, known->score, known->is_valid, known->game_key);
    // The digest is recorded whichever upload wins, so the same bytes later stop at the digest
    // lookup above.
    if (auto stored = transaction.game_for_update(upload.game_key)) {
        SubmitResult result;
        // Only a strictly greater completeness replaces the game; an equal one keeps what is
        // stored.
        if (upload.completeness > stored->completeness) {
            transaction.replace_game(upload, now_us);
            result = reply(Verdict::updated, upload.score, upload.is_valid, upload.game_key);
        } else {
            result =
                reply(Verdict::duplicate_game, stored->score, stored->is_valid, stored->game_key);
        }
        transaction.add_digest(upload.content_sha256, upload.game_key);
        return result;
    }
    // Read only now, on the way to an insert: a stored game is never
    // removed, and on PostgreSQL a removal that held the game's row has
    // committed by the time the lookup above returned nothing.
    if (auto reason = transaction.removal_reason(upload.content_sha256, upload.game_key)) {
        // A removed upload gets no score, is not valid, and carries the moderation reason.
        return SubmitResult{Verdict::removed, "", false, upload.game_key, std::move(*reason)};
    }
    transaction.insert_game(upload, now_us);
    transaction.add_digest(upload.content_sha256, upload.game_key);
    return reply(Verdict::inserted, upload.score, upload.is_valid, upload.game_key);
}

bool answers(Store& store) {
    // Only a std::exception from generation counts as no answer; anything else propagates.
    try {
        store.generation();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Each player takes 4 + battletag length + 33 bytes; no players encode as an empty string, which
// decodes back to no players.
std::string encode_players(const std::vector<GamePlayer>& players) {
    std::string out;
    for (const GamePlayer& p : players) {
        put_u32(out, static_cast<std::uint32_t>(p.battletag.size()));
        out += p.battletag;
        for (long long value : {p.team, p.kills, p.deaths, p.assists})
            put_i64(out, value);
        out.push_back(p.left_early ? 1 : 0);
    }
    return out;
}

std::vector<GamePlayer> decode_players(std::string_view bytes) {
    std::vector<GamePlayer> players;
    PlayerReader in(bytes);
    while (!in.done()) {
        GamePlayer p;
        p.battletag = in.text(in.uint(4));
        for (long long* value : {&p.team, &p.kills, &p.deaths, &p.assists})
            *value = static_cast<long long>(in.uint(8));
        p.left_early = in.uint(1) != 0;
        players.push_back(std::move(p));
    }
    return players;
}

std::optional<InclusiveRange> inclusive_range(const Window& window) {
    // A missing from starts at the int64 minimum and a missing to leaves the int64 maximum, so
    // from 10 to 20 gives 10..19.
    InclusiveRange range{window.from_us.value_or(std::numeric_limits<std::int64_t>::min()),
                         std::numeric_limits<std::int64_t>::max()};
    if (window.to_us) {
        // A to at the minimum cannot be decremented, and nothing lies before it, so the window is
        // empty.
        if (*window.to_us == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        range.last = *window.to_us - 1;
    }
    // From 5 to 5 gives first 5 and last 4: an empty window.
    if (range.first > range.last) return std::nullopt;
    return range;
}

std::unique_ptr<Store> open_store(const std::string& url) {
    const bool sqlite = url.starts_with(SQLITE_PREFIX);
    const bool postgres =
        std::any_of(std::begin(POSTGRES_PREFIXES), std::end(POSTGRES_PREFIXES),
                    [&](std::string_view prefix) { return url.starts_with(prefix); });
    if (!sqlite && !postgres) {
        throw std::runtime_error("database address \"" + url +
                                 "\" is neither sqlite:PATH nor postgresql://...");
    }
    // Tested after the prefix check, so a bare "sqlite:" is refused before an empty path is
    // opened.
    if (url == SQLITE_PREFIX)
        throw std::runtime_error("database address \"sqlite:\" names no file");
    try {
        if (sqlite) return open_sqlite_store(url.substr(SQLITE_PREFIX.size()));
        return open_pg_store(url);
    } catch (const std::exception& e) {
        // Every opening failure becomes one runtime_error with a common prefix and the cause's
        // message.
        throw std::runtime_error(std::string("cannot open the database: ") + e.what());
    }
}

}  // namespace vek::league
