// The line-text entry, the vek_parse_lines tool, and agreement between a
// replay's record and the record of its upload payload.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay_builder.h"
#include "vek/digest.h"
#include "vek/parse.h"
#include "vek/result.h"

namespace {

namespace fs = std::filesystem;
using vek::fixture::Status;
using vek::fixture::status_line;
using json = nlohmann::ordered_json;

constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string line(long long seq, long long pid, long long team, long long score,
                 const std::string& tag, const std::string& reason = "P", long long leftslot = 0) {
    Status s = vek::fixture::status(seq, pid, team, score, tag, reason, leftslot);
    s.kills = pid + seq;
    return status_line(s);
}

std::string join(const vek::LineList& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

json json_of(const vek::GameResult& record) {
    return json::parse(vek::to_json(record));
}

// The keys the two entries set differently by design.
json analysis_part(const vek::GameResult& record) {
    json j = json_of(record);
    j.erase("file_sha256");
    j.erase("map_name");
    j.erase("config_line");
    return j;
}

// ---------------------------------------------------------------- splitting

TEST(LineTextSplit, EveryLineBoundarySeparatesLines) {
    const std::string a = line(1, 1, 1, 3, "a#1");
    const std::string b = line(1, 2, 2, 4, "b#2");
    const std::string config = "VEKC|target=10";
    const vek::GameResult by_lf = vek::parse_vek(join({a, b, config}, "\n"), 1000, 5);
    ASSERT_TRUE(by_lf.ok);
    ASSERT_EQ(by_lf.target_score, vek::BigInt(10));

    struct Case {
        const char* name;
        std::string sep;
    };
    const std::vector<Case> cases = {
        {"CR LF", "\r\n"},
        {"CR", "\r"},
        {"VT", "\x0B"},
        {"FF", "\x0C"},
        {"FS", "\x1C"},
        {"GS", "\x1D"},
        {"RS", "\x1E"},
        {"NEL U+0085", "\xC2\x85"},
        {"LS U+2028", "\xE2\x80\xA8"},
        {"PS U+2029", "\xE2\x80\xA9"},
        {"LF CR (two boundaries)", "\n\r"},
        {"blank line between", "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trailing boundaries and a leading one change nothing either.
        const std::string text = c.sep + join({a, b, config}, c.sep) + c.sep;
        const vek::GameResult record = vek::parse_vek(text, 1000, 5);
        EXPECT_EQ(record.raw_lines, (std::vector<std::string>{a, b}));
        EXPECT_EQ(vek::to_json(record), vek::to_json(by_lf));
    }
}

TEST(LineTextSplit, OtherCharactersDoNotEndALine) {
    const std::string a = line(1, 1, 1, 3, "a#1");
    const std::string b = line(1, 2, 2, 4, "b#2");
    struct Case {
        const char* name;
        std::string sep;
    };
    const std::vector<Case> cases = {
        {"tab", "\t"},          {"U+001F", "\x1F"},         {"U+0000", std::string(1, '\0')},
        {"U+0084", "\xC2\x84"}, {"U+2027", "\xE2\x80\xA7"}, {"U+202A", "\xE2\x80\xAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = a + c.sep + b;
        const vek::GameResult record = vek::parse_vek(whole);
        // One line: the second marker sits in the first line's ignored fields.
        ASSERT_TRUE(record.ok);
        EXPECT_EQ(record.raw_lines, std::vector<std::string>{whole});
        ASSERT_EQ(record.players.size(), 1u);
        EXPECT_EQ(record.players[0].battletag, "a#1" + c.sep + "VEK1");
    }
}

TEST(LineTextSplit, WhatEndsOrSpoilsALineCountsAtEveryPlaceInIt) {
    // Long runs of plain text are passed several bytes at a time: the byte
    // that matters is put at each place within such a run.
    struct Case {
        const char* name;
        std::string piece;
        std::optional<std::string> kept;  // the servant name read, or no line
    };
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'x');
        const std::string after(20 - at, 'y');
        const std::vector<Case> cases = {
            {"plain", "z", before + "z" + after},
            {"two-byte character", "\xC3\xA9", before + "\xC3\xA9" + after},
            {"three-byte character", "\xEA\xB0\x80", before + "\xEA\xB0\x80" + after},
            {"tab", "\t", before + "\t" + after},
            {"U+0084", "\xC2\x84", before + "\xC2\x84" + after},
            {"U+007F", "\x7F", before + "\x7F" + after},
            {"invalid byte", "\xFF", std::nullopt},
            {"cut character", "\xEA\xB0", std::nullopt},
            {"LF", "\n", std::nullopt},
            {"NEL", "\xC2\x85", std::nullopt},
            {"LS", "\xE2\x80\xA8", std::nullopt},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << at);
            Status s;
            s.servant_name = before + c.piece + after;
            const std::string status = status_line(s);
            const vek::GameResult record = vek::parse_vek(status + "\n" + line(2, 2, 2, 1, "b#2"));
            // A line cut by a boundary loses its fields after the name.
            ASSERT_EQ(record.players.size(), c.kept ? 2u : 1u);
            if (c.kept) {
                EXPECT_EQ(record.players[0].servant_name, *c.kept);
                EXPECT_EQ(record.raw_lines[0], status);
            }
        }
    }
}

// ------------------------------------------------------------- status lines

TEST(LineTextStatus, LinesAreTakenWholeWhateverTheirLength) {
    Status s;
    for (int i = 0; i < 400; ++i)
        s.servant_name += "가";  // 1200 bytes
    const std::string longest = status_line(s) + "|extra|fields";
    ASSERT_GT(longest.size(), 1200u);

    const vek::GameResult record = vek::parse_vek(longest + "\n");
    ASSERT_TRUE(record.ok);
    EXPECT_EQ(record.raw_lines, std::vector<std::string>{longest});
    ASSERT_EQ(record.players.size(), 1u);
    EXPECT_EQ(record.players[0].servant_name, s.servant_name);
    EXPECT_EQ(record.players[0].battletag, "p#1");
}

TEST(LineTextStatus, OnlyLinesBeginningWithTheMarkerCount) {
    const std::string kept = line(1, 1, 1, 3, "a#1");
    const std::string other = line(1, 2, 2, 4, "b#2");
    const std::vector<std::string> ignored = {
        "",
        " " + other,   // leading space
        "\t" + other,  // leading tab
        "vek1|" + other.substr(5),
        "VEK1 |" + other.substr(5),
        "VEK1",
        "xx" + other,
        "\xEF\xBB\xBF" + other,  // a byte order mark is not stripped
        "VEKC|target=3",
    };
    std::vector<std::string> lines = ignored;
    lines.insert(lines.begin() + 3, kept);
    const vek::GameResult record = vek::parse_vek(join(lines, "\n"));
    ASSERT_TRUE(record.ok);
    EXPECT_EQ(record.raw_lines, std::vector<std::string>{kept});
    EXPECT_EQ(record.target_score, vek::BigInt(3));
}

TEST(LineTextStatus, LinesThatAreNotUtf8AreDropped) {
    const std::string good = line(1, 1, 1, 3, "a#1");
    Status bad;
    bad.pid = 2;
    bad.servant_name = "\xFF\xFE";
    const vek::GameResult record =
        vek::parse_vek(status_line(bad) + "\n\xE2\x80" + "\n" + good + "\xE2\x80\xA8\xF0\x9F");
    ASSERT_TRUE(record.ok);
    EXPECT_EQ(record.raw_lines, std::vector<std::string>{good});

    // Nothing valid at all: an ordinary failed record, never a crash.
    const vek::GameResult none =
        vek::parse_vek("\xC0\xAF\nVEK1|1|P|0|1|1|0|0|0|0|1|0|\xED\xA0\x80|c|t\n\xC2");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, vek::ERR_NO_DATA);
}

