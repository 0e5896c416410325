// The submit path below HTTP: form fields, the gzip payload and its limits,
// and the record the parser makes of the text.
#include <sys/resource.h>
#include <zlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "replay_builder.h"
#include "submit.h"
#include "vek/parse.h"
#include "vek/result.h"

namespace {

namespace fx = vek::fixture;
using vek::league::MAX_TEXT_BYTES;
using vek::league::prepare_upload;
using vek::league::Rejection;
using vek::league::SubmitForm;
using vek::league::Upload;

// A finished game of four as the uploader sends it: status lines, then the
// configuration line, joined by "\n".
std::string game_text() {
    // Three snapshots of four players: pids 1 and 2 on team 1 have seq*4 points, pids 3 and 4 on
    // team 2 have seq*2+2, so snapshot 3, the only one marked E with winner 1, stands at 12:8, the
    // score each accepted upload is checked for.
    std::vector<std::string> lines;
    for (long long seq = 1; seq <= 3; ++seq) {
        for (long long pid = 1; pid <= 4; ++pid) {
            lines.push_back(fx::status_line(
                fx::status(seq, pid, pid <= 2 ? 1 : 2, pid <= 2 ? seq * 4 : seq * 2 + 2,
                           "p#" + std::to_string(pid), seq == 3 ? "E" : "P", 1)));
        }
    }
    lines.push_back("VEKC|target=12|version=2.1");
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::string gzip(std::string_view text) {
    return fx::compress(text, fx::Framing::gzip);
}

// What the server must make of `text` sent with these fields.
void expect_upload_of(const std::variant<Upload, Rejection>& result, std::string_view text,
                      std::uint64_t duration_ms, std::optional<std::uint32_t> seed,
                      std::string_view payload, const std::string& name) {
    // An Upload is required; on a Rejection the failure message shows the server's error.
    const Upload* upload = std::get_if<Upload>(&result);
    ASSERT_NE(upload, nullptr) << name << ": " << std::get<Rejection>(result).error;
    // The expected record is what the parser makes of the plain text, so any payload that
    // decompresses to `text` must give the same key, hash and JSON.
    const vek::GameResult record = vek::parse_vek(text, duration_ms, seed);
    ASSERT_TRUE(record.ok) << name;
    EXPECT_EQ(upload->game_key, record.game_key) << name;
    EXPECT_EQ(upload->content_sha256, record.file_sha256) << name;
    EXPECT_EQ(upload->record_json, vek::to_json(record, {.raw_lines = false, .compact = true}))
        << name;
    // The stored payload must be the bytes as sent, even for two members or a header checksum.
    EXPECT_EQ(upload->payload_gz, payload) << name;
    EXPECT_EQ(upload->completeness.duration_ms, duration_ms) << name;
    EXPECT_EQ(upload->score, "12:8") << name;
    EXPECT_TRUE(upload->is_valid) << name;
    EXPECT_EQ(upload->players.size(), 4u) << name;
}

// A nullopt form field leaves that part out; duration and seed are checked only when status is
// 200, error only otherwise.
struct Case {
    std::string name;
    std::optional<std::string> duration_ms;
    std::optional<std::string> randomseed;
    std::optional<std::string> vek;
    // An upload of game_text() with this duration and seed, or a refusal.
    std::uint64_t duration = 0;
    std::optional<std::uint32_t> seed = {};
    int status = 200;
    std::string error = {};
};

TEST(PrepareUpload, FieldsAndPayloads) {
    const std::string text = game_text();
    const std::string gz = gzip(text);
    // Cutting at the middle of the text puts one line across the two gzip members of the
    // two-member case.
    const std::string half = text.substr(0, text.size() / 2);
    const std::string rest = text.substr(text.size() / 2);
    std::string bad_crc = gz;
    // A gzip member ends with the CRC-32 of the data, then its length, four bytes each, low byte
    // first; size - 8 is the first CRC byte, so the length still matches.
    bad_crc[bad_crc.size() - 8] ^= 1;
    const std::string no_vek1 = "no VEK1 data (old map version?)";
    // The member with a header checksum (FHCRC), right or wrong.
    const auto with_header_checksum = [&](bool right) {
        std::string header = gz.substr(0, 10);
        // Byte 3 of the ten-byte gzip header holds the flags; 0x02 (FHCRC) announces a two-byte
        // checksum right after the header, the low 16 bits of the CRC-32 of those ten bytes, which
        // the XOR with 1 spoils for the wrong variant.
        header[3] = static_cast<char>(header[3] | 0x02);
        const auto crc =
            ::crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10) ^ (right ? 0 : 1);
        // Low byte first, as gzip stores its numbers.
        return header + static_cast<char>(crc & 0xFF) + static_cast<char>((crc >> 8) & 0xFF) +
               gz.substr(10);
    };
    std::string size_lies = gz;
    // size - 4 is the low byte of the length field, so this member inflates and passes its CRC but
    // states a length one off.
    size_lies[size_lies.size() - 4] ^= 1;

    // Fields go in Case order: e.g. "leading zeros" expects 61,500 ms and seed 7.
    // 18446744073709551615 is 2^64 - 1 and 4294967295 is 2^32 - 1, each one below a rejected case.
    // An empty randomseed expects no seed, as a missing part does.
    const std::vector<Case> cases = {
        {"seeded", "61500", "7", gz, 61'500, 7},
        {"no randomseed part", "61500", std::nullopt, gz, 61'500},
        {"empty randomseed", "61500", "", gz, 61'500},
        {"seed 0 is a seed", "0", "0", gz, 0, 0},
        {"largest seed", "1", "4294967295", gz, 1, 4'294'967'295u},
        {"leading zeros", "00061500", "007", gz, 61'500, 7},
        {"largest duration", "18446744073709551615", "7", gz, 18'446'744'073'709'551'615u, 7},
        {"missing vek", "1", "7", std::nullopt, 0, {}, 400, "malformed form: missing vek"},
        {"missing duration_ms",
         std::nullopt,
         "7",
         gz,
         0,
         {},
         400,
         "malformed form: missing duration_ms"},
        {"empty duration_ms", "", "7", gz, 0, {}, 400, "duration_ms is not a non-negative integer"},
        {"negative duration_ms",
         "-1",
         "7",
         gz,
         0,
         {},
         400,
         "duration_ms is not a non-negative integer"},
        {"fractional duration_ms",
         "1.5",
         "7",
         gz,
         0,
         {},
         400,
         "duration_ms is not a non-negative integer"},
        {"signed duration_ms",
         "+5",
         "7",
         gz,
         0,
         {},
         400,
         "duration_ms is not a non-negative integer"},
        {"spaced duration_ms",
         " 5",
         "7",
         gz,
         0,
         {},
         400,
         "duration_ms is not a non-negative integer"},
        {"duration_ms beyond u64",
         "18446744073709551616",
         "7",
         gz,
         0,
         {},
         400,
         "duration_ms outside u64"},
        {"seed beyond u32", "1", "4294967296", gz, 0, {}, 400, "randomseed outside u32"},
        {"seed of many digits",
         "1",
         "99999999999999999999999",
         gz,
         0,
         {},
         400,
         "randomseed outside u32"},
        {"negative seed", "1", "-1", gz, 0, {}, 400, "randomseed is not a decimal integer"},
        {"seed with a letter", "1", "7a", gz, 0, {}, 400, "randomseed is not a decimal integer"},
        {"empty vek", "1", "7", "", 0, {}, 400, "bad gzip"},
        {"plain text", "1", "7", text, 0, {}, 400, "bad gzip"},
        {"zlib framing", "1", "7", fx::compress(text, fx::Framing::zlib), 0, {}, 400, "bad gzip"},
        {"raw deflate", "1", "7", fx::compress(text, fx::Framing::raw), 0, {}, 400, "bad gzip"},
        {"cut short", "1", "7", gz.substr(0, gz.size() - 1), 0, {}, 400, "bad gzip"},
        {"header only", "1", "7", gz.substr(0, 10), 0, {}, 400, "bad gzip"},
        {"wrong checksum", "1", "7", bad_crc, 0, {}, 400, "bad gzip"},
        {"right header checksum", "61500", "7", with_header_checksum(true), 61'500, 7},
        {"wrong header checksum", "1", "7", with_header_checksum(false), 0, {}, 400, "bad gzip"},
        {"size field lies", "1", "7", size_lies, 0, {}, 400, "bad gzip"},
        {"trailing garbage", "1", "7", gz + "x", 0, {}, 400, "bad gzip"},
        {"trailing zero padding", "1", "7", gz + std::string(8, '\0'), 0, {}, 400, "bad gzip"},
        // Concatenated members read as one text, as gunzip reads them.
        {"two members", "61500", "7", gzip(half) + gzip(rest), 61'500, 7},
        {"an empty member after", "61500", "7", gz + gzip(""), 61'500, 7},
        {"no status line", "1", "7", gzip("VEKC|target=12\nhello"), 0, {}, 400, no_vek1},
        {"empty text", "1", "7", gzip(""), 0, {}, 400, no_vek1},
    };
    for (const Case& c : cases) {
        SubmitForm form;
        form.duration_ms = c.duration_ms;
        form.randomseed = c.randomseed;
        form.vek = c.vek;
        // min_score 12 equals team 1's final score, so every accepted case must come out valid.
        const std::variant<Upload, Rejection> result = prepare_upload(form, 12);
        if (c.status == 200) {
            // Expected values come from `text`, while the payload compared is the case's own
            // bytes.
            expect_upload_of(result, text, c.duration, c.seed, *c.vek, c.name);
            continue;
        }
        const Rejection* rejection = std::get_if<Rejection>(&result);
        ASSERT_NE(rejection, nullptr) << c.name;
        EXPECT_EQ(rejection->http_status, c.status) << c.name;
        EXPECT_EQ(rejection->error, c.error) << c.name;
    }
}

TEST(PrepareUpload, TextThatIsNotUtf8IsReadAsTheParserReadsIt) {
    // A stray byte in the configuration line and a status line that is not
    // UTF-8 (dropped by the parser): the rest still makes the game.
    std::string text = game_text();
    text += "\n" + fx::status_line(fx::status(3, 5, 1, 0, "bad\xff#5"));
    // The eleven characters are "version=2.1"; in their place a UTF-8 lead byte is followed by
    // '(', which is no continuation byte.
    text.replace(text.find("version=2.1"), 11, "version=\xc3(");
    const std::string gz = gzip(text);
    SubmitForm form{"61500", "7", gz};
    const std::variant<Upload, Rejection> result = prepare_upload(form, 12);
    expect_upload_of(result, text, 61'500, 7, gz, "not UTF-8");
    // The stray byte must come out as the three bytes checked, with the '(' after it kept.
    EXPECT_NE(std::get<Upload>(result).record_json.find("\"map_version\":\"\xef\xbf\xbd(\""),
              std::string::npos)
        << std::get<Upload>(result).record_json;
}

TEST(PrepareUpload, MinScoreDecidesValidity) {
    const std::string gz = gzip(game_text());  // 12:8
    // With the game at 12:8, 12 passes and 13 fails, so a min_score equal to 12 still counts as
    // reached; 0 admits the game too.
    for (const auto& [min_score, valid] :
         std::vector<std::pair<long long, bool>>{{12, true}, {13, false}, {0, true}}) {
        const std::variant<Upload, Rejection> result =
            prepare_upload({"61500", "7", gz}, min_score);
        ASSERT_TRUE(std::holds_alternative<Upload>(result));
        EXPECT_EQ(std::get<Upload>(result).is_valid, valid) << min_score;
    }
}

// The text may fill the cap exactly; one byte more is refused with 413.
TEST(PrepareUpload, TextCapIsExact) {
    // The newline starts the padding on a line of its own; the game plus newline must fit in
    // MAX_TEXT_BYTES for the append below.
    const std::string game = game_text() + "\n";
    for (const std::size_t size : {MAX_TEXT_BYTES, MAX_TEXT_BYTES + 1}) {
        std::string text = game;
        text.append(size - text.size(), 'x');  // one long line that is not a status line
        const std::string gz = gzip(text);
        // Both sizes grow from the same game, so only the one extra byte decides the outcome.
        const std::variant<Upload, Rejection> result = prepare_upload({"1", "7", gz}, 12);
        if (size == MAX_TEXT_BYTES) {
            ASSERT_TRUE(std::holds_alternative<Upload>(result))
                << std::get<Rejection>(result).error;
            EXPECT_EQ(std::get<Upload>(result).score, "12:8");
        } else {
            ASSERT_TRUE(std::holds_alternative<Rejection>(result));
            EXPECT_EQ(std::get<Rejection>(result).http_status, 413);
            EXPECT_EQ(std::get<Rejection>(result).error, "text over 33554432 bytes");
        }
    }
}

// The peak resident size of this process in KiB.
long peak_kib() {
    // On Linux ru_maxrss is the peak resident set in KiB, the unit of the budget below.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 1 GiB of zeros in about 1 MiB of gzip: refused at the cap, and the peak
// resident memory of the refusal stays near the cap, far from the bomb.
TEST(PrepareUpload, GzipBombIsRefusedAtTheCap) {
    const std::string bomb = fx::gzip_zeros(std::uint64_t{1} << 30);
    // The bomb's premise: a payload under 2 MiB that inflates to 1 GiB.
    ASSERT_LT(bomb.size(), 2u << 20);

    // Resets the peak to the current resident size (Linux), so that the
    // growth is measured from here whatever earlier tests took.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    // The test fails rather than measure from an old peak when the reset cannot be written, e.g.
    // off Linux.
    ASSERT_TRUE(reset.good());
    const long before_kib = peak_kib();
    const std::variant<Upload, Rejection> result = prepare_upload({"1", "7", bomb}, 12);
    // The peak is compared, not the current size, so memory freed before prepare_upload returns
    // still counts.
    const long growth_kib = peak_kib() - before_kib;

    ASSERT_TRUE(std::holds_alternative<Rejection>(result));
    EXPECT_EQ(std::get<Rejection>(result).http_status, 413);
    EXPECT_EQ(std::get<Rejection>(result).error, "text over 33554432 bytes");
    // RecordProperty puts the measured growth in the test's XML report.
    RecordProperty("peak_growth_kib", std::to_string(growth_kib));
    // The allowance is the cap plus 4 MiB, in KiB: room for one full text and working buffers,
    // nowhere near the 1 GiB the bomb inflates to.
    EXPECT_LT(growth_kib, static_cast<long>((MAX_TEXT_BYTES + (4u << 20)) / 1024));
}

}  // namespace
