// The command line and the settings file: good values read, and each bad
// one refused with one line that names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "test_support.h"

namespace vek::league {
namespace {

// With no arguments the server listens on loopback port 8080, uses a SQLite file by a relative
// path, reads no settings file and sets no action.
TEST(ConfigTest, CommandLine) {
    const CommandLine defaults = parse_command_line({});
    EXPECT_EQ(defaults.listen.host, "127.0.0.1");
    EXPECT_EQ(defaults.listen.port, 8080);
    EXPECT_EQ(defaults.db, "sqlite:league.db");
    EXPECT_FALSE(defaults.config);
    EXPECT_FALSE(defaults.help || defaults.reanalyse || defaults.delete_game);

    // Both the "--flag value" and the "--flag=value" forms are read, and port 0 is accepted.
    const CommandLine given = parse_command_line(
        {"--listen", "0.0.0.0:0", "--db=postgresql://u@h/league", "--config", "s.json"});
    EXPECT_EQ(given.listen.host, "0.0.0.0");
    EXPECT_EQ(given.listen.port, 0);
    EXPECT_EQ(given.db, "postgresql://u@h/league");
    // config is an optional path, so the value is read through the pointer and string().
    EXPECT_EQ(given.config->string(), "s.json");

    // A bracketed IPv6 host is given back without its brackets.
    const CommandLine v6 = parse_command_line({"--listen", "[::1]:9000"});
    EXPECT_EQ(v6.listen.host, "::1");
    EXPECT_EQ(v6.listen.port, 9000);

    // A non-ASCII reason is kept byte for byte.
    const CommandLine removal = parse_command_line({"--delete-game", "abc", "--reason", "위조"});
    EXPECT_EQ(removal.delete_game, "abc");
    EXPECT_EQ(removal.reason, "위조");
    EXPECT_EQ(parse_command_line({"--restore-game", "abc"}).restore_game, "abc");
    EXPECT_TRUE(parse_command_line({"--list-removed"}).list_removed);
    EXPECT_EQ(parse_command_line({"--backup", "copy.db"}).backup->string(), "copy.db");
    EXPECT_EQ(parse_command_line({"--copy-to", "postgresql://u@h/l"}).copy_to,
              "postgresql://u@h/l");
    // --reanalyse passes here only because --config comes with it; a bad case below shows it alone
    // is refused.
    EXPECT_TRUE(parse_command_line({"--reanalyse", "--config", "s.json"}).reanalyse);
    EXPECT_TRUE(parse_command_line({"--help"}).help);
}

// Each case must throw SettingsError whose message holds the given part on a single line; a parse
// that returns fails with the expected message.
TEST(ConfigTest, BadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // a part of the one line
    };
    // Among the cases: port 70000 and an empty port are out of range, a bracketed host needs a
    // colon before its port, action flags are refused together as separate runs, and flags that
    // take no value refuse "=yes".
    const Case cases[] = {
        {{"--listen", "8080"}, "is not HOST:PORT"},
        {{"--listen", "host:70000"}, "port from 0 to 65535"},
        {{"--listen", ":80"}, "port from 0 to 65535"},
        {{"--listen", "[::1]80"}, "[HOST]:PORT"},
        {{"--listen"}, "--listen needs a value"},
        {{"--db", ""}, "--db needs"},
        {{"--port", "1"}, "unknown argument \"--port\""},
        {{"--reanalyse", "--delete-game", "k"}, "separate runs"},
        {{"--reanalyse"}, "--reanalyse needs the league's --config"},
        {{"--backup", "b.db", "--list-removed"}, "separate runs"},
        {{"--delete-game", "k"}, "--delete-game needs --reason"},
        {{"--delete-game", "k", "--reason", ""}, "--reason needs a text"},
        {{"--reason", "why"}, "--reason goes with --delete-game"},
        {{"--copy-to", "sqlite:other.db"}, "--copy-to needs a postgresql://"},
        {{"--list-removed=yes"}, "takes no value"},
        {{"--help=yes"}, "takes no value"},
    };
    // Only SettingsError is caught, so any other exception escapes and fails the test.
    for (const Case& c : cases) {
        try {
            parse_command_line(c.args);
            ADD_FAILURE() << c.message;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(ConfigTest, SettingsFile) {
    // The settings file sits in a temporary directory, and downloads resolves against that
    // directory, whose "files" subdirectory must exist first.
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "files");
    // The manifest keeps its text, members the server does not know included:
    // key order, spacing and the number 1.10 stay.
    const std::string text = R"({
  "manifest": {"version": "1.10", "url": "https://x.example/dl", "notes": "새 기능", "channel": {"beta": 1.10}},
  "season": {"name": "시즌 2", "start": "2026-03-01T00:00:00+09:00", "end": "2026-06-01T00:00:00Z"},
  "downloads": "files",
  "min_score": 10,
  "min_games": 5,
  "time_zone": "-03:30",
  "limits": {"rate_per_minute": 30, "burst": 5},
  "trust_forwarded_for": true
})";
    testing::write_file(dir.path() / "league.json", text);
    const Settings s = read_settings(dir.path() / "league.json");
    // The manifest keeps its source text, so 1.10 does not become 1.1 and members the server does
    // not know survive.
    EXPECT_EQ(
        s.manifest_json,
        R"({"version": "1.10", "url": "https://x.example/dl", "notes": "새 기능", "channel": {"beta": 1.10}})");
    ASSERT_EQ(s.seasons.size(), 1u);
    EXPECT_EQ(s.seasons[0].name, "시즌 2");
    // The +09:00 offset is taken off, so the start lands nine hours before the same clock time in
    // UTC.
    EXPECT_EQ(s.seasons[0].start_us, 1772290800LL * 1000000);  // 2026-02-28T15:00:00Z
    EXPECT_EQ(s.seasons[0].end_us, 1780272000LL * 1000000);
    EXPECT_EQ(s.downloads, dir.path() / "files");
    EXPECT_EQ(s.min_score, 10);
    EXPECT_EQ(s.min_games, 5);
    // "-03:30" gives -(3 * 60 + 30) = -210 minutes.
    EXPECT_EQ(s.time_zone_minutes, -210);
    EXPECT_EQ(s.limits.rate_per_minute, 30);
    EXPECT_EQ(s.limits.burst, 5);
    EXPECT_TRUE(s.trust_forwarded_for);

    // parse_settings takes the text and the directory that relative paths resolve against; "{}"
    // yields every default.
    const Settings defaults = parse_settings("{}", dir.path());
    EXPECT_EQ(defaults.manifest_json, "");
    EXPECT_TRUE(defaults.seasons.empty());
    EXPECT_FALSE(defaults.downloads);
    EXPECT_EQ(defaults.min_score, 12);
    EXPECT_EQ(defaults.min_games, 1);
    // 540 minutes is the +09:00 offset.
    EXPECT_EQ(defaults.time_zone_minutes, 540);
    EXPECT_EQ(defaults.limits.rate_per_minute, 60);
    EXPECT_EQ(defaults.limits.burst, 20);
    EXPECT_FALSE(defaults.trust_forwarded_for);
}

// Every member of a season is optional: a season without an end goes on,
// one without a start counts everything before its end.
TEST(ConfigTest, OpenSeasons) {
    testing::TempDir dir;
    struct Case {
        std::string season;
        std::string name;
        std::optional<std::int64_t> start_us;
        std::optional<std::int64_t> end_us;
    };
    // A missing name reads as empty text, and a missing start or end stays nullopt.
    const Case cases[] = {
        {R"({"name": "시즌 3", "start": "2026-03-01T00:00:00Z"})", "시즌 3", 1772323200LL * 1000000,
         std::nullopt},
        {R"({"end": "2026-03-01T00:00:00Z"})", "", std::nullopt, 1772323200LL * 1000000},
        {R"({})", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case becomes the one "season" member of an otherwise empty settings object.
        const Settings s = parse_settings(R"({"season": )" + c.season + "}", dir.path());
        ASSERT_EQ(s.seasons.size(), 1u) << c.season;
        EXPECT_EQ(s.seasons[0].name, c.name) << c.season;
        EXPECT_EQ(s.seasons[0].start_us, c.start_us) << c.season;
        EXPECT_EQ(s.seasons[0].end_us, c.end_us) << c.season;
    }
}

// A list of seasons: one left open at its end closes where the next starts;
// the current one is the last that has started (the first before any has).
TEST(ConfigTest, SeasonsAndTheCurrentOne) {
    testing::TempDir dir;
    const Settings s = parse_settings(R"({"seasons": [
        {"name": "시즌 1", "start": "2026-01-01T00:00:00Z"},
        {"name": "시즌 2", "start": "2026-03-01T00:00:00Z", "end": "2026-05-01T00:00:00Z"},
        {"name": "시즌 3", "start": "2026-06-01T00:00:00Z"}]})",
                                      dir.path());
    const std::int64_t jan = 1767225600LL * 1000000, mar = 1772323200LL * 1000000,
                       may = 1777593600LL * 1000000, jun = 1780272000LL * 1000000;
    ASSERT_EQ(s.seasons.size(), 3u);
    // The first season's open end takes the second's start, and the last season stays open.
    EXPECT_EQ(s.seasons[0].end_us, mar);
    EXPECT_EQ(s.seasons[1].end_us, may);
    EXPECT_EQ(s.seasons[2].end_us, std::nullopt);
    // A time before the first start still gives index 0; a season's own start already belongs to
    // it (mar gives 1); after an explicit end (may) but before the next start, the earlier season
    // stays current.
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {jan - 1, 0}, {jan, 0}, {mar - 1, 0}, {mar, 1}, {may, 1}, {jun - 1, 1}, {jun, 2}};
    for (const auto& [now, current] : cases)
        EXPECT_EQ(current_season(s.seasons, now), current) << now;
    // With no seasons there is no current one.
    EXPECT_EQ(current_season({}, jan), std::nullopt);
}