// ------------------------------------------------------- configuration line

TEST(LineTextConfig, FirstConfigurationLineThroughTheConfigurationParser) {
    const std::string status = line(1, 1, 1, 3, "a#1");
    struct Case {
        const char* name;
        std::vector<std::string> config_lines;
        long long target;
        std::optional<std::string> version;
    };
    // An item cut by the 300-byte read keeps its first part: target=10
    // becomes target=1 when the cut falls after the 1.
    const std::string padded = "VEKC|version=" + std::string(283, 'x') + "|target=10|noitem=1";
    const std::vector<Case> cases = {
        {"none", {}, 12, std::nullopt},
        {"second ignored", {"VEKC|target=10|version=2.1", "VEKC|target=9|version=3"}, 10, "2.1"},
        {"read up to 300 bytes", {padded}, 1, std::string(283, 'x')},
        {"ill-formed bytes replaced",
         {"VEKC|version=\xFF\xE2\x82|target=10"},
         10,
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"U+0000 ends it", {std::string("VEKC|target=10|version=a\0b|target=9", 35)}, 10, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = c.config_lines;
        lines.insert(lines.begin(), status);
        const vek::GameResult record = vek::parse_vek(join(lines, "\n"));
        ASSERT_TRUE(record.ok);
        EXPECT_EQ(record.target_score, vek::BigInt(c.target));
        EXPECT_EQ(record.map_version, c.version);
        EXPECT_EQ(record.raw_lines, std::vector<std::string>{status});
    }
}

TEST(LineTextRecord, MapNameIsNullAndThereIsNoConfigLineKey) {
    const vek::GameResult record =
        vek::parse_vek(line(1, 1, 1, 3, "a#1") + "\nVEKC|target=10|version=2.1\n");
    ASSERT_TRUE(record.ok);
    const json j = json_of(record);
    EXPECT_FALSE(j.contains("config_line"));
    ASSERT_TRUE(j.contains("map_name"));
    EXPECT_TRUE(j["map_name"].is_null());
    std::vector<std::string> keys;
    for (const auto& item : j.items())
        keys.push_back(item.key());
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"raw_lines", "file_sha256", "map_name"}));
}

