/*
 * Unit tests for the layer that turns replay bytes or text into status records and configuration
 * items. find_status_lines cuts occurrences of the status marker out of a binary stream, and
 * _parse_lines splits each one at "|", reads the integer fields with parse_int and groups records
 * into snapshots keyed by the numeric seq. parse_status_lines must give exactly what those two
 * calls give in sequence. Configuration lines are found once, read to at most 300 bytes with
 * ill-formed bytes replaced, and split into items by parse_config. The tests also cover LineList
 * storage and _to_rawcode, which turns a hero code number into four characters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vek/line_list.h"
#include "vek/lines.h"

namespace vek {
namespace {

using namespace std::string_literals;

// UTF-8 encoding of U+FFFD, the character that configuration decoding puts in place of ill-formed
// bytes.
const std::string FFFD = "\xEF\xBF\xBD";

// The optional is dereferenced without a check, so callers pass only text that the integer rule
// accepts.
BigInt big(std::string_view text) {
    return *parse_int(text);
}

// A status line from its fields after the marker.
std::string status_line(const std::vector<std::string>& fields) {
    std::string line = "VEK1";
    for (const std::string& f : fields)
        line += "|" + f;
    return line;
}

// A full status line; `kills` and `pid` vary most in the tests.
std::string player_line(const std::string& seq, const std::string& pid,
                        const std::string& kills = "3", const std::string& tag = "a#1") {
    return status_line({seq, "P", "0", pid, "1", "5", kills, "2", "1", "9", "1211117616", "Arthas",
                        "Paladin", tag});
}

// Trims the six ASCII white space characters, takes one optional sign, then digits with single
// underscores only between digits. There is no size limit. A negative zero, such as "-0" or
// "-000", reads as plain 0.
TEST(ParseInt, TheIntegerRule) {
    struct Case {
        std::string text;
        std::optional<std::string> value;  // nothing when not an integer
    };
    const std::vector<Case> cases = {
        {"0", "0"},
        {"7", "7"},
        {"007", "7"},
        {"+7", "7"},
        {"-5", "-5"},
        {"-0", "0"},
        {" 12 ", "12"},
        {" \t\n\v\f\r12\r\n", "12"},
        {"1_000", "1000"},
        {"1_2_3", "123"},
        {"-0_1", "-1"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        // Around the longest plain digits and the limits of 64 bits.
        {"999999999999999999", "999999999999999999"},
        {"-999999999999999999", "-999999999999999999"},
        {"+000000000000000001", "1"},
        {"1000000000000000000", "1000000000000000000"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"18446744073709551616", "18446744073709551616"},
        {"9_223_372_036_854_775_807", "9223372036854775807"},
        {"-9_223_372_036_854_775_809", "-9223372036854775809"},
        {"00000000000000000000000000042", "42"},
        {"-00000000000000000000000000000", "0"},
        {" 1000000000000000000 ", "1000000000000000000"},
        {"1234567/", std::nullopt},  // the bytes just below and above the digits
        {"1234567:", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"- 5", std::nullopt},
        {"1.0", std::nullopt},
        {"1 0", std::nullopt},
        {"10_", std::nullopt},
        {"_10", std::nullopt},
        {"-_1", std::nullopt},
        {"1__0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"3x", std::nullopt},
        {"1\0"s, std::nullopt},
        // Only ASCII digits and the six ASCII white space characters count.
        {"\xC2\xA0"
         "5",
         std::nullopt},                   // U+00A0 no-break space
        {"5\xE3\x80\x80", std::nullopt},  // U+3000 ideographic space
        {"\x1C"
         "5",
         std::nullopt},                  // U+001C (trimmed only in configuration)
        {"\xD9\xA5", std::nullopt},      // Arabic-Indic five
        {"\xEF\xBC\x95", std::nullopt},  // full-width five
        {"1\xDB\xB2", std::nullopt},     // 1 and Extended Arabic-Indic two
    };
    // The presence check comes first, so a wrong acceptance or refusal fails before any value is
    // compared. to_string gives the canonical form, with no "+" and no leading zeros.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const std::optional<BigInt> v = parse_int(c.text);
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_EQ(v->to_string(), *c.value);
        }
    }
}

// An occurrence starts at each "VEK1|" and ends at the first 0x00 or 400 bytes after the marker,
// whichever comes first; a newline does not end it. An occurrence that is not valid UTF-8 is
// dropped, but scanning resumes only after its whole span, so any marker inside that span is never
// found.
TEST(FindStatusLines, OccurrencesInAStream) {
    struct Case {
        std::string name;
        std::string stream;
        std::vector<std::string> lines;
    };
    const std::string body400(400, 'b');
    const std::string hangul = "\xED\x95\x9C";
    const std::vector<Case> cases = {
        {"none", "no lines here VEK1 VEK|", {}},
        {"each ends at 0x00", "\x01\x02VEK1|1|a\0junkVEK1|2|b\0"s, {"VEK1|1|a", "VEK1|2|b"}},
        {"marker alone at the end", "xxVEK1|", {"VEK1|"}},
        {"0x00 right after the marker", "VEK1|\0VEK1|x"s, {"VEK1|", "VEK1|x"}},
        {"a newline does not end a line", "VEK1|a\nVEK1|b\0"s, {"VEK1|a\nVEK1|b"}},
        {"cut after 400 bytes", "VEK1|" + body400 + "tail", {"VEK1|" + body400}},
        {"a marker past the cut starts a new line",
         "VEK1|" + body400 + "VEK1|next\0"s,
         {"VEK1|" + body400, "VEK1|next"}},
        {"a marker inside a line is not a new line",
         "VEK1|" + std::string(390, 'b') + "VEK1|inside\0"s,
         {"VEK1|" + std::string(390, 'b') + "VEK1|insid"}},
        {"valid multi-byte text kept", "VEK1|" + hangul + "\0"s, {"VEK1|" + hangul}},
        {"cut inside a character drops the line",
         "VEK1|" + std::string(398, 'b') + hangul + "\0VEK1|ok\0"s,
         {"VEK1|ok"}},
        {"invalid byte drops the line", "VEK1|a\xFF\0VEK1|ok"s, {"VEK1|ok"}},
        // The dropped occurrence still spans its bytes: the marker inside it is not found.
        {"scan resumes after a dropped line", "VEK1|\xFFVEK1|hidden\0VEK1|ok"s, {"VEK1|ok"}},
        {"marker cut by the dropped line's end is not found",
         "VEK1|\xFF" + std::string(397, 'b') + "VEK1|x\0"s,
         {}},
        {"scan resumes right at a dropped line's end",
         "VEK1|\xFF" + std::string(399, 'b') + "VEK1|x\0"s,
         {"VEK1|x"}},
        {"surrogate is invalid", "VEK1|\xED\xA0\x80\0"s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_status_lines(c.stream), c.lines);
    }
}

// One pass must match finding and then parsing. The stream holds an ill-formed line, two lines
// with too few fields, a_again, which repeats a's seq and pid written as 01, a line whose kills
// field is "x", and a last copy of b that has no 0x00 after it. Only a and b survive.
TEST(ParseStatusLines, SameAsFindingThenParsing) {
    const std::string a = "VEK1|1|P|0|1|1|3|1|0|0|5|1211250736|Arash|Archer|a#1";
    const std::string b = "VEK1|1|P|0|2|2|4|0|1|2|6|1211250737|Saber|Saber|b#2";
    const std::string a_again = "VEK1|1|E|2|01|1|9|9|9|9|9|1|X|Y|a#1";
    const std::string bad_utf8 = "VEK1|2|P|0|3|1|0|0|0|0|1|1|\xFF|c|c#3";
    std::string stream = "hdr\0"s + a + "\0"s + bad_utf8 + "\0VEK1|\0VEK1|\0"s + b + "\0"s +
                         a_again + "\0VEK1|2|P|0|1|1|x|0|0|0|1|1|n|c|a#1\0"s + b;
    const ParsedLines streamed = parse_status_lines(stream);
    const ParsedLines found = _parse_lines(find_status_lines(stream));
    EXPECT_EQ(streamed.raw_lines, (std::vector<std::string>{a, b}));
    EXPECT_EQ(streamed.raw_lines, found.raw_lines);
    ASSERT_EQ(streamed.snaps.size(), found.snaps.size());
    // Snapshots are compared by record count and battletag in each snapshot.
    for (const auto& [seq, records] : found.snaps) {
        ASSERT_EQ(streamed.snaps.at(seq).size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(streamed.snaps.at(seq)[i].battletag, records[i].battletag);
    }
}

// Only the first "VEKC|" occurrence is read, up to a 0x00 or 300 bytes after the marker. Unlike
// status lines, ill-formed bytes are replaced rather than the line being dropped: 0xFF becomes one
// U+FFFD, and the truncated sequence 0xE2 0x82 becomes one more.
TEST(FindConfigLine, FirstLineOnlyAndReplacementDecoding) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> line;
    };
    const std::string hangul = "\xED\x95\x9C";
    const std::vector<Case> cases = {
        {"none", "VEK1|1|x", std::nullopt},
        {"first wins", "..VEKC|target=10\0VEKC|target=9"s, "VEKC|target=10"},
        {"ends at 0x00", "VEKC|a=1\0|b=2"s, "VEKC|a=1"},
        {"cut after 300 bytes", "VEKC|" + std::string(310, 'v'), "VEKC|" + std::string(300, 'v')},
        {"invalid bytes replaced",
         "VEKC|v=2\xFF\xE2\x82"
         "A",
         "VEKC|v=2" + FFFD + FFFD + "A"},
        {"character cut by the limit becomes one U+FFFD", "VEKC|" + std::string(298, 'v') + hangul,
         "VEKC|" + std::string(298, 'v') + FFFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_config_line(c.bytes), c.line);
    }
}

// Items are split at "|", and items without "=" are skipped. Key and value are split at the first
// "=" and trimmed of ASCII white space and U+001C to U+001F. For noitem, target, gamemode,
// selectmode, observer and practice, the value becomes a BigInt when parse_int accepts it and
// otherwise stays text; every other key stays text. A later item with the same key replaces the
// earlier one.
TEST(ParseConfig, ItemsKeysAndValues) {
    struct Case {
        std::string name;
        std::string bytes;
        ConfigMap config;
    };
    const std::vector<Case> cases = {
        {"no line", "VEK1|1|2", {}},
        {"no item holds =", "VEKC|x|y|", {}},
        {"later duplicate wins",
         "VEKC|target=10|x|noitem=1|version=2.1|target=9",
         {{"target", big("9")}, {"noitem", big("1")}, {"version", "2.1"s}}},
        {"integer key with text value stays text", "VEKC|target=abc", {{"target", "abc"s}}},
        {"trimmed values; split at the first =",
         "VEKC|noitem= 1 |gamemode=1=2",
         {{"noitem", big("1")}, {"gamemode", "1=2"s}}},
        {"all six integer keys",
         "VEKC|noitem=0|target=+12|gamemode=0_3|selectmode=-1|observer=007|practice=1",
         {{"noitem", big("0")},
          {"target", big("12")},
          {"gamemode", big("3")},
          {"selectmode", big("-1")},
          {"observer", big("7")},
          {"practice", big("1")}}},
        {"other keys stay text", "VEKC|version=3|extra= 5", {{"version", "3"s}, {"extra", "5"s}}},
        {"separators U+001C..U+001F are trimmed too",
         "VEKC|\x1Ctarget \x1F=\x1D\t10\x1E|version=\x1F 2.1 \x1C",
         {{"target", big("10")}, {"version", "2.1"s}}},
        {"U+00A0 is not trimmed",
         "VEKC|target=\xC2\xA0"
         "10",
         {{"target",
           "\xC2\xA0"
           "10"s}}},
        {"empty value", "VEKC|target=|version=", {{"target", ""s}, {"version", ""s}}},
        {"value beyond 64 bits",
         "VEKC|target=99999999999999999999999",
         {{"target", big("99999999999999999999999")}}},
        {"only the first line is read", "VEKC|target=10\0VEKC|noitem=1"s, {{"target", big("10")}}},
        {"invalid bytes replaced in values", "VEKC|version=2\xFF", {{"version", "2" + FFFD}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_config(c.bytes), c.config);
    }
}

TEST(ParseConfig, LineLongerThanTheLimitLosesItsTail) {
    // "version" straddles the cut at 300 bytes after the marker; "noitem" lies past it.
    const std::string pad = "pad=" + std::string(275, 'p');  // 279 bytes
    const std::string line = "VEKC|" + pad + "|target=9|version=2.1.7|noitem=1";
    const ConfigMap expected = {
        {"pad", std::string(275, 'p')}, {"target", big("9")}, {"version", "2.1"s}};
    // The same cut applies to a stream and to a single line of text.
    EXPECT_EQ(parse_config(line), expected);
    // The bytes before the marker and the 0x00 ending the line change nothing, so the same map
    // results.
    EXPECT_EQ(parse_config("\x03\x04" + line + "\0more"s), expected);
}

TEST(ParseConfigLine, ReadsTheWholeLineItIsGiven) {
    // A found line that replacement made longer than the read limit is not cut again.
    const std::string line = "VEKC|version=" + std::string(300, 'x') + "|target=5";
    // The 300 x characters alone reach the limit, yet both items are read, because this function
    // does not apply the cut.
    EXPECT_EQ(parse_config_line(line),
              (ConfigMap{{"version", std::string(300, 'x')}, {"target", big("5")}}));
    // Text that does not start with the marker gives an empty map.
    EXPECT_EQ(parse_config_line("target=5"), ConfigMap{});
}

// A line needs at least 15 fields counting the marker; fields past the 15th are ignored. Accepted
// lines keep their exact text in raw_lines, in input order.
TEST(ParseLines, FieldCountsAndRawText) {
    const std::vector<std::string> base = {"1", "P", "0", "5",          "1",      "5",      "3",
                                           "2", "1", "9", "1211117616", "Arthas", "Paladin"};
    std::vector<std::string> f14 = base;  // 14 fields with the marker
    std::vector<std::string> f15 = base;
    f15.push_back("a#1");
    std::vector<std::string> f17 = f15;
    // A different pid keeps the 17-field line from repeating the 15-field line's seq and pid,
    // which would drop it as a duplicate.
    f17[3] = "6";
    f17.push_back("extra");
    f17.push_back("");
    const std::vector<std::string> lines = {status_line(f14), status_line(f15), status_line(f17)};
    const ParsedLines p = _parse_lines(lines);
    EXPECT_EQ(p.raw_lines, (std::vector<std::string>{lines[1], lines[2]}));
    ASSERT_EQ(p.snaps.size(), 1u);
    const std::vector<StatusRecord>& recs = p.snaps.at(big("1"));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].pid, big("6"));
    EXPECT_EQ(recs[1].battletag, "a#1");
}

// Integer fields are trimmed and read by the integer rule, so "0_42" becomes 42 and "+3" becomes
// 3. Text fields keep their bytes as they are. The eleventh field goes through _to_rawcode, and
// the extra fifteenth field after the marker is ignored.
TEST(ParseLines, AllFieldsOfARecord) {
    const std::string line =
        status_line({"0_42", " E ", "2", "+3", "1", "11", "4", "5", "6", "18", "1211117616",
                     " \xEA\xB0\x80 ", "Saber", "tag#9 ", "more"});
    const ParsedLines p = _parse_lines(std::vector<std::string>{line});
    ASSERT_EQ(p.raw_lines, std::vector<std::string>{line});
    const StatusRecord& r = p.snaps.at(big("42")).at(0);
    EXPECT_EQ(r.seq, big("42"));
    EXPECT_EQ(r.reason, " E ");  // text fields keep their white space
    EXPECT_EQ(r.leftslot, big("2"));
    EXPECT_EQ(r.pid, big("3"));
    EXPECT_EQ(r.team, big("1"));
    EXPECT_EQ(r.team_score, big("11"));
    EXPECT_EQ(r.kills, big("4"));
    EXPECT_EQ(r.deaths, big("5"));
    EXPECT_EQ(r.assists, big("6"));
    EXPECT_EQ(r.level, big("18"));
    EXPECT_EQ(r.hero_code, "H000");
    EXPECT_EQ(r.servant_name, " \xEA\xB0\x80 ");
    EXPECT_EQ(r.hero_class, "Saber");
    EXPECT_EQ(r.battletag, "tag#9 ");
}

// A kills value the rule refuses fails the whole line, which then leaves no raw line and no
// record.
TEST(ParseLines, IntegerFieldForms) {
    struct Case {
        std::string kills;
        std::optional<std::string> value;  // nothing when the line fails
    };
    const std::vector<Case> cases = {
        {"1_000", "1000"},
        {" 12 ", "12"},
        {"-3", "-3"},
        {"1__0", std::nullopt},
        {"10_", std::nullopt},
        {"- 5", std::nullopt},
        {"1.0", std::nullopt},
        {"", std::nullopt},
        {"3x", std::nullopt},
        // The longest plain digits read directly, one more, and bytes that
        // are no digits at all (read without overflowing on the way).
        {"999999999999999999", "999999999999999999"},
        {"1000000000000000000", "1000000000000000000"},
        {"99999999999999999x", std::nullopt},
        {std::string(17, '\xFF') + "9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kills);
        const ParsedLines p =
            _parse_lines(std::vector<std::string>{player_line("1", "1", c.kills)});
        ASSERT_EQ(p.raw_lines.size(), c.value ? 1u : 0u);
        if (c.value) {
            EXPECT_EQ(p.snaps.at(big("1")).at(0).kills, big(*c.value));
        }
    }
    // Every integer field, at every length up to past 64 bits, reads as the
    // digits say; a byte that is no digit, anywhere in it, fails the line.
    const std::string digits = "98765432109876543210987";
    // Positions count fields after the marker, starting at 1. Position 2 is the reason text and is
    // skipped, and position 11 is the hero code.
    for (const std::size_t field : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        for (std::size_t n = 1; n <= digits.size(); ++n) {
            std::vector<std::string> f = {"1", "P", "0", "5",          "1",      "5",       "3",
                                          "2", "1", "9", "1211117616", "Arthas", "Paladin", "a#1"};
            f[field - 1] = digits.substr(0, n);
            SCOPED_TRACE(testing::Message() << "field " << field << ": " << f[field - 1]);
            const ParsedLines p = _parse_lines(std::vector<std::string>{status_line(f)});
            ASSERT_EQ(p.raw_lines.size(), 1u);
            const StatusRecord& r = p.snaps.begin()->second.at(0);
            const BigInt expected = *BigInt::from_digits(false, f[field - 1]);
            const std::vector<const BigInt*> read = {&r.seq,    &r.leftslot,   &r.pid,
                                                     &r.team,   &r.team_score, &r.kills,
                                                     &r.deaths, &r.assists,    &r.level};
            // Pairs each position with the member it fills. The hero code at position 11 has no
            // BigInt member, so it is compared through _to_rawcode instead.
            const std::vector<std::size_t> fields = {1, 3, 4, 5, 6, 7, 8, 9, 10};
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (fields[k] == field) {
                    EXPECT_EQ(*read[k], expected);
                }
            }
            if (field == 11) {
                EXPECT_EQ(r.hero_code, _to_rawcode(expected));
            }
            for (std::size_t at = 0; at < n; ++at) {
                // The characters '/' and ':' sit just below and above the ASCII digits; 0xB0 is a
                // byte outside ASCII.
                for (const char bad : {'/', ':', 'x', ' ', '\xB0'}) {
                    std::vector<std::string> g = f;
                    g[field - 1][at] = bad;
                    // A space at either end is trimmed, so the field still reads; only a space
                    // inside it fails the line.
                    if (bad == ' ' && (at == 0 || at == n - 1)) continue;  // trimmed
                    EXPECT_TRUE(
                        _parse_lines(std::vector<std::string>{status_line(g)}).raw_lines.empty())
                        << "at " << at << ": " << g[field - 1];
                }
            }
        }
    }
    // Every integer field is checked, not only kills.
    for (const std::size_t field : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        std::vector<std::string> f = {"1", "P", "0", "5",          "1",      "5",       "3",
                                      "2", "1", "9", "1211117616", "Arthas", "Paladin", "a#1"};
        f[field - 1] = "1.5";
        EXPECT_TRUE(_parse_lines(std::vector<std::string>{status_line(f)}).raw_lines.empty())
            << "field " << field;
    }
}

// The key is compared by numeric value, so 01/07 and +1/+7 both equal 1/7, and every repeat of a
// key is dropped entirely. A line that fails does not mark its key as seen, so "good" is still
// accepted and only "late" is dropped.
TEST(ParseLines, FirstLinePerSeqAndPidWins) {
    const std::vector<std::string> lines = {
        player_line("1", "7", "1", "first"),
        player_line("1", "7", "9", "second"),   // same key: dropped entirely
        player_line("01", "07", "9", "third"),  // 01 and 07 denote the same key
        player_line("+1", "+7", "9", "fourth"),
        player_line("2", "7", "2", "next seq"),
        player_line("1", "8", "3x", "bad"),  // fails, does not count as seen
        player_line("1", "8", "4", "good"),
        player_line("1", "8", "5", "late"),
    };
    const ParsedLines p = _parse_lines(lines);
    EXPECT_EQ(p.raw_lines, (std::vector<std::string>{lines[0], lines[4], lines[6]}));
    ASSERT_EQ(p.snaps.size(), 2u);
    const std::vector<StatusRecord>& s1 = p.snaps.at(big("1"));
    ASSERT_EQ(s1.size(), 2u);
    EXPECT_EQ(s1[0].battletag, "first");
    EXPECT_EQ(s1[1].battletag, "good");
    EXPECT_EQ(s1[1].kills, big("4"));
}

// Snapshots are ordered by the numeric value of seq, including negatives and values beyond 64
// bits. Within a snapshot, records keep line order rather than pid order.
TEST(ParseLines, SnapshotOrderIsNumericAndRecordsKeepLineOrder) {
    const std::string huge = "340282366920938463463374607431768211456";  // 2^128
    const std::vector<std::string> lines = {
        player_line("10", "5"), player_line("9", "2"),  player_line("10", "2"),
        player_line("-1", "1"), player_line(huge, "1"), player_line("10", "9"),
    };
    const ParsedLines p = _parse_lines(lines);
    std::vector<std::string> seqs;
    for (const auto& [seq, recs] : p.snaps)
        seqs.push_back(seq.to_string());
    EXPECT_EQ(seqs, (std::vector<std::string>{"-1", "9", "10", huge}));
    std::vector<std::string> pids;
    for (const StatusRecord& r : p.snaps.at(big("10")))
        pids.push_back(r.pid.to_string());
    EXPECT_EQ(pids, (std::vector<std::string>{"5", "2", "9"}));
    EXPECT_EQ(p.raw_lines, lines);
}

TEST(ParseLines, ValuesBeyond64BitsAreAccepted) {
    // 2^64 + the code of H000: accepted, its hero code read from the low 32 bits.
    const std::string line = status_line({"99999999999999999999", "P", "0", "1", "1", "5", "3", "2",
                                          "1", "9", "18446744074920669232", "n", "c", "t"});
    // The seq of 20 digits goes past 64 bits and is still accepted as a snapshot key.
    const ParsedLines p = _parse_lines(std::vector<std::string>{line});
    ASSERT_EQ(p.raw_lines, std::vector<std::string>{line});
    EXPECT_EQ(p.snaps.at(big("99999999999999999999")).at(0).hero_code, "H000");
}

// A newline does not end an occurrence, so the second marker's text falls into the first line's
// tag field. The fields after it are extras and are ignored.
TEST(ParseLines, TwoLinesJoinedByANewlineAreOneOccurrence) {
    const std::string stream = "\x05" + player_line("3", "1", "1", "a#1") + "\n" +
                               player_line("3", "2", "1", "b#2") + "\0"s;
    const std::vector<std::string> found = find_status_lines(stream);
    ASSERT_EQ(found.size(), 1u);
    const ParsedLines p = _parse_lines(found);
    const std::vector<StatusRecord>& recs = p.snaps.at(big("3"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].battletag, "a#1\nVEK1");
    EXPECT_EQ(p.raw_lines, found);
}

// The lines include empty ones, a three-byte character and a thousand lines of varying length, so
// the storage must grow many times. LineList compares equal to a vector of strings holding the
// same lines.
TEST(LineList, HoldsLinesBackToBackThroughGrowthAndCopies) {
    std::vector<std::string> expected = {"", "VEK1|1", "\xEA\xB0\x80", ""};
    for (int i = 0; i < 1000; ++i)
        expected.push_back("VEK1|" + std::string(static_cast<std::size_t>(i % 70), 'x'));
    LineList lines;
    EXPECT_TRUE(lines.empty());
    for (const std::string& line : expected)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), expected);

    // A copy is a list of its own: growing one leaves the other as it was.
    LineList copy = lines;
    copy.push_back("more");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(copy.size(), expected.size() + 1);
    EXPECT_EQ(copy[expected.size()], "more");
    EXPECT_FALSE(copy == lines);
    copy = lines;
    EXPECT_EQ(copy, lines);

    // Lines that differ only in where one ends and the next begins differ.
    EXPECT_FALSE((LineList{"ab", "c"} == LineList{"a", "bc"}));
    EXPECT_EQ((LineList{"ab", "c"}), (std::vector<std::string>{"ab", "c"}));
}

// Takes the value modulo 2^32, so negatives wrap (-1 becomes 0xFFFFFFFF). Each of the four bytes,
// most significant first, becomes one character from U+0000 to U+00FF in UTF-8, so bytes of 0x80
// and above take two bytes of output.
TEST(ToRawcode, FourCharactersFromTheLow32Bits) {
    struct Case {
        std::string value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"1211117616", "H000"},
        {"0", "\0\0\0\0"s},
        {"-1", "\xC3\xBF\xC3\xBF\xC3\xBF\xC3\xBF"},  // four U+00FF
        {"4294967296", "\0\0\0\0"s},
        {"5506084912", "H000"},                              // 2^32 + H000
        {"-3083849680", "H000"},                             // H000 - 2^32
        {"2155905152", "\xC2\x80\xC2\x80\xC2\x80\xC2\x80"},  // 0x80808080
        {"1097625455", "Aloo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(_to_rawcode(big(c.value)), c.text);
    }
}

}  // namespace
}  // namespace vek
