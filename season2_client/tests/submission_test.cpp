// One replay from file to server verdict, against a real loopback server.
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "log.h"
#include "notify.h"
#include "replay_builder.h"
#include "submission.h"
#include "submit_server.h"
#include "test_support.h"
#include "update_check.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace vek::client {
namespace {

using json = nlohmann::json;
using testing::Received;
using testing::SubmitServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// windowBits 15+16 makes zlib accept only a gzip wrapper. Output is collected in 4096-byte chunks
// until inflate returns anything other than Z_OK. The result counts only if the stream ended and
// every input byte was used, so a truncated member or trailing bytes give a marker text that fails
// any comparison.
std::string gunzip(const std::string& data) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole ? out : "<not one whole gzip member>";
}

// With tm_isdst set to -1, mktime decides daylight saving itself. The result is the epoch seconds
// of that local wall-clock time.
double local_time(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

// The test day: its midnight and noon, local time.
const double MIDNIGHT = local_time(2026, 3, 10, 0, 0);
// Tests pin the clock to NOON, and write_replay stamps files with it by default, so the files
// count as written today.
const double NOON = local_time(2026, 3, 10, 12, 0);

// Describes what replay_of builds. An empty seed leaves out the game-start record, and an empty
// config leaves out the configuration line.
struct Game {
    std::optional<std::uint32_t> seed = 3735928559u;  // above 2^31: sent unsigned
    std::uint32_t duration_ms = 654321;
    std::vector<fixture::Status> statuses;
    std::string config = "VEKC|target=12|noitem=0|version=2.1";
};

// Two players, each with a seq-1 status and a seq-2 end status with reason "E". The end scores 12
// and 8 are the final team scores.
Game two_player_game() {
    const fixture::Status a{.seq = 1, .pid = 1, .team = 1, .team_score = 3, .battletag = "alpha#1"};
    const fixture::Status b{.seq = 1,
                            .pid = 2,
                            .team = 2,
                            .team_score = 2,
                            .servant_name = "세이버",
                            .battletag = "베타#2"};
    fixture::Status a_end = a;
    a_end.seq = 2;
    a_end.reason = "E";
    a_end.leftslot = 1;
    a_end.team_score = 12;
    a_end.kills = 9;
    fixture::Status b_end = b;
    b_end.seq = 2;
    b_end.reason = "E";
    b_end.leftslot = 1;
    b_end.team_score = 8;
    Game game;
    game.statuses = {a, b, a_end, b_end};
    return game;
}

// Pieces are laid out in order: the game-start record (only when seeded), the status lines, then
// the config line. They go into one stream together with the duration.
std::string replay_of(const Game& game) {
    std::vector<std::string> pieces;
    if (game.seed) pieces.push_back(fixture::game_start_record(*game.seed));
    for (const auto& s : game.statuses)
        pieces.push_back(fixture::status_line(s));
    if (!game.config.empty()) pieces.push_back(game.config);
    return fixture::ReplayBuilder()
        .duration_ms(game.duration_ms)
        .stream(fixture::stream_of(pieces))
        .build();
}

// The line text the server must receive for `game`.
std::string line_text_of(const Game& game) {
    // Joins the status lines with '\n', without a trailing newline, and appends the config only
    // when it is non-empty. The seed is not part of this text; it travels as its own form part.
    std::string text;
    for (const auto& s : game.statuses) {
        if (!text.empty()) text += '\n';
        text += fixture::status_line(s);
    }
    if (!game.config.empty()) {
        text += '\n';
        text += game.config;
    }
    return text;
}

class SubmissionTest : public ::testing::Test {
  protected:
    // The clock, retry state and OUTDATED flag are process-wide, so each test resets them here.
    // Notices are stored as "title|message" under the same mutex that take_notices uses.
    void SetUp() override {
        std::string error;
        fs::create_directories(dir_.path() / "log");
        ASSERT_TRUE(open_log(dir_.path() / "log", error)) << error;
        set_time(NOON);
        set_notify_target([this](const std::string& title, const std::string& message) {
            std::lock_guard lock(notify_mutex_);
            notices_.push_back(title + "|" + message);
        });
        reset_retry_state();
        OUTDATED.store(false);
        settings_.server_url = server_.url();
    }
    // Undoes every global hook, so later tests see the real clock, the default submit timeout
    // (0ms) and no notify target.
    void TearDown() override {
        set_clock_for_testing({});
        set_notify_target({});
        set_submit_timeout_for_testing(0ms);
        reset_retry_state();
        OUTDATED.store(false);
        close_log();
    }

    void set_time(double seconds) {
        set_clock_for_testing([seconds] { return seconds; });
    }

    // The mtime is set explicitly because the "written today" check compares it with the fixed
    // clock rather than the real time.
    fs::path write_replay(const std::string& bytes, const std::string& name = "game.w3g",
                          double mtime = NOON) {
        const fs::path path = dir_.path() / "Replays" / name;
        testing::write_file(path, bytes);
        testing::set_mtime(path, mtime);
        return path;
    }

    // The fixture's own sets are passed in, so each test can inspect what process_file recorded.
    Outcome process(const fs::path& path) {
        return process_file(path, settings_, uploaded_, skipped_);
    }

    // Log records written since the last call, each as "LEVEL message".
    std::vector<std::string> new_records() {
        // log_offset_ remembers how far the log was already read. Each call therefore returns only
        // records appended since the previous one, and a bare call discards older records.
        const fs::path file = dir_.path() / "log" / LOG_FILE;
        const std::string text = fs::exists(file) ? testing::read_file(file) : "";
        std::vector<std::string> records = testing::log_messages(text, log_offset_);
        log_offset_ = text.size();
        return records;
    }

    std::vector<std::string> take_notices() {
        std::lock_guard lock(notify_mutex_);
        // std::exchange returns the collected notices and empties the list within one lock.
        return std::exchange(notices_, {});
    }

    testing::TempDir dir_;
    SubmitServer server_;
    Settings settings_;
    std::set<std::string> uploaded_;
    std::set<std::string> skipped_;
    std::size_t log_offset_ = 0;
    std::mutex notify_mutex_;
    std::vector<std::string> notices_;
};

TEST_F(SubmissionTest, SendsTheLinesLengthAndSeedAsAForm) {
    const Game game = two_player_game();
    const std::string bytes = replay_of(game);
    const fs::path path = write_replay(bytes);
    // Two trailing slashes are added, yet the request is still expected at "/season2/submit".
    settings_.server_url = server_.url() + "//";  // trailing "/" characters are dropped

    EXPECT_EQ(process(path), Outcome::uploaded);

    const auto received = server_.received();
    ASSERT_EQ(received.size(), 1u);
    const Received& got = received[0];
    EXPECT_EQ(got.path, "/season2/submit");
    ASSERT_EQ(got.parts.size(), 3u);
    ASSERT_NE(got.part("duration_ms"), nullptr);
    EXPECT_EQ(got.part("duration_ms")->content, "654321");
    ASSERT_NE(got.part("randomseed"), nullptr);
    EXPECT_EQ(got.part("randomseed")->content, "3735928559");
    const auto* vek = got.part("vek");
    ASSERT_NE(vek, nullptr);
    EXPECT_EQ(vek->filename, "vek.gz");
    EXPECT_EQ(vek->content_type, "application/gzip");
    ASSERT_GE(vek->content.size(), 2u);
    // 0x1f 0x8b is the gzip magic number, so the vek part must be gzip data and not plain text.
    EXPECT_EQ(vek->content.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gunzip(vek->content), line_text_of(game));

    // The recorded digest is the SHA-256 hex of the whole replay file, not of the payload.
    EXPECT_EQ(uploaded_, std::set<std::string>{sha256_hex(bytes)});
    EXPECT_TRUE(skipped_.empty());
    // The size in the record is the compressed size of the vek part as the server received it.
    EXPECT_EQ(new_records(),
              std::vector<std::string>{"INFO 등록됨 game.w3g score=12:8 valid=True (" +
                                       std::to_string(vek->content.size()) + "B 전송)"});
    EXPECT_EQ(take_notices(), std::vector<std::string>{"VornEK 업로더|게임 등록됨: 12:8"});

    // Registered content is not sent again.
    EXPECT_EQ(process(path), Outcome::unchanged);
    // The second call is answered from uploaded_, so the server still counts one request.
    EXPECT_EQ(server_.requests(), 1u);
}

// Without a seed the randomseed part is left out altogether: an absent part is
// what every form reader takes as "no value", while an empty one may not be.
TEST_F(SubmissionTest, AReplayWithoutSeedSendsNoSeedPart) {
    Game game = two_player_game();
    game.seed.reset();
    const fs::path path = write_replay(replay_of(game));

    EXPECT_EQ(process(path), Outcome::uploaded);

    const auto received = server_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].part("randomseed"), nullptr);
    ASSERT_EQ(received[0].parts.size(), 2u);
    ASSERT_NE(received[0].part("duration_ms"), nullptr);
    EXPECT_EQ(received[0].part("duration_ms")->content, "654321");
    ASSERT_NE(received[0].part("vek"), nullptr);
    EXPECT_EQ(gunzip(received[0].part("vek")->content), line_text_of(game));
}