// ------------------------------------------------------------------ digest

TEST(LineTextDigest, SortedAcceptedLinesIdentifyTheContent) {
    const std::string a = line(1, 1, 1, 3, "a#1");
    const std::string b = line(1, 2, 2, 4, "b#2");
    const std::string c = line(2, 1, 1, 5, "a#1", "E", 1);
    std::vector<std::string> sorted = {a, b, c};
    std::sort(sorted.begin(), sorted.end());
    const std::string expected = vek::sha256_hex(join(sorted, "\n"));

    const std::vector<std::string> same_content = {
        join({a, b, c}, "\n"),
        join({c, b, a}, "\n"),
        join({b, c, a}, "\r\n") + "\r\n",
        join({a, b, c, "VEKC|target=10"}, "\n"),
        join({a, "VEKC|target=9|noitem=1", b, c}, "\n"),
        join({a, b, a, c, b}, "\n"),              // repeats are not accepted
        join({a, b, c, "hello", " " + a}, "\n"),  // ignored lines
    };
    for (const auto& text : same_content) {
        const vek::GameResult record = vek::parse_vek(text);
        ASSERT_TRUE(record.file_sha256.has_value());
        EXPECT_EQ(*record.file_sha256, expected) << text;
    }

    const vek::GameResult changed = vek::parse_vek(join({a, b, line(2, 1, 1, 6, "a#1")}, "\n"));
    EXPECT_NE(changed.file_sha256, expected);
}

TEST(LineTextDigest, LinesSortByTheirBytesWhereverTheyFirstDiffer) {
    // Seqs whose text sorts apart from their numbers (10 before 2), and long
    // seqs whose lines share their first bytes well past the marker.
    std::vector<std::string> lines;
    for (const long long seq : {100001, 2, 100000, 10, 1, 1000000})
        for (const long long pid : {12, 1, 2})
            lines.push_back(line(seq, pid, pid == 1 ? 1 : 2, seq % 7, "p#" + std::to_string(pid)));
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    const vek::GameResult record = vek::parse_vek(join(lines, "\n"));
    ASSERT_EQ(record.raw_lines.size(), lines.size());
    EXPECT_EQ(record.file_sha256, vek::sha256_hex(join(sorted, "\n")));
}

TEST(LineTextDigest, TextWithoutStatusLinesFailsWithTheEmptyDigest) {
    for (const std::string text : {"", "\n\n", "VEKC|target=10", "hello\r\nworld"}) {
        const vek::GameResult record = vek::parse_vek(text, 5000, 3);
        EXPECT_FALSE(record.ok);
        const json j = json_of(record);
        EXPECT_EQ(j, (json{{"ok", false},
                           {"error", std::string(vek::ERR_NO_DATA)},
                           {"file_sha256", EMPTY_SHA256}}))
            << text;
        EXPECT_EQ(j.begin().key(), "ok");
    }
}

// ---------------------------------------------------------------- game key

TEST(LineTextGameKey, SeedlessKeyFromScoresAndLengthSeededKeyFromSeed) {
    const std::string text = join(
        {line(146, 1, 1, 10, "b#2"), line(147, 1, 1, 11, "b#2"), line(147, 2, 2, 12, "a#1")}, "\n");
    struct Case {
        std::optional<std::uint32_t> seed;
        std::string source;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "a#1|b#2|11|12|147|6"},
        {7, "seed:7|a#1|b#2"},
        {0, "seed:0|a#1|b#2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const vek::GameResult record = vek::parse_vek(text, 6500, c.seed);
        ASSERT_TRUE(record.ok);
        EXPECT_EQ(record.game_key, vek::sha256_hex(c.source));
        EXPECT_EQ(record.randomseed, c.seed);
        EXPECT_EQ(record.duration_ms, 6500u);
    }
}