// Each case must throw SettingsError with the given part on one line, as with bad command lines.
TEST(ConfigTest, BadSettings) {
    testing::TempDir dir;
    struct Case {
        std::string text;
        std::string message;
    };
    // Among the cases: a time without an offset, a version given as a number, the single and list
    // forms together, an empty list, a repeated start, and seasons that overlap.
    const Case cases[] = {
        {"{", "not JSON"},
        {"[]", "JSON object"},
        {R"({"min_scor": 3})", "unknown member min_scor"},
        {R"({"manifest": "1.4"})", "manifest must be an object"},
        {R"({"manifest": {"version": true}})", "manifest.version must be text"},
        {R"({"manifest": {"version": 1.4}})", "manifest.version must be text"},
        {R"({"season": {"name": "s", "start": "2026-03-01T00:00:00", "end": "2026-04-01T00:00:00Z"}})",
         "season.start \"2026-03-01T00:00:00\" is not an ISO 8601 time"},
        {R"({"season": {"name": 2}})", "season.name must be text"},
        {R"({"season": {"finish": "2026-03-01T00:00:00Z"}})", "unknown member season.finish"},
        {R"({"season": {"name": "s", "start": "2026-04-01T00:00:00Z", "end": "2026-03-01T00:00:00Z"}})",
         "season.end must come after season.start"},
        {R"({"season": {}, "seasons": [{"name": "a"}]})", "either season or seasons"},
        {R"({"seasons": []})", "seasons must be a list"},
        {R"({"seasons": [{"start": "2026-03-01T00:00:00Z"}]})", "seasons[0].name is missing"},
        {R"({"seasons": [{"name": "a"}, {"name": "b"}]})", "seasons[1].start is missing"},
        {R"({"seasons": [{"name": "a", "start": "2026-03-01T00:00:00Z"},
                         {"name": "b", "start": "2026-03-01T00:00:00Z"}]})",
         "seasons[1] must start after seasons[0]"},
        {R"({"seasons": [{"name": "a", "end": "2026-04-02T00:00:00Z"},
                         {"name": "b", "start": "2026-04-01T00:00:00Z"}]})",
         "seasons[0] must end before seasons[1] starts"},
        {R"({"downloads": "nowhere"})", "does not exist"},
        {R"({"min_score": -1})", "min_score must be an integer of at least 0"},
        {R"({"min_score": 12.5})", "min_score must be an integer"},
        {R"({"min_games": 0})", "min_games must be an integer of at least 1"},
        {R"({"time_zone": "+9"})", "time_zone must be an offset such as \"+09:00\""},
        {R"({"time_zone": "+24:00"})", "time_zone must be an offset"},
        {R"({"time_zone": 9})", "time_zone must be an offset"},
        {R"({"limits": {"rate_per_minute": 0}})",
         "limits.rate_per_minute must be an integer of at least 1"},
        {R"({"limits": {"burst": "5"}})", "limits.burst must be an integer"},
        {R"({"trust_forwarded_for": "yes"})", "trust_forwarded_for must be true or false"},
    };
    for (const Case& c : cases) {
        try {
            parse_settings(c.text, dir.path());
            ADD_FAILURE() << c.text;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
    }
    // A missing file throws SettingsError too, not a filesystem error.
    EXPECT_THROW(read_settings(dir.path() / "missing.json"), SettingsError);
}

TEST(ConfigTest, Iso8601) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> us;
    };
    // A leap day in a non-leap year is refused; fraction digits past six are cut, not rounded
    // (.1234567 gives 123456); times before the epoch give negative microseconds; offsets need a
    // colon; a lowercase z is read.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T09:00:00+09:00", 0},
        {"1969-12-31T23:00:00-01:00", 0},
        {"2024-02-29T12:00:00.5Z", 1709208000500000},
        {"2024-02-29T12:00:00.1234567z", 1709208000123456},
        {"1969-12-31T23:59:59.000001Z", -999999},
        {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},  // no offset
        {"2024-01-01T00:00:00+0900", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00:00Zx", std::nullopt},
        {"2024-01-01", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_iso8601_us(c.text), c.us) << c.text;

    // In these cases iso8601_utc writes six fraction digits and Z, including for negative
    // microseconds.
    EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(iso8601_utc(1709208000500000), "2024-02-29T12:00:00.500000Z");
    EXPECT_EQ(iso8601_utc(-999999), "1969-12-31T23:59:59.000001Z");
}

}  // namespace
}  // namespace vek::league
