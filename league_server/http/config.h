// The server's command line and its JSON settings file. Every bad value is a
// SettingsError with one line that names it; the program prints that line
// and ends with status 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vek::league {

class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DEFAULT_LISTEN = "127.0.0.1:8080";
inline constexpr std::string_view DEFAULT_DB = "sqlite:league.db";

struct ListenAddress {
    std::string host;  // without brackets for IPv6
    int port = 0;      // 0: any free port
};

struct CommandLine {
    ListenAddress listen;
    std::string db = std::string(DEFAULT_DB);
    std::optional<std::filesystem::path> config;
    bool help = false;
    bool version = false;
    std::optional<std::string> delete_game;  // the game key to remove
    std::optional<std::string> reason;       // why, for the moderation record
    std::optional<std::string> restore_game;
    bool list_removed = false;
    std::optional<std::filesystem::path> backup;  // a copy of a SQLite league
    std::optional<std::string> copy_to;           // a PostgreSQL league to copy into
    bool reanalyse = false;
};

// A season: first registrations from `start_us` (included) to `end_us`
// (excluded), in microseconds since the epoch; either may be left open.
struct Season {
    std::string name;
    std::optional<std::int64_t> start_us;
    std::optional<std::int64_t> end_us;
};

// The season a league plays at `now_us`, as an index into `seasons`: the last
// one that has started, or the first while none has. Nothing when the list is empty.
std::optional<std::size_t> current_season(const std::vector<Season>& seasons, std::int64_t now_us);

struct Limits {
    long long rate_per_minute = 60;  // submits per client address
    long long burst = 20;
};

struct Settings {
    // The manifest object exactly as written in the file, whatever members it
    // has (uploaders may read more than this server knows); empty when none.
    std::string manifest_json;
    // The seasons in order of start, from `season` (one) or `seasons` (a list,
    // where a season without an end ends where the next begins); empty when
    // neither is set: one open season of every game.
    std::vector<Season> seasons;
    std::optional<std::filesystem::path> downloads;  // relative paths: to the settings file
    long long min_score = 12;
    // Players with fewer valid games of the season are listed apart, not ranked.
    long long min_games = 1;
    // The fixed offset from UTC of every time the pages show (JSON stays UTC).
    int time_zone_minutes = 9 * 60;
    Limits limits;
    // Take the client address from the last X-Forwarded-For entry (behind
    // a reverse proxy that sets it); otherwise from the connection.
    bool trust_forwarded_for = false;
};

// "HOST:PORT" or "[IPV6]:PORT".
ListenAddress parse_listen(std::string_view text);

// The arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The settings file's text; `base` is the folder relative paths start from.
Settings parse_settings(std::string_view text, const std::filesystem::path& base);
Settings read_settings(const std::filesystem::path& file);

// "2026-03-01T00:00:00+09:00" (seconds may carry a fraction; the offset is
// "Z" or ±HH:MM) to microseconds since the epoch; nothing when malformed.
std::optional<std::int64_t> parse_iso8601_us(std::string_view text);
// "+09:00" or "-03:30" (or "Z") as minutes east of UTC; nothing when malformed.
std::optional<int> parse_utc_offset(std::string_view text);

// Microseconds since the epoch as "2026-02-28T15:00:00.000000Z".
std::string iso8601_utc(std::int64_t us);

// The --help text.
std::string usage();

}  // namespace vek::league
