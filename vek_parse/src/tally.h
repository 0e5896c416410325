// What the analysis reads from the status records, gathered as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/lines.h"
#include "vek/result.h"

namespace vek::detail {

// Records may be added in the order their lines were accepted or in table
// order (seq ascending, then acceptance): every choice here depends only on
// seq and, within one seq, on acceptance order, so both give the same tally.
// The entries tally lines as they accept them instead of keeping every record.
struct Tally {
    std::map<BigInt, StatusRecord> finals;  // by pid: its record of the largest seq
    BigInt t1;                              // largest team_score of team 1, from 0
    BigInt t2;
    std::optional<StatusRecord> end;  // the game-end record that decides
    BigInt max_seq;
    std::size_t snapshot_count = 0;  // distinct seq values

    // Adds a record; the caller keeps max_seq and snapshot_count.
    void add(StatusRecord record);
};

struct TalliedLines {
    Tally tally;
    std::vector<std::string> raw_lines;  // accepted lines, as found, in order
};

// parse_status_lines, and the same for lines held elsewhere (the line-text
// entry's view of its text), tallied instead of tabled.
TalliedLines tally_status_lines(std::string_view stream);
TalliedLines tally_line_views(std::span<const std::string_view> lines);

// The analysis of a tally (what _analyze does with a snapshot table).
GameResult analyze_tally(const Tally& tally, std::vector<std::string> raw_lines,
                         std::uint64_t duration_ms, std::optional<std::uint32_t> randomseed,
                         const ConfigMap& config);

}  // namespace vek::detail