// The server's line-text tool, given what the client sent, finds the game key
// the client's own parse found, with and without a seed.
TEST_F(SubmissionTest, ServerLineTextToolAgreesOnTheGameKey) {
    for (const bool seeded : {true, false}) {
        SCOPED_TRACE(seeded ? "seeded" : "no seed");
        Game game = two_player_game();
        if (!seeded) game.seed.reset();
        const std::string bytes = replay_of(game);
        const fs::path path = write_replay(bytes, seeded ? "a.w3g" : "b.w3g");
        // The client's own parse of the same bytes gives the game key that the server tool must
        // reproduce.
        const GameResult own = parse_replay(bytes);
        ASSERT_TRUE(own.ok) << own.error;

        const std::size_t before = server_.requests();
        ASSERT_EQ(process(path), Outcome::uploaded);
        const auto received = server_.received();
        ASSERT_EQ(received.size(), before + 1);
        const Received& got = received.back();

        // The tool gets the uncompressed payload as a file. Its arguments mirror the form parts,
        // and --seed is passed only when a randomseed part was sent.
        const fs::path payload = dir_.path() / "payload.txt";
        testing::write_file(payload, gunzip(got.part("vek")->content));
        std::vector<std::string> args = {"--duration-ms", got.part("duration_ms")->content};
        if (const auto* seed = got.part("randomseed")) {
            args.push_back("--seed");
            args.push_back(seed->content);
        }
        args.push_back(payload.string());
        const fs::path out = dir_.path() / "tool.out";
        const fs::path err = dir_.path() / "tool.err";
        testing::ChildProgram tool(VEK_PARSE_LINES_EXE, args, out, err);
        ASSERT_TRUE(tool.started());
        // The tool may take up to 30 seconds and must exit with 0. Otherwise its stderr is shown.
        ASSERT_EQ(tool.wait(30s), std::optional<int>(0)) << testing::read_file(err);

        // The tool's stdout is parsed as a single JSON object holding ok and game_key.
        const json record = json::parse(testing::read_file(out));
        EXPECT_EQ(record.at("ok"), true);
        EXPECT_EQ(record.at("game_key"), own.game_key);
    }
}