// --------------------------------------------------------------- agreement

// What the uploader sends for a replay's record.
std::string upload_payload(const vek::GameResult& record) {
    std::string text = join(record.raw_lines, "\n");
    if (record.config_line && !record.config_line->empty()) text += "\n" + *record.config_line;
    return text;
}

std::string fixture_stream(std::optional<std::uint32_t> seed, std::vector<std::string> pieces) {
    if (seed) pieces.insert(pieces.begin(), vek::fixture::game_start_record(*seed, 4));
    return vek::fixture::stream_of(pieces);
}

struct AgreementCase {
    const char* name;
    std::string replay;
    std::string end_reason;  // what the replay's own record says
};

std::vector<AgreementCase> agreement_cases() {
    using vek::fixture::Framing;
    using vek::fixture::ReplayBuilder;
    std::vector<AgreementCase> cases;

    // Four players over three snapshots, one leaving after the first; the
    // game-end snapshot names team 2; blocks of 64 bytes in the 12-byte layout.
    {
        std::vector<std::string> pieces = {"Maps\\VornEK_2.1.w3x"};
        for (long long pid = 1; pid <= 4; ++pid)
            pieces.push_back(line(1, pid, pid <= 2 ? 1 : 2, 1, "p#" + std::to_string(pid)));
        for (long long pid = 1; pid <= 3; ++pid)
            pieces.push_back(line(2, pid, pid <= 2 ? 1 : 2, 5, "p#" + std::to_string(pid)));
        for (long long pid = 1; pid <= 3; ++pid)
            pieces.push_back(line(3, pid, pid <= 2 ? 1 : 2, 9, "p#" + std::to_string(pid), "E", 2));
        pieces.push_back("VEKC|target=12|noitem=1|version=2.1|selectmode=2|gamemode=3");
        const std::string stream = fixture_stream(0xDEADBEEF, pieces);
        cases.push_back({"seeded surrender in many blocks",
                         ReplayBuilder().duration_ms(1'234'567).stream(stream, 64).build(),
                         "surrender"});
    }
    // No seed, no configuration line, no end: the seedless key; 8-byte layout.
    {
        const std::string stream =
            fixture_stream(std::nullopt, {line(1, 1, 1, 11, "b#2"), line(1, 2, 2, 11, "a#1"),
                                          "junk VEK1|x|y", line(2, 2, 2, 11, "a#1")});
        cases.push_back(
            {"seedless incomplete, 8-byte layout",
             ReplayBuilder().reforged(false).duration_ms(6500).stream(stream, 50).build(),
             "incomplete"});
    }
    // Seed 0, practice with target 10, Hangul names, a negative hero code,
    // a 17-field line, a duplicate (seq, pid), a line with too few fields.
    {
        Status hangul;
        hangul.seq = 4;
        hangul.pid = 9;
        hangul.team = 2;
        hangul.team_score = 10;
        hangul.hero_code = -1;
        hangul.servant_name = "세이버세이버세이버세이버세이버세이버세";
        hangul.battletag = "한글#3";
        const std::string stream = fixture_stream(
            0, {line(4, 1, 1, 7, "z#1") + "|16|17", status_line(hangul), line(4, 1, 1, 99, "dup"),
                "VEK1|4|P|0|5|1", "VEKC|target=10|practice=1|observer=1"});
        cases.push_back({"seed 0, score end, practice",
                         ReplayBuilder().duration_ms(90'000).block(stream, Framing::gzip).build(),
                         "score"});
    }
    // Both teams reach the target; raw deflate; a configuration line cut
    // by the 300-byte read in the middle of a Hangul syllable.
    {
        const std::string config =
            "VEKC|target=12|version=" + std::string(275, 'v') + "|x=" + "가나";
        const std::string stream =
            fixture_stream(77, {line(5, 1, 1, 12, "a#1"), line(5, 2, 2, 13, "b#2"), config});
        cases.push_back({"both reach target, long config",
                         ReplayBuilder().duration_ms(3500).block(stream, Framing::raw).build(),
                         "score"});
    }
    return cases;
}

TEST(LineTextAgreement, PayloadOfAReplayGivesTheReplaysRecord) {
    for (const auto& c : agreement_cases()) {
        SCOPED_TRACE(c.name);
        const vek::GameResult client = vek::parse_replay(c.replay);
        ASSERT_TRUE(client.ok) << client.error;
        ASSERT_EQ(client.end_reason, c.end_reason);
        const vek::GameResult server =
            vek::parse_vek(upload_payload(client), client.duration_ms, client.randomseed);
        ASSERT_TRUE(server.ok) << server.error;
        // The whole analysis agrees: game key, scores, winner, end reason,
        // snapshot count, players, and the settings.
        EXPECT_EQ(analysis_part(server), analysis_part(client));
        EXPECT_EQ(server.game_key, client.game_key);
        EXPECT_FALSE(server.config_line.has_value());
    }
}

// Two status lines with only a newline between them are one line in a
// replay, but two lines of text: the server sees a snapshot record the
// client lost, and the records differ.
TEST(LineTextAgreement, RawLineHoldingALineBoundaryIsSplitOnTheServer) {
    const std::string stream = fixture_stream(
        42, {line(1, 1, 1, 2, "a#1"), line(1, 2, 2, 3, "b#2"),
             line(2, 1, 1, 12, "a#1", "E", 1) + "\n" + line(2, 2, 2, 3, "b#2", "E", 1)});
    const vek::GameResult client =
        vek::parse_replay(vek::fixture::ReplayBuilder().duration_ms(60'000).block(stream).build());
    ASSERT_TRUE(client.ok);
    ASSERT_EQ(client.raw_lines.size(), 3u);
    EXPECT_NE(client.raw_lines[2].find('\n'), std::string::npos);

    const vek::GameResult server =
        vek::parse_vek(upload_payload(client), client.duration_ms, client.randomseed);
    ASSERT_TRUE(server.ok);
    EXPECT_EQ(server.raw_lines.size(), 4u);

    // Client: player 1's tag swallowed the second marker, player 2 looks
    // like an early leaver.
    ASSERT_EQ(client.players.size(), 2u);
    EXPECT_EQ(client.players[0].battletag, "a#1\nVEK1");
    EXPECT_EQ(client.players[1].left_early, 1);
    // Server: both players stay to the end with their own tags.
    ASSERT_EQ(server.players.size(), 2u);
    EXPECT_EQ(server.players[0].battletag, "a#1");
    EXPECT_EQ(server.players[1].left_early, 0);
    EXPECT_EQ(server.players[1].kills, vek::BigInt(4));
    EXPECT_EQ(client.players[1].kills, vek::BigInt(3));

    // Scores, winner and end reason still agree; the game key does not.
    EXPECT_EQ(server.team1_score, client.team1_score);
    EXPECT_EQ(server.team2_score, client.team2_score);
    EXPECT_EQ(server.winner_team, client.winner_team);
    EXPECT_EQ(server.end_reason, client.end_reason);
    EXPECT_EQ(server.snapshot_count, client.snapshot_count);
    EXPECT_NE(server.game_key, client.game_key);
    EXPECT_EQ(server.game_key, vek::sha256_hex("seed:42|a#1|b#2"));
    EXPECT_EQ(client.game_key, vek::sha256_hex("seed:42|a#1\nVEK1|b#2"));
}

// Replacing ill-formed bytes makes a configuration line longer than the
// bytes it was read from; past 300 bytes after the marker the text entry
// reads no further, so items at the end reach the client but not the server.
TEST(LineTextAgreement, ConfigurationLineGrownByReplacementLosesItsEndOnTheServer) {
    const std::string config = "VEKC|version=" + std::string(100, '\xFF') + "|target=5";
    const std::string stream = fixture_stream(9, {line(1, 1, 1, 5, "a#1"), config});
    const vek::GameResult client =
        vek::parse_replay(vek::fixture::ReplayBuilder().block(stream).build());
    ASSERT_TRUE(client.ok);
    ASSERT_TRUE(client.config_line.has_value());
    EXPECT_EQ(client.config_line->size(), 5 + 8 + 300 + 9);

    const vek::GameResult server =
        vek::parse_vek(upload_payload(client), client.duration_ms, client.randomseed);
    ASSERT_TRUE(server.ok);
    EXPECT_EQ(client.target_score, vek::BigInt(5));
    EXPECT_EQ(client.end_reason, "score");
    EXPECT_EQ(server.target_score, vek::BigInt(12));
    EXPECT_EQ(server.end_reason, "incomplete");
    EXPECT_NE(server.map_version, client.map_version);  // cut short as well
    EXPECT_EQ(server.game_key, client.game_key);
}

}  // namespace
