// The update check against a real loopback server, and the version order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json_read.h"
#include "log.h"
#include "submit_server.h"
#include "test_support.h"
#include "update_check.h"

namespace vek::client {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Log records written so far, each as "LEVEL message" (date and time cut off).
std::vector<std::string> log_records(const std::filesystem::path& folder) {
    // The whole log file is read again on every call, so a caller takes the count before a step
    // and compares it after to isolate the records that step wrote.
    return testing::log_messages(testing::read_file(folder / LOG_FILE));
}

// Turns each BigInt of a version sequence into its decimal text, so a whole sequence is compared
// with plain strings in one expectation and a failure prints readable digits.
std::vector<std::string> texts(const std::vector<BigInt>& values) {
    std::vector<std::string> out;
    for (const BigInt& value : values)
        out.push_back(value.to_string());
    return out;
}

// check_update writes the globals OUTDATED and LATEST_INFO, so both are reset before and after
// every test; otherwise one test would start with the previous test's result.
class UpdateCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(open_log(dir_.path(), error)) << error;
        OUTDATED.store(false);
        LATEST_INFO = json::object();
    }
    void TearDown() override {
        // The log is closed before dir_, which holds the log file, is destroyed with the fixture.
        close_log();
        OUTDATED.store(false);
        LATEST_INFO = json::object();
    }
    std::vector<std::string> records() const { return log_records(dir_.path()); }

    testing::TempDir dir_;
    testing::SubmitServer server_;  // serves the manifest
};