TEST_F(SubmissionTest, ServerReplies) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        Outcome outcome;
        // recorded tells whether the digest is added to uploaded_.
        bool recorded;       // digest added to `uploaded`
        std::string record;  // "{bytes}" stands for the payload size
        std::string notice;  // empty: none
    };
    const std::vector<Case> cases = {
        {"inserted, not valid", 200, R"({"status":"inserted","score":"12:8","is_valid":false})",
         Outcome::uploaded, true, "INFO 등록됨 game.w3g score=12:8 valid=False ({bytes}B 전송)",
         "게임 등록됨: 12:8 [무효-12점미달]"},
        {"updated, numbers", 200, R"({"status":"updated","score":7,"is_valid":1})",
         Outcome::uploaded, true,
         "INFO 갱신됨(더 완전한 리플) game.w3g score=7 valid=1 ({bytes}B 전송)",
         "게임 갱신됨(더 완전한 리플): 7"},
        {"inserted, members missing", 201, R"({"status":"inserted"})", Outcome::uploaded, true,
         "INFO 등록됨 game.w3g score=None valid=None ({bytes}B 전송)",
         "게임 등록됨: None [무효-12점미달]"},
        {"is_valid null", 200, R"({"status":"inserted","score":"3:12","is_valid":null})",
         Outcome::uploaded, true, "INFO 등록됨 game.w3g score=3:12 valid=None ({bytes}B 전송)",
         "게임 등록됨: 3:12 [무효-12점미달]"},
        {"is_valid 0", 200, R"({"status":"inserted","score":"1:0","is_valid":0})",
         Outcome::uploaded, true, "INFO 등록됨 game.w3g score=1:0 valid=0 ({bytes}B 전송)",
         "게임 등록됨: 1:0 [무효-12점미달]"},
        {"is_valid empty text", 200, R"({"status":"inserted","score":"1:0","is_valid":""})",
         Outcome::uploaded, true, "INFO 등록됨 game.w3g score=1:0 valid= ({bytes}B 전송)",
         "게임 등록됨: 1:0 [무효-12점미달]"},
        {"is_valid a text", 200, R"({"status":"inserted","score":"12:3","is_valid":"yes"})",
         Outcome::uploaded, true, "INFO 등록됨 game.w3g score=12:3 valid=yes ({bytes}B 전송)",
         "게임 등록됨: 12:3"},
        {"duplicate file", 200, R"({"status":"duplicate_file"})", Outcome::duplicate, true,
         "INFO 중복 game.w3g (duplicate_file)", ""},
        {"duplicate game with status 500", 500, R"({"status":"duplicate_game","score":"1:1"})",
         Outcome::duplicate, true, "INFO 중복 game.w3g (duplicate_game)", ""},
        {"refused", 400, R"({"status":"bad_map","detail":"맵 버전"})", Outcome::error, false,
         R"(WARNING 서버 거부 game.w3g: {"status":"bad_map","detail":"맵 버전"})", ""},
        {"status not a text", 200, R"({"status":["inserted"]})", Outcome::error, false,
         R"(WARNING 서버 거부 game.w3g: {"status":["inserted"]})", ""},
        {"reply not an object", 200, R"(["inserted"])", Outcome::error, false,
         R"(WARNING 서버 거부 game.w3g: ["inserted"])", ""},
    };
    // The same file is reused for every case. Clearing the sets before each one keeps the digest
    // from short-circuiting the call to unchanged.
    const std::string bytes = replay_of(two_player_game());
    const fs::path path = write_replay(bytes);
    new_records();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploaded_.clear();
        skipped_.clear();
        server_.reply(c.status, c.body);

        EXPECT_EQ(process(path), c.outcome);

        const auto received = server_.received();
        ASSERT_FALSE(received.empty());
        std::string record = c.record;
        // "{bytes}" is seven characters long and is replaced by the compressed size of the latest
        // vek part.
        if (const auto at = record.find("{bytes}"); at != std::string::npos)
            record.replace(at, 7, std::to_string(received.back().part("vek")->content.size()));
        EXPECT_EQ(new_records(), std::vector<std::string>{record});
        const auto notices = take_notices();
        if (c.notice.empty())
            EXPECT_TRUE(notices.empty());
        else
            EXPECT_EQ(notices, std::vector<std::string>{"VornEK 업로더|" + c.notice});
        EXPECT_EQ(uploaded_.contains(sha256_hex(bytes)), c.recorded);
        // Neither a refusal nor a duplicate adds the digest to skipped_.
        EXPECT_TRUE(skipped_.empty()) << "a refusal is not recorded";
    }
}

