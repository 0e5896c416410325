/*
 * Tests the analysis and output stages of the replay parser. Hand-built snapshot tables go
 * straight into _analyze to check the game outcome, player list, configuration flags, duration
 * rounding and game key. Fixed GameResult records check the exact JSON text in the indented and
 * compact layouts. Replays from the fixture builder then go through parse_replay end to end,
 * covering line selection, duplicate keys, error text and thread counts, and parse_replay_file is
 * tried on a real temporary file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "replay_builder.h"
#include "vek/container.h"
#include "vek/digest.h"
#include "vek/parse.h"
#include "vek/result.h"

namespace {

using vek::BigInt;
using vek::ConfigMap;
using vek::GameResult;
using vek::SnapTable;
using vek::StatusRecord;

// Splits an optional leading minus from the digits and hands both to BigInt::from_digits. This is
// how the tests build integers wider than long long, such as "-99999999999999999999". The returned
// optional is dereferenced directly, so callers pass only decimal digit text.
BigInt big(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    return *BigInt::from_digits(negative, negative ? text.substr(1) : text);
}

// One status record of a hand-built snapshot table.
struct Row {
    // Snapshot key: rows with the same seq land in the same snapshot of the table.
    long long seq;
    long long pid;
    long long team;
    long long team_score;
    std::string reason = "P";
    // In the outcome cases, an "E" row's leftslot is the team that the end record names; for
    // example {2, 1, 1, 8, "E", 2} names team 2.
    long long leftslot = 0;
    std::string battletag = {};  // "p#<pid>" when empty
    long long kills = 0;
};

// Fills every field the analysis reads. Level, hero code, servant name and class are fixed, so
// only the Row fields vary between cases.
StatusRecord record_of(const Row& row) {
    StatusRecord r;
    r.seq = BigInt(row.seq);
    r.reason = row.reason;
    r.leftslot = BigInt(row.leftslot);
    r.pid = BigInt(row.pid);
    r.team = BigInt(row.team);
    r.team_score = BigInt(row.team_score);
    r.kills = BigInt(row.kills);
    r.level = BigInt(1);
    r.hero_code = "H000";
    r.servant_name = "Servant";
    r.hero_class = "Saber";
    r.battletag = row.battletag.empty() ? "p#" + std::to_string(row.pid) : row.battletag;
    return r;
}

// Rows go into the table in the order given, which is their acceptance order.
SnapTable table_of(const std::vector<Row>& rows) {
    // The table is keyed by seq, so rows given out of seq order still fall into their own
    // snapshot, while push_back keeps the given order inside one snapshot.
    SnapTable snaps;
    for (const Row& row : rows)
        snaps[BigInt(row.seq)].push_back(record_of(row));
    return snaps;
}

// One outcome scenario: t1 and t2 are the expected team scores, and an empty winner means no
// winner is expected. is_complete and is_surrender are compared as ints because GameResult carries
// them as 0 or 1.
struct OutcomeCase {
    std::string name;
    std::vector<Row> rows;
    ConfigMap config;
    long long t1;
    long long t2;
    std::optional<long long> winner;
    int is_complete;
    std::string end_reason;
    int is_surrender;
};

// The end record takes precedence over the scores: the newest snapshot's last accepted "E" row
// decides the winner. The end counts as normal only when that team's score reaches the target.
// Without an end record, reaching the target wins, team 1 winning a tie. Below the target the game
// is incomplete.
TEST(Analyze, OutcomeFollowsEndRecordThenScores) {
    // Traces: in the first case team 2 is named while trailing 5 to 8, so it wins by surrender. In
    // the second, seq 9 outranks seq 5 even though the seq 7 row comes last in the list. With an
    // end record at 11 against the default target of 12 the result is surrender, and at 12 it is
    // normal. With target text "abc" the default 12 applies, so 11 stays incomplete.
    const std::vector<OutcomeCase> cases = {
        {"end record names team 2 while team 1 leads",
         {{1, 1, 1, 8}, {1, 2, 2, 5}, {2, 1, 1, 8, "E", 2}, {2, 2, 2, 5, "E", 2}},
         {},
         8,
         5,
         2,
         1,
         "surrender",
         1},
        {"later snapshot's end record wins",
         {{5, 1, 1, 3, "E", 1}, {9, 1, 1, 3, "E", 2}, {7, 2, 2, 4}},
         {},
         3,
         4,
         2,
         1,
         "surrender",
         1},
        {"within one snapshot the later accepted end record wins",
         {{4, 2, 2, 1, "E", 2}, {4, 1, 1, 1, "E", 1}},
         {},
         1,
         1,
         1,
         1,
         "surrender",
         1},
        {"end record with the higher score exactly at the target",
         {{3, 1, 1, 12, "E", 1}, {3, 2, 2, 7, "E", 1}},
         {},
         12,
         7,
         1,
         1,
         "normal",
         0},
        {"end record one point below the target",
         {{3, 1, 1, 11, "E", 1}, {3, 2, 2, 7, "E", 1}},
         {},
         11,
         7,
         1,
         1,
         "surrender",
         1},
        {"both teams at the target without end record: team 1",
         {{1, 1, 1, 12}, {1, 2, 2, 12}},
         {},
         12,
         12,
         1,
         1,
         "score",
         0},
        {"team 2 alone reaches the target",
         {{1, 1, 1, 3}, {2, 2, 2, 12}},
         {},
         3,
         12,
         2,
         1,
         "score",
         0},
        {"no end record and below the target",
         {{1, 1, 1, 11}, {1, 2, 2, 11}},
         {},
         11,
         11,
         std::nullopt,
         0,
         "incomplete",
         0},
        {"the highest score seen counts, not the last one",
         {{1, 1, 1, 12}, {2, 1, 1, 4}},
         {},
         12,
         0,
         1,
         1,
         "score",
         0},
        {"negative scores count as 0 and other teams are ignored",
         {{1, 1, 1, -5}, {1, 2, 2, -1}, {1, 3, 3, 40}},
         {},
         0,
         0,
         std::nullopt,
         0,
         "incomplete",
         0},
        {"target 10 from the configuration",
         {{1, 1, 1, 10}, {1, 2, 2, 4}},
         {{"target", BigInt(10)}},
         10,
         4,
         1,
         1,
         "score",
         0},
        {"target 10 with an end record at 10 is a normal end",
         {{1, 1, 1, 4, "E", 2}, {1, 2, 2, 10, "E", 2}},
         {{"target", BigInt(10)}},
         4,
         10,
         2,
         1,
         "normal",
         0},
        {"a target that stayed text counts as 12",
         {{1, 1, 1, 11}, {1, 2, 2, 2}},
         {{"target", std::string("abc")}},
         11,
         2,
         std::nullopt,
         0,
         "incomplete",
         0},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No raw lines, zero duration and no seed, so only the rows and the configuration shape
        // the outcome.
        const GameResult r = vek::_analyze(table_of(c.rows), {}, 0, std::nullopt, c.config);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.team1_score, BigInt(c.t1));
        EXPECT_EQ(r.team2_score, BigInt(c.t2));
        // An empty expected winner must leave winner_team empty as well. A default value such as 0
        // would not satisfy this check.
        if (c.winner) {
            ASSERT_TRUE(r.winner_team.has_value());
            EXPECT_EQ(*r.winner_team, BigInt(*c.winner));
        } else {
            EXPECT_FALSE(r.winner_team.has_value());
        }
        EXPECT_EQ(r.is_complete, c.is_complete);
        EXPECT_EQ(r.end_reason, c.end_reason);
        EXPECT_EQ(r.is_surrender, c.is_surrender);
    }
}

// The two scores are 10^20 and 10^20 - 1. Both lie above the largest 64-bit value, about 1.8 *
// 10^19, so team 1 wins by one point only if the comparison uses the full BigInt value.
TEST(Analyze, ScoresBeyondSixtyFourBitsCompareExactly) {
    // The table is built with zero scores and then patched, because Row holds only long long
    // values.
    SnapTable snaps = table_of({{1, 1, 1, 0}, {1, 2, 2, 0}});
    snaps.begin()->second[0].team_score = big("100000000000000000000");
    snaps.begin()->second[1].team_score = big("99999999999999999999");
    const GameResult r = vek::_analyze(snaps, {}, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.team1_score.to_string(), "100000000000000000000");
    EXPECT_EQ(r.team2_score.to_string(), "99999999999999999999");
    ASSERT_TRUE(r.winner_team.has_value());
    EXPECT_EQ(*r.winner_team, BigInt(1));
    EXPECT_EQ(r.end_reason, "score");
}

TEST(Analyze, EmptyTableHasNoData) {
    // A non-zero duration, a seed and a configuration still give ERR_NO_DATA when there are no
    // snapshots.
    const GameResult r = vek::_analyze({}, {}, 5000, 7, {{"target", BigInt(10)}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, vek::ERR_NO_DATA);
}

TEST(Analyze, PlayersAscendByPidWithTheirFinalRecords) {
    // pid 10 is accepted first and must still sort after pid 9 (numeric order);
    // pid 9 leaves after snapshot 2 and keeps that snapshot's statistics.
    const std::vector<Row> rows = {
        {1, 10, 1, 0, "P", 0, "ten#1", 1}, {1, 9, 2, 0, "P", 0, "nine#1", 1},
        {2, 9, 2, 1, "P", 0, "nine#1", 4}, {2, 10, 1, 0, "P", 0, "ten#1", 2},
        {3, 10, 1, 2, "P", 0, "ten#1", 6}, {3, -1, 1, 2, "P", 0, "neg#1", 0},
    };
    const std::vector<std::string> raw = {"line one", "line two"};
    // The raw lines are opaque to _analyze and must come back unchanged in r.raw_lines.
    const GameResult r = vek::_analyze(table_of(rows), raw, 0);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.players.size(), 3u);
    struct Expected {
        long long slot;
        std::string battletag;
        long long kills;
        int left_early;
        long long last_seq;
    };
    const std::vector<Expected> expected = {
        {-1, "neg#1", 0, 0, 3}, {9, "nine#1", 4, 1, 2}, {10, "ten#1", 6, 0, 3}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.players[i].slot, BigInt(expected[i].slot));
        EXPECT_EQ(r.players[i].battletag, expected[i].battletag);
        EXPECT_EQ(r.players[i].kills, BigInt(expected[i].kills));
        EXPECT_EQ(r.players[i].left_early, expected[i].left_early);
        EXPECT_EQ(r.players[i].last_seq, BigInt(expected[i].last_seq));
    }
    EXPECT_EQ(r.snapshot_count, 3u);
    EXPECT_EQ(r.raw_lines, raw);
}

// Expected flag values for one configuration. The optional fields expect absence when their key is
// not configured. no_item is always present, defaulting to BigInt(0).
struct FlagCase {
    std::string name;
    ConfigMap config;
    long long target_score;
    int is_practice;
    int is_ranked;
    vek::ConfigValue no_item;
    std::optional<std::string> map_version;
    std::optional<vek::ConfigValue> select_mode;
    std::optional<vek::ConfigValue> game_mode;
};

// Only the integer practice value 1 sets is_practice. Text "yes" or the integer 2 leave the game
// ranked. A target other than 12 also clears is_ranked. Values are passed through with their type,
// so "selectmode" stays an integer and "gamemode" stays text. An unknown key such as "observer"
// changes none of these fields.
TEST(Analyze, FlagsComeFromTheConfiguration) {
    const std::vector<FlagCase> cases = {
        {"no configuration line",
         {},
         12,
         0,
         1,
         BigInt(0),
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"target 10 is unranked without practice",
         {{"target", BigInt(10)}},
         10,
         0,
         0,
         BigInt(0),
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"practice 1",
         {{"practice", BigInt(1)}},
         12,
         1,
         0,
         BigInt(0),
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"practice as text yes",
         {{"practice", std::string("yes")}},
         12,
         0,
         1,
         BigInt(0),
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"practice 2",
         {{"practice", BigInt(2)}},
         12,
         0,
         1,
         BigInt(0),
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"target as text",
         {{"target", std::string("abc")}},
         12,
         0,
         1,
         BigInt(0),
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"modes, version and text values",
         {{"noitem", std::string("x")},
          {"selectmode", BigInt(2)},
          {"gamemode", std::string("1=2")},
          {"version", std::string("2.1")},
          {"observer", BigInt(1)}},
         12,
         0,
         1,
         std::string("x"),
         std::string("2.1"),
         BigInt(2),
         std::string("1=2")},
    };
    // A single one-row snapshot is enough, since these flags come only from the configuration map.
    const SnapTable snaps = table_of({{1, 1, 1, 0}});
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        const GameResult r = vek::_analyze(snaps, {}, 0, std::nullopt, c.config);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.target_score, BigInt(c.target_score));
        EXPECT_EQ(r.is_practice, c.is_practice);
        EXPECT_EQ(r.is_ranked, c.is_ranked);
        EXPECT_EQ(r.no_item, c.no_item);
        EXPECT_EQ(r.map_version, c.map_version);
        EXPECT_EQ(r.select_mode, c.select_mode);
        EXPECT_EQ(r.game_mode, c.game_mode);
    }
}

// Milliseconds divide by 1000, and exact halves go to the even neighbour. So 500 gives 0, 1500 and
// 2500 both give 2, 3500 gives 4, and 6501 rounds up to 7. The largest uint64,
// 18446744073709551615 ms, is 18446744073709551.615 s, which gives 18446744073709552, so the
// rounding must not overflow.
TEST(Analyze, DurationSecondsRoundHalvesToEven) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0},
        {499, 0},
        {500, 0},
        {501, 1},
        {1500, 2},
        {2500, 2},
        {3500, 4},
        {6500, 6},
        {6501, 7},
        {999'999, 1000},
        {std::numeric_limits<std::uint64_t>::max(), 18'446'744'073'709'552},
    };
    // Streams the millisecond input with each failure so that a wrong row can be identified.
    for (const auto& [ms, seconds] : cases) {
        EXPECT_EQ(vek::duration_seconds(ms), seconds) << ms;
    }
}

struct KeyCase {
    std::string name;
    std::vector<Row> rows;
    std::uint64_t duration_ms;
    std::optional<std::uint32_t> seed;
    std::string source;
};

// Without a seed the key source is the sorted battletags, then the team 1 and team 2 scores, the
// last snapshot's seq and the rounded seconds, joined by "|". For the two rows that is a#1, b#2,
// 11, 12, 147 and 6500 ms giving 6. With a seed, the source is "seed:N" followed only by the tags.
TEST(Analyze, GameKeyIsTheDigestOfItsSource) {
    // The seq 100 row belongs to team 2 and seq 147 to team 1, so the scores in the key follow
    // team number and not row order.
    const std::vector<Row> two = {{100, 2, 2, 12, "P", 0, "b#2"}, {147, 1, 1, 11, "P", 0, "a#1"}};
    const std::vector<KeyCase> cases = {
        {"seedless: tags, scores, last snapshot, seconds", two, 6500, std::nullopt,
         "a#1|b#2|11|12|147|6"},
        {"seedless with a half second rounded up to even", two, 7500, std::nullopt,
         "a#1|b#2|11|12|147|8"},
        {"seeded", two, 6500, 7, "seed:7|a#1|b#2"},
        {"seed 0 is a seed", two, 6500, 0, "seed:0|a#1|b#2"},
        {"largest seed", two, 0, 4'294'967'295u, "seed:4294967295|a#1|b#2"},
        {"tags sort by code point, duplicates kept",
         {{1, 1, 1, 0, "P", 0, "가#1"},
          {1, 2, 1, 0, "P", 0, "a#1"},
          {1, 3, 2, 0, "P", 0, "Z#1"},
          {1, 4, 2, 0, "P", 0, "a#1"}},
         0,
         3,
         "seed:3|Z#1|a#1|a#1|가#1"},
    };
    // The digest is compared as sha256_hex of the expected source text, so any change in field
    // order or separator changes the key.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const GameResult r = vek::_analyze(table_of(c.rows), {}, c.duration_ms, c.seed);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.game_key, vek::sha256_hex(c.source));
        EXPECT_EQ(r.randomseed, c.seed);
        EXPECT_EQ(r.duration_ms, c.duration_ms);
    }
}

TEST(Analyze, SeededKeyIsTheSameForAReplayThatEndsEarlier) {
    const std::vector<Row> full = {{1, 1, 1, 0, "P", 0, "a#1"},
                                   {1, 2, 2, 0, "P", 0, "b#2"},
                                   {2, 1, 1, 5, "P", 0, "a#1"},
                                   {2, 2, 2, 12, "E", 2, "b#2"}};
    // Keeps only snapshot 1, as if the replay had stopped before the end record.
    const std::vector<Row> early(full.begin(), full.begin() + 2);
    const GameResult a = vek::_analyze(table_of(full), {}, 90'000, 42);
    const GameResult b = vek::_analyze(table_of(early), {}, 30'000, 42);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.game_key, b.game_key);
    // Without the seed, the scores, last seq and seconds all differ between the two, so the
    // seedless keys must differ too.
    EXPECT_NE(vek::_analyze(table_of(full), {}, 90'000).game_key,
              vek::_analyze(table_of(early), {}, 30'000).game_key);
}

// A record with every kind of value: integers beyond 64 bits, escapes,
// non-ASCII text, null and text configuration values.
GameResult complete_record() {
    // Every optional field that to_json prints is filled, except game_mode, which is left empty to
    // test the null output. has_map_name is true while map_name stays empty, which must print
    // "map_name": null.
    GameResult r;
    r.ok = true;
    r.game_key = std::string(64, 'a');
    r.randomseed = 4'294'967'295u;
    r.duration_ms = 18'446'744'073'709'551'615u;
    r.team1_score = big("123456789012345678901234567890");
    r.team2_score = BigInt(-3);
    r.winner_team = BigInt(1);
    r.is_complete = 1;
    r.end_reason = "score";
    r.target_score = BigInt(12);
    r.map_version = "2.1 \"β\"";
    r.no_item = std::string("x\\y");
    r.select_mode = BigInt(2);
    r.game_mode = std::nullopt;
    r.is_ranked = 1;
    r.snapshot_count = 2;
    vek::PlayerEntry p;
    p.slot = BigInt(1);
    p.team = BigInt(2);
    p.battletag = "가나#123";
    p.kills = big("-99999999999999999999");
    p.level = BigInt(7);
    p.hero_code = std::string("\xc3\xbf\xc3\xbf\x00\x7f", 6);  // U+00FF U+00FF U+0000 U+007F
    p.servant_name = "a\tb\nc\rd\be\ff\x01g\x1fh";
    p.hero_class = "Saber";
    p.left_early = 1;
    p.last_seq = BigInt(5);
    r.players = {p};
    r.raw_lines = {"VEK1|1|P", "é/\"q\""};
    r.file_sha256 = std::string(64, 'b');
    r.has_map_name = true;
    r.config_line = "VEKC|target=12|\xef\xbf\xbd";
    return r;
}

TEST(ResultJson, CompleteRecordIsWrittenExactly) {
    const GameResult r = complete_record();

    // Keys appear in a fixed order with two-space indentation. is_surrender, is_practice, deaths,
    // assists and team_score keep their default 0. The raw byte 0x7F is spliced in between raw
    // literals because it is not escaped in the output.
    const std::string expected = R"({
  "ok": true,
  "game_key": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "randomseed": 4294967295,
  "duration_ms": 18446744073709551615,
  "team1_score": 123456789012345678901234567890,
  "team2_score": -3,
  "winner_team": 1,
  "is_complete": 1,
  "end_reason": "score",
  "is_surrender": 0,
  "target_score": 12,
  "map_version": "2.1 \"β\"",
  "no_item": "x\\y",
  "select_mode": 2,
  "game_mode": null,
  "is_practice": 0,
  "is_ranked": 1,
  "snapshot_count": 2,
  "players": [
    {
      "slot": 1,
      "team": 2,
      "battletag": "가나#123",
      "kills": -99999999999999999999,
      "deaths": 0,
      "assists": 0,
      "level": 7,
      "team_score": 0,
      "hero_code": "ÿÿ\u0000)"
                                 "\x7f"
                                 R"(",
      "servant_name": "a\tb\nc\rd\be\ff\u0001g\u001fh",
      "hero_class": "Saber",
      "left_early": 1,
      "last_seq": 5
    }
  ],
  "raw_lines": [
    "VEK1|1|P",
    "é/\"q\""
  ],
  "file_sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "map_name": null,
  "config_line": "VEKC|target=12|�"
})";
    // The comparison is byte for byte, so whitespace, key order and escaping all have to match.
    EXPECT_EQ(vek::to_json(r), expected);
}

// The compact layout without the lines, as the league server stores a
// record: the same keys and values on one line.
TEST(ResultJson, CompactLayoutWithoutLines) {
    // The same keys and values as the indented layout, without the raw_lines array, with no spaces
    // or newlines.
    const std::string expected =
        R"({"ok":true,"game_key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
        R"("randomseed":4294967295,"duration_ms":18446744073709551615,)"
        R"("team1_score":123456789012345678901234567890,"team2_score":-3,"winner_team":1,)"
        R"("is_complete":1,"end_reason":"score","is_surrender":0,"target_score":12,)"
        R"("map_version":"2.1 \"β\"","no_item":"x\\y","select_mode":2,"game_mode":null,)"
        R"("is_practice":0,"is_ranked":1,"snapshot_count":2,"players":[{"slot":1,"team":2,)"
        R"("battletag":"가나#123","kills":-99999999999999999999,"deaths":0,"assists":0,)"
        R"("level":7,"team_score":0,"hero_code":"ÿÿ\u0000)"
        "\x7f"
        R"(","servant_name":"a\tb\nc\rd\be\ff\u0001g\u001fh","hero_class":"Saber",)"
        R"("left_early":1,"last_seq":5}],)"
        R"("file_sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
        R"("map_name":null,"config_line":"VEKC|target=12|�"})";
    const GameResult r = complete_record();
    // The options are set by name, so any option not named keeps its default.
    EXPECT_EQ(vek::to_json(r, {.raw_lines = false, .compact = true}), expected);

    // Each option alone.
    const std::string indented = vek::to_json(r, {.raw_lines = false});
    // With raw_lines off, the key is left out entirely rather than written as an empty array.
    EXPECT_EQ(indented.find("raw_lines"), std::string::npos);
    // The players array closes and file_sha256 follows directly, which shows that no raw_lines
    // entry sits between them.
    EXPECT_NE(indented.find("  ],\n  \"file_sha256\""), std::string::npos) << indented;
    const std::string compact = vek::to_json(r, {.compact = true});
    // Compact output keeps raw_lines between players and file_sha256, with the quotes inside the
    // second line escaped.
    EXPECT_NE(compact.find("}],\"raw_lines\":[\"VEK1|1|P\",\"é/\\\"q\\\"\"],\"file_sha256\""),
              std::string::npos)
        << compact;
    // A bare successful record still prints both lists, as [] with no space in the compact layout,
    // as its last keys.
    GameResult empty;
    empty.ok = true;
    EXPECT_NE(vek::to_json(empty, {.compact = true}).find("\"players\":[],\"raw_lines\":[]}"),
              std::string::npos);
    // A failed record prints only ok and error, whatever else it holds by default.
    GameResult failed;
    failed.error = "not a Warcraft III replay";
    EXPECT_EQ(vek::to_json(failed, {.compact = true}),
              R"({"ok":false,"error":"not a Warcraft III replay"})");
}

TEST(ResultJson, FailedAndEmptyRecords) {
    GameResult failed;
    failed.error = "not a Warcraft III replay";
    // The indented layout of a failure is just these two keys.
    EXPECT_EQ(vek::to_json(failed),
              "{\n  \"ok\": false,\n  \"error\": \"not a Warcraft III replay\"\n}");
    // Once a digest is set it follows the error, because a failure can still report which file was
    // read.
    failed.file_sha256 = "00";
    EXPECT_EQ(vek::to_json(failed),
              "{\n  \"ok\": false,\n  \"error\": \"not a Warcraft III replay\",\n"
              "  \"file_sha256\": \"00\"\n}");

    // Empty lists print as [], absent optional keys are left out.
    GameResult empty;
    empty.ok = true;
    // Neither file_sha256 nor map_name is set here, so both keys must be missing from the output,
    // not printed as null.
    const std::string json = vek::to_json(empty);
    EXPECT_NE(json.find("\"players\": [],\n  \"raw_lines\": []\n}"), std::string::npos) << json;
    EXPECT_EQ(json.find("file_sha256"), std::string::npos);
    EXPECT_EQ(json.find("map_name"), std::string::npos);
}

// Replays built with the fixture builder, parsed end to end.
namespace fx = vek::fixture;

using fx::status;

// Two snapshots. In seq 2 team 1 reaches 12 and both end rows name team 1, so the expected end is
// normal with team 1 as winner.
std::vector<std::string> game_lines() {
    return {fx::status_line(status(1, 1, 1, 3, "a#1")), fx::status_line(status(1, 2, 2, 5, "b#2")),
            fx::status_line(status(2, 1, 1, 12, "a#1", "E", 1)),
            fx::status_line(status(2, 2, 2, 5, "b#2", "E", 1))};
}

TEST(ParseReplay, SeededReplayWithConfigurationLine) {
    // The map name and the game start record carrying seed 777 come before the status lines in the
    // stream.
    std::vector<std::string> pieces = {"Maps\\VornEK_v2.1.w3x", fx::game_start_record(777)};
    for (const std::string& line : game_lines())
        pieces.push_back(line);
    // The configuration line comes after the status lines. It is kept whole in config_line and
    // must not appear among the raw lines.
    pieces.push_back("VEKC|target=12|version=2.1|practice=0");
    const std::string data =
        fx::ReplayBuilder().duration_ms(61'500).stream(fx::stream_of(pieces), 40).build();

    const GameResult r = vek::parse_replay(data);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.randomseed, 777u);
    EXPECT_EQ(r.duration_ms, 61'500u);
    // The seed comes from the game start record, so the key uses the seeded form with only the two
    // tags.
    EXPECT_EQ(r.game_key, vek::sha256_hex("seed:777|a#1|b#2"));
    EXPECT_EQ(r.raw_lines, game_lines());
    // The end records name team 1 at 12 against the configured target of 12, so the end is normal
    // rather than surrender.
    EXPECT_EQ(r.end_reason, "normal");
    EXPECT_EQ(r.winner_team, BigInt(1));
    EXPECT_EQ(r.map_version, "2.1");
    EXPECT_EQ(r.file_sha256, vek::sha256_hex(data));
    EXPECT_TRUE(r.has_map_name);
    EXPECT_EQ(r.map_name, "Maps\\VornEK_v2.1.w3x");
    EXPECT_EQ(r.config_line, "VEKC|target=12|version=2.1|practice=0");
    const std::string json = vek::to_json(r);
    EXPECT_NE(json.find("\"map_name\": \"Maps\\\\VornEK_v2.1.w3x\",\n  \"config_line\""),
              std::string::npos);
    // Blocks and digest on several threads give the same record.
    EXPECT_EQ(vek::to_json(vek::parse_replay(data, 3)), json);
    EXPECT_EQ(vek::to_json(vek::parse_replay(data, vek::ALL_CORES)), json);
}

TEST(ParseReplay, ClassicLayoutWithoutSeedOrConfiguration) {
    // The classic layout has no game start record and no configuration line, so there is no seed,
    // the key uses the seedless form and the target is the default 12.
    const std::string data = fx::ReplayBuilder()
                                 .reforged(false)
                                 .duration_ms(2'500)
                                 .block(fx::stream_of(game_lines()))
                                 .build();
    const GameResult r = vek::parse_replay(data);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.randomseed.has_value());
    // 2500 ms rounds to 2 seconds, and the last snapshot's seq is 2, hence the two trailing 2s.
    EXPECT_EQ(r.game_key, vek::sha256_hex("a#1|b#2|12|5|2|2"));
    EXPECT_EQ(r.target_score, BigInt(12));
    EXPECT_TRUE(r.has_map_name);
    // The layout offers a map name (has_map_name) but none was found, so map_name is empty and is
    // printed as null as the last key.
    EXPECT_FALSE(r.map_name.has_value());
    EXPECT_FALSE(r.config_line.has_value());
    EXPECT_EQ(r.file_sha256, vek::sha256_hex(data));
    const std::string json = vek::to_json(r);
    EXPECT_NE(json.find("\"map_name\": null\n}"), std::string::npos) << json;
    EXPECT_EQ(json.find("config_line"), std::string::npos);
}

struct FailureCase {
    std::string name;
    std::string data;
    std::string error;
    bool has_digest;
};

// A status line whose seq and pid are given as text.
std::string keyed_line(const std::string& seq, const std::string& pid, const std::string& tag) {
    // Only seq, pid and the battletag vary. The other fields are fixed, so duplicate and malformed
    // cases differ in their keys alone.
    return "VEK1|" + seq + "|P|0|" + pid + "|1|0|0|0|0|1|1211117616|n|c|" + tag;
}

// Joins the lines with a newline after each one, the text form that parse_vek reads.
std::string lines_text(const vek::LineList& lines) {
    std::string text;
    for (const std::string_view line : lines)
        text.append(line).push_back('\n');
    return text;
}

TEST(ParseReplay, AcceptedLinesComeOutWholeWhetherTheyFillTheStreamOrNot) {
    // Duplicates, a malformed line and a line that is not UTF-8 between the
    // accepted ones; the map name before them and the configuration line after.
    std::vector<std::string> lines;
    // Each seq has four good lines, a second line for pid 1, a line whose pid is not a number and
    // a line with a broken tag. Only the four good lines may be accepted, which gives 40 * 4 =
    // 160.
    for (int seq = 1; seq <= 40; ++seq) {
        for (int pid = 1; pid <= 4; ++pid)
            lines.push_back(
                keyed_line(std::to_string(seq), std::to_string(pid), "p#" + std::to_string(pid)));
        lines.push_back(keyed_line(std::to_string(seq), "1", "again"));
        lines.push_back(keyed_line(std::to_string(seq), "x", "bad"));
        lines.push_back(keyed_line(std::to_string(seq), "9", "\xC3("));
    }
    struct Case {
        std::string name;
        std::size_t filler;  // bytes of other game data between the lines
    };
    // The same lines are tried once packed together and once separated by 4000 filler bytes each,
    // so that line finding cannot depend on the lines sitting next to each other.
    for (const Case& c : std::vector<Case>{{"lines only", 0}, {"lines far apart", 4000}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces = {"Maps\\VornEK_v2.1.w3x", fx::game_start_record(99)};
        for (const std::string& line : lines) {
            pieces.push_back(line);
            if (c.filler > 0) pieces.push_back(std::string(c.filler, '\x01'));
        }
        pieces.push_back("VEKC|target=12|version=2.1");
        const std::string stream = fx::stream_of(pieces);
        const std::string data = fx::ReplayBuilder().stream(stream).build();

        const GameResult r = vek::parse_replay(data);
        ASSERT_TRUE(r.ok) << r.error;
        // Runs the line finder and line parser on the stream directly, so parse_replay must accept
        // exactly the lines the lower stages accept on their own.
        const vek::ParsedLines found = vek::_parse_lines(vek::find_status_lines(stream));
        EXPECT_EQ(r.raw_lines, found.raw_lines);
        EXPECT_EQ(r.raw_lines.size(), 160u);
        EXPECT_EQ(r.randomseed, 99u);
        EXPECT_EQ(r.map_name, "Maps\\VornEK_v2.1.w3x");
        EXPECT_EQ(r.config_line, "VEKC|target=12|version=2.1");
        // The players as the line text of the same lines gives them.
        const GameResult text = vek::parse_vek(lines_text(r.raw_lines), 0, 99);
        ASSERT_EQ(r.players.size(), 4u);
        ASSERT_EQ(text.players.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(r.players[i].battletag, "p#" + std::to_string(i + 1));
            EXPECT_EQ(r.players[i].battletag, text.players[i].battletag);
            EXPECT_EQ(r.players[i].last_seq, BigInt(40));
        }
        // A copy of the record holds the same lines.
        const GameResult copy = r;
        EXPECT_EQ(copy.raw_lines, r.raw_lines);
    }
}

TEST(ParseReplay, FirstLineWinsForKeysOfEveryWidth) {
    // Keys of 32 bits, of 64 bits and beyond, and the pairs whose stored form
    // is all zero bits in a table of either width, each written twice.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"1", "1"},
        {"2147483647", "-2147483648"},
        {"2147483648", "1"},
        {"1481765933", "1284865837"},
        {"9223372036854775807", "-9223372036854775808"},
        {"6364136223846793005", "1442695040888963407"},
        {"18446744073709551616", "3"},
        {"-1", "-1"},
    };
    std::vector<std::string> lines;
    std::vector<std::string> firsts;
    for (const auto& [seq, pid] : keys) {
        firsts.push_back(keyed_line(seq, pid, "first"));
        lines.push_back(firsts.back());
    }
    // The same keys spelled with a leading zero.
    for (const auto& [seq, pid] : keys) {
        // Spells each key again with a leading zero ("-0" after the sign for negatives). The
        // numeric value is unchanged, so the second line has the same key and must be dropped even
        // though its text differs.
        const std::string again = seq[0] == '-' ? "-0" + seq.substr(1) : "0" + seq;
        lines.push_back(keyed_line(again, pid, "second"));
    }

    // The line parser, the text parser and the full replay parser must all keep exactly the first
    // line of each key.
    EXPECT_EQ(vek::_parse_lines(lines).raw_lines, firsts);
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    EXPECT_EQ(vek::parse_vek(text).raw_lines, firsts);
    const GameResult r =
        vek::parse_replay(fx::ReplayBuilder().stream(fx::stream_of(lines)).build());
    EXPECT_EQ(r.raw_lines, firsts);
    // Every player must come from a first line, so none carries the "second" battletag.
    for (const vek::PlayerEntry& p : r.players)
        EXPECT_EQ(p.battletag, "first");
}

TEST(ParseReplay, FailuresCarryTheirErrorText) {
    // A complete classic replay; its prefixes serve as the truncated cases below.
    const std::string full = fx::ReplayBuilder().block(fx::stream_of(game_lines())).build();
    const std::string magic(vek::MAGIC);
    // Input that fails the signature check gets no digest. From a full signature onward the file
    // digest is filled in even though parsing fails, which has_digest records.
    const std::vector<FailureCase> cases = {
        {"empty data", "", std::string(vek::ERR_NOT_REPLAY), false},
        {"shorter than the signature", magic.substr(0, 25), std::string(vek::ERR_NOT_REPLAY),
         false},
        {"another file", "PK\x03\x04" + std::string(100, 'x'), std::string(vek::ERR_NOT_REPLAY),
         false},
        {"signature alone", magic, std::string(vek::ERR_SHORT_HEADER), true},
        {"header cut before the game length", full.substr(0, 63),
         std::string(vek::ERR_SHORT_HEADER), true},
        {"replay without status lines", fx::ReplayBuilder().block(fx::stream_of({"x"})).build(),
         std::string(vek::ERR_NO_DATA), true},
        {"header only, first block past the end", full.substr(0, 64), std::string(vek::ERR_NO_DATA),
         true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const GameResult r = vek::parse_replay(c.data);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        if (c.has_digest) {
            EXPECT_EQ(r.file_sha256, vek::sha256_hex(c.data));
        } else {
            EXPECT_FALSE(r.file_sha256.has_value());
        }
        // No failure may report a map name or a configuration line.
        EXPECT_FALSE(r.has_map_name);
        EXPECT_FALSE(r.config_line.has_value());
        // The thread count must not change any outcome, not even the error text or the digest.
        EXPECT_EQ(vek::to_json(vek::parse_replay(c.data, 2)), vek::to_json(r)) << "two threads";
    }
}

TEST(ParseReplayFile, ReadsTheFileOrNamesTheReason) {
    // The process id in the directory name keeps parallel test runs out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vek_analysis_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string data = fx::ReplayBuilder().block(fx::stream_of(game_lines())).build();
    {
        std::ofstream out(dir / "game.w3g", std::ios::binary);
        out << data;
    }
    std::string error;
    const std::optional<GameResult> r = vek::parse_replay_file(dir / "game.w3g", error);
    ASSERT_TRUE(r.has_value()) << error;
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->file_sha256, vek::sha256_hex(data));

    // A missing path yields no result, and the reason text goes into error.
    EXPECT_FALSE(vek::parse_replay_file(dir / "missing.w3g", error).has_value());
    EXPECT_EQ(error, "No such file or directory");
    error.clear();
    // Opening a directory must fail. The accepted reason text depends on the platform.
    EXPECT_FALSE(vek::parse_replay_file(dir, error).has_value());
    // Windows refuses to open a folder at all.
    EXPECT_TRUE(error == "Is a directory" || error == "Permission denied") << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
