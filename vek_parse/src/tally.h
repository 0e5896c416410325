// What the analysis reads from the status records, gathered as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/line_list.h"
#include "vek/lines.h"
#include "vek/result.h"

namespace vek::detail {

// Records may be added in the order their lines were accepted or in table
// order (seq ascending, then acceptance): every choice here depends only on
// seq and, within one seq, on acceptance order, so both give the same tally.
// The entries tally lines as they accept them instead of keeping every
// record; a record the analysis needs is read again from its line.
struct KeptRecord {
    BigInt seq;
    std::size_t line = 0;  // its place among the accepted lines (or records)
};

struct Tally {
    std::map<BigInt, KeptRecord> finals;  // by pid: its record of the largest seq
    BigInt t1;                            // largest team_score of team 1, from 0
    BigInt t2;
    std::optional<KeptRecord> end;  // the game-end record that decides
    BigInt max_seq;
    std::size_t snapshot_count = 0;  // distinct seq values

    // Adds the record at `line`; the caller keeps max_seq and snapshot_count.
    void add(const BigInt& seq, const BigInt& pid, const BigInt& team, const BigInt& team_score,
             bool is_end, std::size_t line);
    void add(const StatusRecord& r, std::size_t line);
};

struct TalliedLines {
    Tally tally;
    LineList raw_lines;  // accepted lines, as found, in order
};

// The record of a line that was accepted.
StatusRecord read_status_record(std::string_view line);

// Tallies lines given one at a time, keeping a copy of each accepted line.
class LineTally {
  public:
    // `text_bytes`: the most text the lines can hold together (room is
    // reserved for it; only what is written costs memory).
    explicit LineTally(std::size_t text_bytes);
    ~LineTally();
    LineTally(const LineTally&) = delete;
    LineTally& operator=(const LineTally&) = delete;

    void add(std::string_view line);
    TalliedLines take();

  private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

// The tally of the status lines of a stream, moving the accepted lines to
// its front, back to back: line i ends at ends[i]. The rest of the stream
// is left in no particular state.
Tally tally_status_lines_in_place(char* stream, std::size_t size, std::vector<std::size_t>& ends);

// The analysis of a tally (what _analyze does with a snapshot table). The
// records the tally kept are read again from `raw_lines`, or, when given,
// taken from `records`.
GameResult analyze_tally(const Tally& tally, LineList raw_lines, std::uint64_t duration_ms,
                         std::optional<std::uint32_t> randomseed, const ConfigMap& config,
                         const std::vector<const StatusRecord*>* records = nullptr);

}  // namespace vek::detail
