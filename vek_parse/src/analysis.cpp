// Game result analysis: scores, winner, end of game, players and the game key.
#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "tally.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace vek {

namespace {

const ConfigValue* _config_value(const ConfigMap& config, const std::string& key) {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &it->second;
}

std::optional<ConfigValue> _optional_value(const ConfigMap& config, const std::string& key) {
    const ConfigValue* value = _config_value(config, key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

// True only when the key is present and holds an integer equal to `expected`; a value that stayed
// text, such as "1", does not match.
bool _is_integer(const ConfigValue* value, const BigInt& expected) {
    if (value == nullptr) return false;
    const BigInt* number = std::get_if<BigInt>(value);
    return number != nullptr && *number == expected;
}

// A target that stayed text cannot be compared with the scores; it counts as
// absent (12), so a hand-made configuration line can neither crash the parse
// nor make a game impossible to win.
BigInt _target(const ConfigMap& config) {
    const ConfigValue* value = _config_value(config, "target");
    if (value != nullptr) {
        if (const BigInt* number = std::get_if<BigInt>(value)) return *number;
    }
    return BigInt(TARGET_SCORE);
}

// Sorting the tags makes the key independent of slot order, and duplicate tags are both kept. With
// a seed, only the seed and the tags count (seed 42 with tags "b", "a" gives "seed:42|a|b").
// Without one, the scores, the highest seq and the rounded seconds are appended.
std::string _game_key_source(const std::vector<PlayerEntry>& players,
                             std::optional<std::uint32_t> randomseed, const BigInt& t1,
                             const BigInt& t2, const BigInt& max_seq, std::uint64_t duration_ms) {
    std::vector<std::string> tags;
    tags.reserve(players.size());
    for (const PlayerEntry& p : players)
        tags.push_back(p.battletag);
    // Byte order of UTF-8 is code point order.
    std::sort(tags.begin(), tags.end());
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) joined += '|';
        joined += tags[i];
    }
    if (randomseed) return "seed:" + std::to_string(*randomseed) + "|" + joined;
    return joined + "|" + t1.to_string() + "|" + t2.to_string() + "|" + max_seq.to_string() + "|" +
           std::to_string(duration_seconds(duration_ms));
}

}  // namespace

// Rounds to the nearest second, with ties going to the even second: 1499 gives 1, 1500 gives 2,
// 2500 gives 2, 2501 gives 3.
std::uint64_t duration_seconds(std::uint64_t duration_ms) {
    std::uint64_t seconds = duration_ms / 1000;
    std::uint64_t rest = duration_ms % 1000;
    if (rest > 500 || (rest == 500 && seconds % 2 == 1)) ++seconds;
    return seconds;
}