TEST_F(SubmissionTest, FailedSendsFollowTheRetrySchedule) {
    struct Target {
        const char* name;
        std::string url;
        bool reaches_server;
        std::string body;  // what the server answers
    };
    // Valid JSON, but nested so deep that copying or writing it out would
    // exhaust the stack.
    const std::string deep = R"({"status":"inserted","score":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // The three targets fail in different ways: a closed port sends nothing, an HTML page is not
    // JSON, and the deep JSON cannot be handled as a reply. All three are expected to follow the
    // same schedule.
    const std::vector<Target> targets = {
        {"closed port", "http://127.0.0.1:" + std::to_string(vek::testing::closed_port()), false,
         ""},
        {"html reply", server_.url(), true, "<html><body>502 Bad Gateway</body></html>"},
        {"reply nested too deep", server_.url(), true, deep},
    };
    const std::string bytes = replay_of(two_player_game());
    const fs::path path = write_replay(bytes);
    const std::string sha = sha256_hex(bytes);
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        server_.reply(200, target.body,
                      target.body.starts_with("<") ? "text/html" : "application/json");
        settings_.server_url = target.url;
        uploaded_.clear();
        skipped_.clear();
        reset_retry_state();
        new_records();
        const std::size_t base = server_.requests();
        auto requests = [&] { return server_.requests() - base; };
        // At a closed port no request reaches the server, so the expected request counts stay at
        // zero.
        const std::size_t per_attempt = target.reaches_server ? 1 : 0;

        // One attempt at `when`: a retry (or, the fourth time, the end) and one record.
        auto attempt = [&](double when, int n, Outcome expected, const std::string& tail) {
            SCOPED_TRACE("attempt " + std::to_string(n));
            set_time(when);
            EXPECT_EQ(process(path), expected);
            EXPECT_EQ(requests(), per_attempt * static_cast<std::size_t>(n));
            const auto records = new_records();
            ASSERT_EQ(records.size(), 1u);
            // Once n exceeds MAX_RETRY the head is the final-failure text; before that it carries
            // the attempt number out of 3.
            const std::string head =
                n > MAX_RETRY ? "WARNING 전송 최종 실패(3회) game.w3g: "
                              : "WARNING 전송 실패(" + std::to_string(n) + "/3) game.w3g: ";
            EXPECT_TRUE(records[0].starts_with(head)) << records[0];
            EXPECT_TRUE(records[0].ends_with(tail)) << records[0];
            EXPECT_GT(records[0].size(), head.size() + tail.size()) << "the failure is described";
        };
        // Calls before the retry time: no request, no record.
        auto wait = [&](double when, int n) {
            set_time(when);
            EXPECT_EQ(process(path), Outcome::retry);
            EXPECT_EQ(requests(), per_attempt * static_cast<std::size_t>(n));
            EXPECT_TRUE(new_records().empty());
        };

        // Failures happen at NOON, +5, +35 and +95. The delays are 5, 30 and 60 seconds, so
        // 5+30=35 and 35+60=95. Each wait comes 0.1 s before a due time and must send nothing.
        attempt(NOON, 1, Outcome::retry, " — 5초 후 재시도");
        wait(NOON + 4.9, 1);
        attempt(NOON + 5, 2, Outcome::retry, " — 30초 후 재시도");
        wait(NOON + 34.9, 2);
        attempt(NOON + 35, 3, Outcome::retry, " — 60초 후 재시도");
        wait(NOON + 94.9, 3);
        attempt(NOON + 95, 4, Outcome::error, " — 포기");

        // After the fourth failure the digest is in skipped_, so a call at NOON+500 returns
        // unchanged and sends nothing more.
        EXPECT_EQ(skipped_, std::set<std::string>{sha});
        EXPECT_TRUE(uploaded_.empty());
        set_time(NOON + 500);
        EXPECT_EQ(process(path), Outcome::unchanged);
        EXPECT_EQ(requests(), per_attempt * 4);
        EXPECT_TRUE(take_notices().empty());
    }
}

