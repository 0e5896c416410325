// The league's own rules, as pure functions over records: what an upload
// is, which of two uploads of one game is better, whether a game counts,
// and the season's standings with their skill rating. No HTTP, no SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/result.h"

namespace vek::league {

inline constexpr long long MIN_SCORE = 12;  // the score a game needs to count, by default

// The verdict of one submit, written as the reply's "status"; `removed`
// (an upload of a game an organiser removed) is replied as a rejection.
enum class Verdict { inserted, updated, duplicate_file, duplicate_game, removed };
std::string_view verdict_name(Verdict verdict);

// Orders uploads of one game: the greater one replaces the stored record.
struct Completeness {
    int is_complete = 0;
    std::uint64_t snapshot_count = 0;
    std::uint64_t duration_ms = 0;
    auto operator<=>(const Completeness&) const = default;
};

// One player of a stored game, as the standings need it. Counts beyond the
// 64-bit range are clamped to it.
struct GamePlayer {
    std::string battletag;
    long long team = 0;
    long long kills = 0;
    long long deaths = 0;
    long long assists = 0;
    bool left_early = false;
};

// What the server keeps of one accepted upload: everything a store writes.
struct Upload {
    std::string game_key;
    std::string content_sha256;  // the record's file_sha256: the content digest
    std::string record_json;     // the record without raw_lines, as compact JSON
    std::string payload_gz;      // the gzip payload exactly as it was sent
    Completeness completeness;
    std::string score;  // "T1:T2"
    bool is_valid = false;
    std::optional<long long> winner_team;  // null, or outside the 64-bit range: none
    std::vector<GamePlayer> players;       // in the record's order
};

// Whether a game counts: ranked, won by team 1 or 2, and the higher team
// score at least `min_score`.
bool is_valid(const GameResult& record, long long min_score);

// The upload of an ok record (from parse_vek) with its payload. The record's
// raw_lines are not kept.
Upload make_upload(const GameResult& record, std::string payload_gz, long long min_score);

// One valid game as the standings read it.
struct RankedGame {
    std::string game_key;
    std::int64_t registered_at_us = 0;
    long long winner_team = 0;  // 1 or 2
    std::vector<GamePlayer> players;
    std::int64_t updated_at_us = 0;  // its last update (a more complete upload)
};

struct Standing {
    int rank = 0;  // from 1
    std::string battletag;
    double rating = 0;  // mu - 3 sigma
    double mu = 0;
    double sigma = 0;
    long long games = 0;
    long long wins = 0;
    long long losses = 0;
    long long kills = 0;
    long long deaths = 0;
    long long assists = 0;
    long long left_early = 0;
};

// One player's rating (mu - 3 sigma) before and after one game it was rated in.
struct RatingChange {
    std::uint32_t game = 0;   // index into the games
    std::uint32_t entry = 0;  // index into that game's players
    double before = 0;
    double after = 0;
};

// The standings over `games`, which the caller gives in registration order
// (registered_at_us, then game_key). Only players of teams 1 and 2 take part.
// With `changes`, every rated player's change in every game is appended to
// it, in game order.
std::vector<Standing> compute_standings(const std::vector<RankedGame>& games,
                                        std::vector<RatingChange>* changes = nullptr);

}  // namespace vek::league
