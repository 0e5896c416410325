// The map's status lines ("VEK1|...") and its configuration line ("VEKC|...").
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vek/bigint.h"

namespace vek {

inline constexpr std::string_view STATUS_MARKER = "VEK1|";
inline constexpr std::string_view CONFIG_MARKER = "VEKC|";

// One parsed status line. `hero_code` is the four-character text form (UTF-8).
struct StatusRecord {
    BigInt seq;
    std::string reason;
    BigInt leftslot;
    BigInt pid;
    BigInt team;
    BigInt team_score;
    BigInt kills;
    BigInt deaths;
    BigInt assists;
    BigInt level;
    std::string hero_code;
    std::string servant_name;
    std::string hero_class;
    std::string battletag;
};

// seq -> records of that snapshot, in the order their lines were first
// accepted; at most one record per pid within a seq.
using SnapTable = std::map<BigInt, std::vector<StatusRecord>>;

struct ParsedLines {
    SnapTable snaps;
    std::vector<std::string> raw_lines;  // accepted lines, as found, in order
};

// A configuration value: an integer for the integer keys when their text is
// decimal integer text, otherwise the (trimmed) text.
using ConfigValue = std::variant<BigInt, std::string>;
using ConfigMap = std::map<std::string, ConfigValue>;

// The integer rule shared by status fields, configuration values and versions.
std::optional<BigInt> parse_int(std::string_view text);

// Every status line in a decompressed stream (strict UTF-8; invalid ones dropped).
std::vector<std::string> find_status_lines(std::string_view stream);

// The first configuration line in `bytes`, decoded with U+FFFD replacement.
std::optional<std::string> find_config_line(std::string_view bytes);

// The configuration map of the first configuration line in `bytes`.
ConfigMap parse_config(std::string_view bytes);

// The configuration map of a line that find_config_line returned, for a
// caller that needs the line as well and so searches only once.
ConfigMap parse_config_line(std::string_view line);

// Parses status lines into the snapshot table; the first line per (seq, pid) wins.
ParsedLines _parse_lines(std::span<const std::string> lines);

// find_status_lines followed by _parse_lines, without holding the lines that
// are not accepted (a damaged stream can hold millions of bare markers).
ParsedLines parse_status_lines(std::string_view stream);

// The four-character text (UTF-8) of a hero code, from its low 32 bits.
std::string _to_rawcode(const BigInt& value);

}  // namespace vek