// Each case sets the server's reply, then checks four results of one check: the returned flag,
// OUTDATED, the manifest both returned and stored in LATEST_INFO, and exactly one new log record.
TEST_F(UpdateCheckTest, ManifestVersionsAndFailures) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool refused;
        bool newer;
        bool stored;         // the manifest replaces LATEST_INFO
        std::string record;  // the one record the check writes
        bool exact;          // else `record` is the record's beginning
    };
    // Every value that is not newer than the build's 1.3 gives this record. For example,
    // "1.4-beta" reads as the sequence {0}, which sorts below {1,3}.
    const std::string same = "INFO 최신 버전 사용 중 (1.3)";
    // Where the reason text is not fixed (HTML, empty body, refused connection, nesting too deep),
    // only this prefix is compared, and the record must be longer than it.
    const std::string failed = "WARNING 업데이트 확인 실패: ";
    // Worked example: the JSON number 1.10 parses to the double 1.1, whose sequence {1,1} sorts
    // below {1,3}, so it is older. The text "1.10" gives {1,10} and is newer. A 500 status with a
    // readable object body still counts as an answer.
    const std::vector<Case> cases = {
        {"same version", 200, R"({"version":"1.3"})", false, false, true, same, true},
        {"1.10 as text", 200, R"({"version":"1.10"})", false, true, true,
         "INFO 새 버전 있음: 1.3 → 1.10", true},
        {"1.10 as a number reads 1.1", 200, R"({"version":1.10})", false, false, true, same, true},
        {"longer sequence", 200, R"({"version":"1.3.0"})", false, true, true,
         "INFO 새 버전 있음: 1.3 → 1.3.0", true},
        {"the number 2", 200, R"({"version":2})", false, true, true, "INFO 새 버전 있음: 1.3 → 2",
         true},
        {"the number 1.4", 200, R"({"version":1.4,"url":"u"})", false, true, true,
         "INFO 새 버전 있음: 1.3 → 1.4", true},
        {"blanks around", 200, R"({"version":" 1.4 "})", false, true, true,
         "INFO 새 버전 있음: 1.3 →  1.4 ", true},
        {"suffix", 200, R"({"version":"1.4-beta"})", false, false, true, same, true},
        {"letters", 200, R"({"version":"abc"})", false, false, true, same, true},
        {"no version", 200, R"({"url":"https://dl.example/","notes":"n"})", false, false, true,
         same, true},
        {"null version", 200, R"({"version":null})", false, false, true, same, true},
        {"status code ignored", 500, R"({"version":"1.4"})", false, true, true,
         "INFO 새 버전 있음: 1.3 → 1.4", true},
        {"array body", 200, R"([{"version":"9"}])", false, false, false,
         failed + "not a JSON object", true},
        {"text body", 200, R"("1.4")", false, false, false, failed + "not a JSON object", true},
        {"html body", 502, "<html><body>Bad Gateway</body></html>", false, false, false, failed,
         false},
        {"empty body", 200, "", false, false, false, failed, false},
        {"refused connection", 200, "", true, false, false, failed, false},
        // Valid JSON, but nested so deep that copying or writing it out would
        // exhaust the stack.
        {"nested too deep", 200,
         R"({"version":"9","notes":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         false, false, false, failed, false},
    };
    // A manifest stored before each case; a failed check must leave it untouched, which is why the
    // expected manifest falls back to it when stored is false.
    const json previous = {{"version", "0.9"}, {"url", "previous"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OUTDATED.store(false);
        LATEST_INFO = previous;
        // Bodies that begin with "<" are served as HTML, the rest as JSON.
        server_.manifest(c.status, c.body,
                         c.body.starts_with("<") ? "text/html" : "application/json");
        // The record count before the check, so the assertion below sees only the record this
        // check adds.
        const std::size_t before = records().size();

        // A refused connection is made by pointing at a loopback port from closed_port(), not at
        // the test server.
        const std::string base =
            c.refused ? "http://127.0.0.1:" + std::to_string(vek::testing::closed_port())
                      : server_.url();
        const auto [newer, manifest] = check_update(base);

        EXPECT_EQ(newer, c.newer);
        EXPECT_EQ(OUTDATED.load(), c.newer);
        // In every case where stored is true the body is valid JSON, so this parse does not throw.
        const json expected_manifest = c.stored ? json::parse(c.body) : previous;
        EXPECT_EQ(manifest, expected_manifest);
        EXPECT_EQ(LATEST_INFO, expected_manifest);
        const std::vector<std::string> all = records();
        // Asserted rather than expected, so a case with no new record stops before back() is read.
        ASSERT_EQ(all.size(), before + 1);
        if (c.exact) {
            EXPECT_EQ(all.back(), c.record);
        } else {
            EXPECT_TRUE(all.back().starts_with(c.record)) << all.back();
            // Something must follow the prefix, so the failure reason is never empty.
            EXPECT_GT(all.back().size(), c.record.size()) << "the failure is described";
        }
    }
}

// A JSON integer too large for 64 bits is read as its digits, not as a
// rounded float (which would not even read as a version).
TEST_F(UpdateCheckTest, VersionBeyond64BitsIsReadExactly) {
    // The first value is one above the largest 64-bit unsigned integer. Its negative reads as a
    // single negative part, which sorts below {1,3}, so it is not newer.
    struct Case {
        std::string version;
        bool newer;
    };
    for (const auto& c : {Case{"18446744073709551616", true}, Case{"-18446744073709551616", false},
                          Case{"100000000000000000000000000001", true}}) {
        OUTDATED.store(false);
        server_.manifest(200, R"({"version":)" + c.version + "}", "application/json");
        const auto [newer, manifest] = check_update(server_.url());
        EXPECT_EQ(newer, c.newer) << c.version;
        // The version text in messages keeps every digit rather than a rounded float.
        EXPECT_EQ(_latest_text(manifest), c.version);
    }
    // Each case writes a record, but only the last check's record is the final one.
    EXPECT_EQ(records().back(), "INFO 새 버전 있음: 1.3 → 100000000000000000000000000001");
}

// A newer version sets OUTDATED. A later check that finds no newer version returns false and
// replaces LATEST_INFO, but leaves OUTDATED set.
TEST_F(UpdateCheckTest, OutdatedIsNeverClearedByALaterCheck) {
    server_.manifest(200, R"({"version":"1.4"})", "application/json");
    EXPECT_TRUE(check_update(server_.url()).first);
    server_.manifest(200, R"({"version":"1.3"})", "application/json");
    EXPECT_FALSE(check_update(server_.url()).first);
    EXPECT_TRUE(OUTDATED.load());
    EXPECT_EQ(LATEST_INFO, json::parse(R"({"version":"1.3"})"));
}

TEST(VersionOrder, VersionsAsSequences) {
    struct Case {
        json version;
        std::vector<std::string> expected;
    };
    // Numbers are first written as their shortest text. For example, 1e15 gives
    // "1000000000000000.0", which yields {1000000000000000, 0}, while 1e16 gives "1e+16", which
    // fails to read. Booleans, null, arrays and objects all give {0}.
    const std::vector<Case> cases = {
        {"1.10", {"1", "10"}},
        {"1.3.0", {"1", "3", "0"}},
        {"\t1.4\n", {"1", "4"}},
        {"\u3000 1.4\u00a0", {"1", "4"}},
        {"\u00a0", {"0"}},
        {"1 . 4", {"1", "4"}},  // blanks around a part
        {"+1.-2", {"1", "-2"}},
        {"01.007", {"1", "7"}},
        {"1_0.2", {"10", "2"}},
        {"99999999999999999999.1", {"99999999999999999999", "1"}},
        {"1..3", {"0"}},
        {"1.4.", {"0"}},
        {"", {"0"}},
        {"1.4-beta", {"0"}},
        {"v1.4", {"0"}},
        {"1.+ 4", {"0"}},
        {json(2), {"2"}},
        {json(-1), {"-1"}},
        {json(1.10), {"1", "1"}},
        {json(1.0), {"1", "0"}},
        {json(1e15), {"1000000000000000", "0"}},
        {json(1e16), {"0"}},  // written 1e+16
        {json(true), {"0"}},
        {json(nullptr), {"0"}},
        {json::array({"1", "4"}), {"0"}},
        {json::object(), {"0"}},
    };
    for (const Case& c : cases) {
        // The JSON dump names the failing input in the trace, since several cases are only blanks.
        SCOPED_TRACE(c.version.dump());
        EXPECT_EQ(texts(_ver_tuple(c.version)), c.expected);
    }
}

// Sequences compare part by part and then by length, so {1,3} is below {1,3,0}, and {1,2,9} is
// below {1,3} despite being longer. "abc" reads as {0}, which is below {0,1}.
TEST(VersionOrder, LongerAndLargerAreNewer) {
    const std::vector<std::pair<json, json>> older_newer = {
        {"1.9", "1.10"},  {"1.3", "1.3.0"},    {"1.3", "1.3.1"}, {"abc", "0.1"},
        {"1.3", json(2)}, {json(1.10), "1.3"}, {"-1", "0"},      {"1.2.9", "1.3"},
    };
    for (const auto& [older, newer] : older_newer) {
        SCOPED_TRACE(older.dump() + " < " + newer.dump());
        EXPECT_LT(_ver_tuple(older), _ver_tuple(newer));
    }
    // Blanks around a version do not change its order, although the message text keeps them (see
    // the "blanks around" case).
    EXPECT_EQ(_ver_tuple(" 1.3 "), _ver_tuple("1.3"));
}

// Strings appear unchanged, blanks included, and numbers in their shortest form. A null version
// appears as "None" and a missing one as "0". The double nearest 1234567890123456.7 is shown as
// the shortest text that reads back to it, here ending in .8.
TEST(ValueText, LatestVersionAsTheMessagesShowIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"version":"1.4"})", "1.4"},
        {R"({"version":" 1.4 "})", " 1.4 "},
        {R"({"version":2})", "2"},
        {R"({"version":1.10})", "1.1"},
        {R"({"version":1e15})", "1000000000000000.0"},
        {R"({"version":1234567890123456.7})", "1234567890123456.8"},
        {R"({"version":null})", "None"},
        {R"({"url":"u"})", "0"},
    };
    for (const auto& [manifest, expected] : cases) {
        SCOPED_TRACE(manifest);
        EXPECT_EQ(_latest_text(json::parse(manifest)), expected);
    }
}