TEST_F(SubmissionTest, RetryStateIsPerContentAndEndsWithAReply) {
    server_.reply(200, "<html></html>", "text/html");
    const std::string first = replay_of(two_player_game());
    Game other_game = two_player_game();
    // A different duration gives different bytes and so a different digest, which gets a schedule
    // of its own.
    other_game.duration_ms = 1000;
    const std::string second = replay_of(other_game);
    const fs::path path = write_replay(first);
    new_records();

    EXPECT_EQ(process(path), Outcome::retry);
    EXPECT_TRUE(new_records().at(0).starts_with("WARNING 전송 실패(1/3) game.w3g: "));

    // The file is rewritten with new content: a fresh schedule, sent at once.
    write_replay(second);
    // NOON+1 falls within the first 5-second delay, yet the new content is sent at once because it
    // has no schedule yet.
    set_time(NOON + 1);
    EXPECT_EQ(process(path), Outcome::retry);
    EXPECT_EQ(server_.requests(), 2u);
    EXPECT_TRUE(new_records().at(0).starts_with("WARNING 전송 실패(1/3) game.w3g: "));

    // A waiting file is still read first: when it is gone the call is busy.
    fs::remove(path);
    EXPECT_EQ(process(path), Outcome::busy);

    // After a reply the schedule is over: a later failure starts at 1/3 again.
    write_replay(second);
    // A JSON reply with an unknown status is an error that ends the schedule, so the next HTML
    // failure counts as 1/3 again.
    set_time(NOON + 10);
    server_.reply(200, R"({"status":"nope"})");
    EXPECT_EQ(process(path), Outcome::error);
    server_.reply(200, "<html></html>", "text/html");
    new_records();
    EXPECT_EQ(process(path), Outcome::retry);
    EXPECT_TRUE(new_records().at(0).starts_with("WARNING 전송 실패(1/3) game.w3g: "));
}