namespace {

GameResult _analyze_tally(const detail::Tally& tally, LineList& raw_lines,
                          std::uint64_t duration_ms, std::optional<std::uint32_t> randomseed,
                          const ConfigMap& config,
                          const std::vector<const StatusRecord*>* records) {
    // With `records`, index i selects an already-parsed record; without them, line i of raw_lines
    // is parsed again. That is why raw_lines may only be moved out after the last use of
    // record_of.
    const auto record_of = [&](std::size_t i) {
        return records != nullptr ? *(*records)[i] : detail::read_status_record(raw_lines[i]);
    };
    GameResult result;
    const BigInt target = _target(config);
    // With no snapshots, only the error is set, and everything after this point is skipped.
    if (tally.snapshot_count == 0) {
        result.error = std::string(ERR_NO_DATA);
        return result;
    }

    const BigInt& t1 = tally.t1;
    const BigInt& t2 = tally.t2;
    const BigInt& max_seq = tally.max_seq;
    const BigInt& high = std::max(t1, t2);

    // An end record decides the winner through its leftslot, even when the scores disagree. An end
    // below the target counts as a surrender.
    if (tally.end) {
        result.winner_team = record_of(tally.end->line).leftslot;
        result.is_complete = 1;
        if (high < target) {
            result.is_surrender = 1;
            result.end_reason = "surrender";
        } else {
            result.end_reason = "normal";
        }
    } else if (high >= target) {
        // Team 1 wins whenever it reached the target, even if team 2 did too. For example, with a
        // target of 12, scores of 12 and 13 give team 1.
        result.winner_team = BigInt(t1 >= target ? 1 : 2);
        result.is_complete = 1;
        result.end_reason = "score";
    } else {
        result.end_reason = "incomplete";
    }

    for (const auto& [pid, kept] : tally.finals) {
        const StatusRecord r = record_of(kept.line);
        PlayerEntry p;
        p.slot = pid;
        p.team = r.team;
        p.battletag = r.battletag;
        p.kills = r.kills;
        p.deaths = r.deaths;
        p.assists = r.assists;
        p.level = r.level;
        p.team_score = r.team_score;
        p.hero_code = r.hero_code;
        p.servant_name = r.servant_name;
        p.hero_class = r.hero_class;
        // A player whose last kept record comes before the final seq left early; for example, a
        // last seq of 40 against a max_seq of 55 sets 1.
        p.left_early = r.seq < max_seq ? 1 : 0;
        p.last_seq = r.seq;
        result.players.push_back(std::move(p));
    }

    result.ok = true;
    // The key is built from result.players, so it is only computed once every player's battletag
    // is filled in.
    result.game_key =
        sha256_hex(_game_key_source(result.players, randomseed, t1, t2, max_seq, duration_ms));
    result.randomseed = randomseed;
    result.duration_ms = duration_ms;
    result.team1_score = t1;
    result.team2_score = t2;
    result.target_score = target;

    const ConfigValue* practice = _config_value(config, "practice");
    result.is_practice = _is_integer(practice, BigInt(1)) ? 1 : 0;
    // A game is ranked only when it is not practice and its target equals TARGET_SCORE.
    result.is_ranked = (result.is_practice == 1 || target != BigInt(TARGET_SCORE)) ? 0 : 1;
    if (const ConfigValue* noitem = _config_value(config, "noitem")) result.no_item = *noitem;
    if (const ConfigValue* version = _config_value(config, "version")) {
        // parse_config leaves the version text; only a map built by hand holds an integer.
        if (const std::string* text = std::get_if<std::string>(version)) {
            result.map_version = *text;
        } else {
            result.map_version = std::get<BigInt>(*version).to_string();
        }
    }
    result.select_mode = _optional_value(config, "selectmode");
    result.game_mode = _optional_value(config, "gamemode");
    result.snapshot_count = tally.snapshot_count;
    // Moved last, after every record_of call that may read these lines.
    result.raw_lines = std::move(raw_lines);
    return result;
}

}  // namespace

// raw_lines is taken by value so that the result can own the lines without copying them again.
GameResult detail::analyze_tally(const Tally& tally, LineList raw_lines, std::uint64_t duration_ms,
                                 std::optional<std::uint32_t> randomseed, const ConfigMap& config,
                                 const std::vector<const StatusRecord*>* records) {
    try {
        return _analyze_tally(tally, raw_lines, duration_ms, randomseed, config, records);
    } catch (const std::exception&) {
        // Only allocation can fail here; the caller gets a failed record.
        GameResult failed;
        failed.error = std::string(ERR_OUT_OF_MEMORY);
        return failed;
    }
}

// Builds a tally from the snapshot table in seq order, then analyzes it against the records the
// table already holds.
GameResult _analyze(const SnapTable& snaps, std::vector<std::string> raw_lines,
                    std::uint64_t duration_ms, std::optional<std::uint32_t> randomseed,
                    const ConfigMap& config) {
    detail::Tally tally;
    std::vector<const StatusRecord*> table_order;
    LineList lines;
    try {
        lines = LineList(raw_lines);
        // The table is ordered by seq; records within a seq keep their acceptance order.
        for (const auto& [seq, records] : snaps) {
            for (const StatusRecord& r : records) {
                // The index passed is this record's position in table_order, so the tally's line
                // numbers select entries of table_order in record_of. The pointers stay valid
                // while `snaps` lives.
                tally.add(r, table_order.size());
                table_order.push_back(&r);
            }
        }
        // Counts distinct seqs, not records; two records sharing a seq make one snapshot.
        tally.snapshot_count = snaps.size();
        // The map's last key is the highest seq. An empty table leaves max_seq as constructed, and
        // analysis then stops at the no-data check.
        if (!snaps.empty()) tally.max_seq = snaps.rbegin()->first;
    } catch (const std::exception&) {
        GameResult failed;
        failed.error = std::string(ERR_OUT_OF_MEMORY);
        return failed;
    }
    // Passing the pointer table means analysis reads the records directly instead of parsing the
    // lines again.
    return detail::analyze_tally(tally, std::move(lines), duration_ms, randomseed, config,
                                 &table_order);
}

}  // namespace vek