// On success the error stays empty. A refused body leaves it holding a fixed reason.
TEST(ReplyParse, NestingUpToTheLimitIsAccepted) {
    // Arrays and objects in turn, the innermost an array holding `inner`.
    auto nested = [](int levels, std::string inner) {
        std::string text;
        // Levels are opened from the outside in, so i = 0, the innermost, is always an array. For
        // example, nested(3, "1") gives [{"k":[1]}], and the closing loop shuts them in the
        // reverse order.
        for (int i = levels - 1; i >= 0; --i)
            text += i % 2 == 0 ? "[" : R"({"k":)";
        text += inner;
        for (int i = 0; i < levels; ++i)
            text += i % 2 == 0 ? "]" : "}";
        return text;
    };
    struct Case {
        std::string body;
        bool accepted;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"status":"inserted","score":[1,{"a":[]}]})", true, ""},
        {nested(MAX_JSON_DEPTH, ""), true, ""},
        {nested(MAX_JSON_DEPTH, "1"), true, ""},
        {nested(MAX_JSON_DEPTH + 1, ""), false, "nested deeper than 256 levels"},
        {nested(MAX_JSON_DEPTH + 1, "1"), false, "nested deeper than 256 levels"},
        {"{\"a\":", false, "not valid JSON (byte 6)"},
        {"", false, "not valid JSON (byte 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        std::string error;
        const auto reply = parse_json_limited(c.body, error);
        EXPECT_EQ(reply.has_value(), c.accepted);
        if (reply) {
            // An accepted reply must equal an unlimited parse, so the limit only ever refuses and
            // never alters a value.
            EXPECT_EQ(*reply, json::parse(c.body));
        }
        EXPECT_EQ(error, c.error);
    }
}

// Strings appear unquoted, and integers in all their digits, up to the largest 64-bit unsigned
// value. Floats use the shortest form, keep ".0" when whole, and switch to an exponent at 1e16 and
// at 1e-05. Booleans and null appear as True, False and None; arrays and objects appear as compact
// JSON.
TEST(ValueText, ValuesAsTheUserReadsThem) {
    const std::vector<std::pair<json, std::string>> cases = {
        {"12:8", "12:8"},
        {"", ""},
        {json(7), "7"},
        {json(-3), "-3"},
        {json(18446744073709551615u), "18446744073709551615"},
        {json(1.5), "1.5"},
        {json(1.10), "1.1"},
        {json(2.0), "2.0"},
        {json(-0.0), "-0.0"},
        {json(0.0001), "0.0001"},
        {json(0.00001), "1e-05"},
        {json(1e15), "1000000000000000.0"},
        {json(1e16), "1e+16"},
        {json(1.25e100), "1.25e+100"},
        {json(true), "True"},
        {json(false), "False"},
        {json(nullptr), "None"},
        {json::array({1, "a"}), R"([1,"a"])"},
        {json::object({{"k", 1}}), R"({"k":1})"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(_value_text(value), expected);
    }
}

}  // namespace
}  // namespace vek::client