// A reply that is not JSON is logged by its HTTP status and the start of
// its body, on one line; the attempt is retried on the usual schedule.
TEST_F(SubmissionTest, RepliesThatAreNotJsonNameTheirStatus) {
    const std::string long_page = "<html>\r\n<head><title>502 Bad Gateway</title></head>\n<body>" +
                                  std::string(100, 'x') + "</body></html>";
    const std::string hangul = std::string(79, 'a') + "한";  // the cut falls inside 한
    struct Case {
        long status;
        std::string body;
        const char* type;
        std::string error;
    };
    // Whitespace runs, including "\r\n", become single spaces, and the body is cut to 80 bytes
    // followed by "…". The prefix before the x's is 57 bytes long, leaving 80-57=23 x's. In the
    // third case, the 3-byte character would pass byte 80, so only the 79 'a' are kept; the cut
    // never splits a UTF-8 sequence.
    const Case cases[] = {
        {503, "server is shutting down\n", "text/plain", "HTTP 503: server is shutting down"},
        {502, long_page, "text/html",
         "HTTP 502: <html> <head><title>502 Bad Gateway</title></head> <body>" +
             std::string(80 - 57, 'x') + "…"},
        {503, hangul, "text/plain", "HTTP 503: " + std::string(79, 'a') + "…"},
        {200, " \n", "text/plain", "HTTP 200 with an empty body"},
    };
    const fs::path path = write_replay(replay_of(two_player_game()));
    new_records();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        reset_retry_state();
        server_.reply(static_cast<int>(c.status), c.body, c.type);
        EXPECT_EQ(process(path), Outcome::retry);
        const auto records = new_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], "WARNING 전송 실패(1/3) game.w3g: " + c.error + " — 5초 후 재시도");
    }
}

// A file URL, a non-HTTP scheme, an empty string and plain text each count as a failed attempt: a
// retry with a 1/3 warning and no request.
TEST_F(SubmissionTest, AddressesThatCannotBeUsedAreFailedAttempts) {
    const std::vector<std::string> urls = {
        "file://" + dir_.path().string(),
        "ftp://127.0.0.1:" + std::to_string(vek::testing::closed_port()),
        "",
        "not a url",
    };
    const fs::path path = write_replay(replay_of(two_player_game()));
    new_records();
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        reset_retry_state();
        settings_.server_url = url;
        EXPECT_EQ(process(path), Outcome::retry);
        const auto records = new_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].starts_with("WARNING 전송 실패(1/3) game.w3g: ")) << records[0];
    }
    EXPECT_EQ(server_.requests(), 0u);
}

