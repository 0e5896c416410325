// The game result record and its JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vek/bigint.h"
#include "vek/line_list.h"
#include "vek/lines.h"

namespace vek {

struct PlayerEntry {
    BigInt slot;
    BigInt team;
    std::string battletag;
    BigInt kills;
    BigInt deaths;
    BigInt assists;
    BigInt level;
    BigInt team_score;
    std::string hero_code;
    std::string servant_name;
    std::string hero_class;
    int left_early = 0;
    BigInt last_seq;
};

// A failed record writes only ok, error and (when set) file_sha256.
struct GameResult {
    bool ok = false;
    std::string error;

    std::string game_key;
    std::optional<std::uint32_t> randomseed;
    std::uint64_t duration_ms = 0;
    BigInt team1_score;
    BigInt team2_score;
    std::optional<BigInt> winner_team;
    int is_complete = 0;
    std::string end_reason;
    int is_surrender = 0;
    BigInt target_score;
    std::optional<std::string> map_version;
    ConfigValue no_item = BigInt(0);
    std::optional<ConfigValue> select_mode;
    std::optional<ConfigValue> game_mode;
    int is_practice = 0;
    int is_ranked = 0;
    std::size_t snapshot_count = 0;
    std::vector<PlayerEntry> players;
    LineList raw_lines;

    // Set by the entries, written after raw_lines in this order.
    std::optional<std::string> file_sha256;
    bool has_map_name = false;  // the map_name key is written (null when map_name is empty)
    std::optional<std::string> map_name;
    std::optional<std::string> config_line;
};

// How to_json writes a record.
struct JsonLayout {
    bool raw_lines = true;  // false: the raw_lines key is left out
    bool compact = false;   // true: no spaces, line ends or indents between items
};

// The record as JSON: two-space indent (unless compact), keys in record
// order, non-ASCII written as it is, null for absent values, integers of any
// length exact. No final line end.
std::string to_json(const GameResult& record, JsonLayout layout = {});

}  // namespace vek