// A server that sends its (valid) reply a byte at a time cannot hold the
// call past the deadline.
TEST_F(SubmissionTest, TheDeadlineCoversTheWholeExchange) {
    // With a 700 ms deadline, a reply trickled one byte at a time is expected to time out as a
    // whole exchange. It is recorded as a retry carrying the timeout text.
    set_submit_timeout_for_testing(700ms);
    server_.reply(200,
                  R"({"status":"inserted","score":"12:8","is_valid":true,"pad":"..........."})",
                  "application/json", /*trickle=*/true);
    const fs::path path = write_replay(replay_of(two_player_game()));
    new_records();

    EXPECT_EQ(process(path), Outcome::retry);
    const auto records = new_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("WARNING 전송 실패(1/3) game.w3g: " +
                                       std::string(testing::HTTP_TIMEOUT_TEXT)))
        << records[0];
    EXPECT_TRUE(uploaded_.empty());
}

// The boundary is inclusive: an mtime of exactly MIDNIGHT is sent, and one second earlier is
// skipped. A skip for age does not add to skipped_.
TEST_F(SubmissionTest, OnlyFilesWrittenTodayAreConsidered) {
    struct Case {
        const char* name;
        double now;
        double mtime;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"yesterday 23:59, seen after midnight", MIDNIGHT + 60, MIDNIGHT - 60, Outcome::skip},
        {"a second before midnight", MIDNIGHT + 1, MIDNIGHT - 1, Outcome::skip},
        {"written at midnight", MIDNIGHT + 60, MIDNIGHT, Outcome::uploaded},
        {"today 23:59", MIDNIGHT + 86340, MIDNIGHT + 86339, Outcome::uploaded},
    };
    const std::string bytes = replay_of(two_player_game());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploaded_.clear();
        set_time(c.now);
        const std::size_t before = server_.requests();
        const fs::path path = write_replay(bytes, "game.w3g", c.mtime);
        EXPECT_EQ(process(path), c.outcome);
        EXPECT_EQ(server_.requests(), before + (c.outcome == Outcome::uploaded ? 1 : 0));
        EXPECT_TRUE(skipped_.empty());
    }
}

// Bytes that are not a replay, and empty files, are skipped without being recorded, so a second
// call skips again. A bare signature, or a replay without status lines, goes into skipped_, so the
// second call is unchanged. No case sends a request or writes a log record.
TEST_F(SubmissionTest, ContentThatIsNotASendableReplay) {
    Game no_lines = two_player_game();
    no_lines.statuses.clear();
    struct Case {
        const char* name;
        std::string bytes;
        Outcome first;
        bool in_skipped;
        Outcome again;
    };
    const std::vector<Case> cases = {
        {"not a replay", "PK\x03\x04 not a replay at all", Outcome::skip, false, Outcome::skip},
        {"empty file", "", Outcome::skip, false, Outcome::skip},
        {"signature only", "Warcraft III recorded game", Outcome::skip, true, Outcome::unchanged},
        {"replay without status lines", replay_of(no_lines), Outcome::skip, true,
         Outcome::unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploaded_.clear();
        skipped_.clear();
        const fs::path path = write_replay(c.bytes);
        EXPECT_EQ(process(path), c.first);
        EXPECT_EQ(skipped_.contains(sha256_hex(c.bytes)), c.in_skipped);
        EXPECT_EQ(skipped_.size(), c.in_skipped ? 1u : 0u);
        EXPECT_TRUE(uploaded_.empty());
        EXPECT_EQ(process(path), c.again);
    }
    EXPECT_EQ(server_.requests(), 0u);
    EXPECT_TRUE(new_records().empty());
}

// Only regular files are read: nothing named like a replay blocks the loop.
TEST_F(SubmissionTest, WhatCannotBeReadIsBusy) {
    const fs::path folder = dir_.path() / "Replays";
    // A folder named like a replay, with a NOON mtime, passes the date check and so reaches the
    // read.
    fs::create_directories(folder / "folder.w3g");
    testing::set_mtime(folder / "folder.w3g", NOON);
    const fs::path locked = write_replay(replay_of(two_player_game()), "locked.w3g");

    std::vector<fs::path> paths = {folder / "missing.w3g", folder / "folder.w3g"};
    // The FIFO and the unreadable-file cases are added only where the helpers succeed.
    if (testing::make_fifo(folder / "fifo.w3g")) {
        testing::set_mtime(folder / "fifo.w3g", NOON);
        paths.push_back(folder / "fifo.w3g");
    }
    if (testing::make_unreadable(locked)) paths.push_back(locked);
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.filename().string());
        // Each call runs on its own thread, so a read that blocks is reported after 10 s instead
        // of stalling the test.
        auto call = std::async(std::launch::async, [&] { return process(path); });
        if (call.wait_for(10s) == std::future_status::timeout) {
            // Release a reader stuck on the FIFO before failing.
            testing::release_fifo_readers(path);
            ADD_FAILURE() << "process_file blocked";
        }
        EXPECT_EQ(call.get(), Outcome::busy);
    }
    EXPECT_EQ(server_.requests(), 0u);
    EXPECT_TRUE(uploaded_.empty());
    EXPECT_TRUE(skipped_.empty());
}

TEST_F(SubmissionTest, AnOutdatedClientHoldsBackWhatItWouldSend) {
    const std::string bytes = replay_of(two_player_game());
    const fs::path path = write_replay(bytes);
    const fs::path other = write_replay("not a replay", "other.w3g");
    // With OUTDATED set, a sendable replay is held back with one warning. Content that is not a
    // replay is still skipped, and a known digest is still unchanged, with no request and no
    // further record.
    OUTDATED.store(true);

    EXPECT_EQ(process(path), Outcome::outdated);
    EXPECT_EQ(new_records(),
              std::vector<std::string>{"WARNING 구버전 — 리플 전송 보류 (업데이트 필요)"});
    EXPECT_EQ(process(other), Outcome::skip);
    uploaded_.insert(sha256_hex(bytes));
    EXPECT_EQ(process(path), Outcome::unchanged);

    EXPECT_EQ(server_.requests(), 0u);
    EXPECT_TRUE(new_records().empty());
    EXPECT_EQ(uploaded_.size(), 1u);
    EXPECT_TRUE(skipped_.empty());
}

// The lines are joined with '\n', and the config line is appended only when it is present and
// non-empty. The replacement-character bytes pass through unchanged, and each payload, the empty
// one included, must survive a gzip round trip.
TEST(Payload, LinesThenANonEmptyConfigurationLine) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> config;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"VEK1|a", "VEK1|b"}, std::nullopt, "VEK1|a\nVEK1|b"},
        {{"VEK1|a", "VEK1|b"}, "", "VEK1|a\nVEK1|b"},
        {{"VEK1|a"}, "VEKC|target=10", "VEK1|a\nVEKC|target=10"},
        {{"VEK1|한글"}, "VEKC|version=\xEF\xBF\xBD", "VEK1|한글\nVEKC|version=\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        GameResult result;
        result.ok = true;
        result.raw_lines = c.lines;
        result.config_line = c.config;
        const std::string payload = build_payload(result);
        EXPECT_EQ(payload, c.expected);
        EXPECT_EQ(gunzip(gzip_compress(payload)), c.expected);
    }
    EXPECT_EQ(gunzip(gzip_compress("")), "");
}

TEST(TodayStart, IsTheLocalMidnightOfTheClock) {
    // Every time within [MIDNIGHT, MIDNIGHT+86400) must map to the same local midnight. Half a
    // second before MIDNIGHT belongs to the previous day, so the result falls below MIDNIGHT.
    for (const double now : {MIDNIGHT, MIDNIGHT + 0.5, NOON, MIDNIGHT + 86399.9}) {
        set_clock_for_testing([now] { return now; });
        EXPECT_EQ(_today_start_ts(), MIDNIGHT) << now - MIDNIGHT;
    }
    set_clock_for_testing([] { return MIDNIGHT - 0.5; });
    EXPECT_LT(_today_start_ts(), MIDNIGHT);
    set_clock_for_testing({});
}

}  // namespace
}  // namespace vek::client
