// The HTTP layer against a real server on a loopback port, with a real
// SQLite file in a temporary folder, driven by the uploader's own HTTP
// client (libcurl) and, where headers or odd requests matter, by httplib's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.h"
#include "league_game.h"
#include "pages.h"
#include "pg_cluster.h"
#include "platform/http.h"
#include "server.h"
#include "store.h"
#include "test_support.h"
#include "vek/digest.h"

namespace vek::league {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::game_text;
using testing::gzip;
using testing::submit_form;

// Most tests submit game_text(TAGS), the finished game of these four players; sent twice with the
// same seed, the second upload is a duplicate_file of the first.
const std::array<std::string, 4> TAGS = {"a#1", "b#2", "c#3", "d#4"};
// StalledDatabaseIsATemporaryRefusal compares each probe's path with this value to choose between
// a multipart POST and a plain GET.
const std::string SUBMIT = "/season2/submit";

// Runs a LeagueServer inside the test process, on its own thread and on a free loopback port.
// Unless the test passes another database URL, its store is a SQLite file in a temporary folder.
// Members are destroyed in reverse order, so the server goes before the store it was built on, and
// the store goes before dir_.
class ServerTest : public ::testing::Test {
  protected:
    // The server thread must be joined before the fixture's members are destroyed, because
    // destroying a std::thread that can still be joined calls std::terminate.
    void TearDown() override { stop(); }

    // The store is opened before the server that uses it. bind comes before run, so port_ is set
    // before any request is sent. Call this only at the first start or after stop(): assigning to
    // thread_ while it still holds a running thread would terminate the program.
    void start(Settings settings = {}, const std::string& db = "") {
        store_ = open_store(db.empty() ? db_url() : db);
        server_ = std::make_unique<LeagueServer>(settings, *store_);
        // Port 0 lets the system pick a free port. The port that was actually bound is returned
        // and kept for url() and client().
        port_ = server_->bind({"127.0.0.1", 0});
        thread_ = std::thread([this] { server_->run(); });
    }
    // Does nothing when no server is running, so TearDown after an explicit stop() (as in
    // ManifestAsConfigured) does no harm. The join waits for run() to return. The reset lets a
    // later start() or TearDown tell that the server is gone. store_ stays open until the next
    // start() replaces it.
    void stop() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        server_.reset();
    }
    // The same file is used on every start within a test, so games stored before a stop() are
    // still there after the next start().
    std::string db_url() const { return "sqlite:" + (dir_.path() / "league.db").string(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // httplib's client, for requests whose headers, encodings or malformed bodies the uploader's
    // client does not let the test set. The 10 s read timeout turns a hung server into a failed
    // request instead of a hung test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }

    // The uploader's own multipart POST, with a 30 s bound.
    http::Response post(const std::vector<http::FormPart>& parts) const {
        return http::post_multipart(url("/season2/submit"), parts, 30s);
    }
    // A submit's reply as JSON (null when the body is not JSON).
    Json submit(const std::string& text, const std::string& duration_ms = "600000",
                std::optional<std::string> seed = "7", long* status = nullptr) const {
        // The default seed "7" makes repeated submits of the same text the same game. Calls that
        // pass std::nullopt or an empty seed send no seed.
        const http::Response r = post(submit_form(gzip(text), duration_ms, seed));
        // A transport failure is recorded, and the reply is still parsed; an empty body then
        // yields a discarded JSON value.
        EXPECT_TRUE(r.ok) << r.error;
        if (status) *status = r.status;
        return Json::parse(r.body, nullptr, false);
    }
    // A status other than 200 is recorded as a failure, but the body is still parsed, so one bad
    // reply does not stop the rest of the test.
    Json get_json(const std::string& path) const {
        const http::Response r = http::get(url(path), 10s);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return Json::parse(r.body, nullptr, false);
    }
    // Tests that expect 404 or 400 call this only for the status check and ignore the body.
    std::string get_text(const std::string& path, long expected = 200) const {
        const http::Response r = http::get(url(path), 10s);
        EXPECT_EQ(r.status, expected) << path;
        return r.body;
    }

    // Declared first, so it is destroyed last, after the store that keeps its file inside it.
    testing::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LeagueServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// Each step submits to the same server in order, so each verdict depends on what the earlier steps
// stored.
TEST_F(ServerTest, VerdictReplies) {
    start();
    struct Step {
        std::string name;
        std::string text;
        std::optional<std::string> seed;
        std::string status;
        std::string score;
        bool is_valid;
    };
    // Trace for seed 7: the 8:6 replay is inserted but invalid. The 12:8 replay updates the same
    // game. Sending the 8:6 bytes again is a duplicate_file. The 4:4 replay is a duplicate_game.
    // Every reply after the update reports the stored 12:8, not the score of its own upload.
    const std::string partial = game_text(TAGS, 2, false);  // 8:6, not over yet
    const std::string whole = game_text(TAGS);              // 12:8, team 1 won
    const std::string first = game_text(TAGS, 1, false);    // 4:4
    const std::string other = game_text({"e#5", "f#6", "g#7", "h#8"});
    const Step steps[] = {
        {"first upload of the game", partial, "7", "inserted", "8:6", false},
        {"a more complete replay of it", whole, "7", "updated", "12:8", true},
        {"the same content again", partial, "7", "duplicate_file", "12:8", true},
        {"a less complete replay", first, "7", "duplicate_game", "12:8", true},
        {"another game, without a seed", other, std::nullopt, "inserted", "12:8", true},
        {"an empty seed is no seed", other, "", "duplicate_file", "12:8", true},
    };
    // Set from the first seed-7 reply. Every later seed-7 reply must return the same key, which
    // shows that all four uploads are one game. The keys of the games sent without a seed are not
    // compared.
    std::string key;
    for (const Step& step : steps) {
        long status = 0;
        const Json reply = submit(step.text, "600000", step.seed, &status);
        EXPECT_EQ(status, 200) << step.name;
        EXPECT_EQ(reply["status"], step.status) << step.name << ": " << reply.dump();
        EXPECT_EQ(reply["score"], step.score) << step.name;
        EXPECT_EQ(reply["is_valid"], step.is_valid) << step.name;
        ASSERT_TRUE(reply["game_key"].is_string()) << step.name;
        if (step.seed == "7") {
            if (key.empty()) key = reply["game_key"];
            EXPECT_EQ(reply["game_key"], key) << step.name;
        }
    }

    // The game as stored: the better record, without raw_lines, with its times.
    const Json game = get_json("/season2/games/" + key + ".json");
    EXPECT_EQ(game["game_key"], key);
    EXPECT_EQ(game["team1_score"], 12);
    EXPECT_FALSE(game.contains("raw_lines"));
    EXPECT_EQ(game["is_valid"], true);
    EXPECT_TRUE(parse_iso8601_us(game["registered_at"].get<std::string>()));
    EXPECT_TRUE(parse_iso8601_us(game["updated_at"].get<std::string>()));
    // This compares the two times as text. That matches time order only because both parse as the
    // same fixed-width ISO 8601 form, which the two checks above confirm.
    EXPECT_LE(game["registered_at"].get<std::string>(), game["updated_at"].get<std::string>());
    EXPECT_NE(get_text("/season2/games/" + key).find("12"), std::string::npos);
    // An unknown key is a 404 both as an HTML page and as JSON.
    get_text("/season2/games/nosuchgame", 404);
    get_text("/season2/games/nosuchgame.json", 404);

    // Both valid games count: eight players with one game each.
    const Json standings = get_json("/season2/standings.json");
    // With no seasons configured, the season name is empty.
    EXPECT_EQ(standings["season"], "");
    // Eight players means both valid games (seed 7's 12:8 and the other game) count, each player
    // once. The invalid and duplicate uploads add no one.
    ASSERT_EQ(standings["players"].size(), 8u);
    const Json& top = standings["players"][0];
    EXPECT_EQ(top["rank"], 1);
    EXPECT_EQ(top["games"], 1);
    EXPECT_EQ(top["wins"], 1);
    for (const char* key_name : {"battletag", "rating", "mu", "sigma", "losses", "kills", "deaths",
                                 "assists", "left_early"})
        EXPECT_TRUE(top.contains(key_name)) << key_name;
}

// Each case must be refused with 400, a JSON status of "rejected", and an error that begins with
// the listed text.
TEST_F(ServerTest, PermanentRefusals) {
    start();
    const std::string good = gzip(game_text(TAGS));
    struct Case {
        std::string name;
        std::vector<http::FormPart> parts;
        std::string error;  // the beginning of the reply's error
    };
    // 4294967296 is 2^32, one more than the largest u32, so it is the smallest seed that must be
    // refused.
    const Case cases[] = {
        {"no vek part", {{"duration_ms", "1000", std::nullopt, ""}}, "malformed form"},
        {"no duration_ms", {{"vek", good, "vek.gz", "application/gzip"}}, "malformed form"},
        {"bad gzip", submit_form("not gzip at all"), "bad gzip"},
        {"a gzip cut short", submit_form(good.substr(0, good.size() / 2)), "bad gzip"},
        {"no status line", submit_form(gzip("hello\nworld")), "no VEK1 data"},
        {"negative duration_ms", submit_form(good, "-1"), "duration_ms"},
        {"fractional duration_ms", submit_form(good, "1.5"), "duration_ms"},
        {"words for duration_ms", submit_form(good, "ten"), "duration_ms"},
        {"randomseed beyond u32", submit_form(good, "1000", "4294967296"),
         "randomseed outside u32"},
        {"negative randomseed", submit_form(good, "1000", "-1"), "randomseed"},
    };
    for (const Case& c : cases) {
        const http::Response r = post(c.parts);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.status, 400) << c.name;
        const Json reply = Json::parse(r.body, nullptr, false);
        EXPECT_EQ(reply["status"], "rejected") << c.name << ": " << r.body;
        // rfind(prefix, 0) == 0 checks that the error starts with the prefix, so the rest of each
        // message may vary.
        EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u)
            << c.name << ": " << r.body;
    }

    // A body that is not a multipart form.
    auto c = client();
    // A body that is not a multipart form must be refused by its content type, before any field is
    // read.
    const auto form =
        c.Post("/season2/submit", "duration_ms=1&vek=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 400);
    EXPECT_EQ(Json::parse(form->body)["error"], "malformed form: expected multipart/form-data");
    // None of the refused requests above may have stored a game.
    EXPECT_EQ(store_->recent_games(10).size(), 0u);
}

// Two ways past the body limit, by a declared length and by a body of unknown length. Each must
// get a 413 with a JSON reply, not a dropped connection, and the server must keep working
// afterwards.
TEST_F(ServerTest, BodyOverTheLimitIsAnsweredNotReset) {
    start();
    // The uploader's own client, with a declared length of 5 MiB.
    const http::Response big = post(submit_form(std::string(5u << 20, 'x')));
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(Json::parse(big.body)["status"], "rejected");

    // Chunked, without a declared length: read up to the limit, then answered.
    auto c = client();
    httplib::Headers headers;
    const std::string chunk(64 << 10, 'y');
    std::size_t sent = 0;
    // A content provider with no length makes httplib send the body in chunks, so the server
    // cannot refuse it by Content-Length and has to count bytes as they arrive.
    const auto chunked = c.Post(
        "/season2/submit", headers,
        [&](std::size_t, httplib::DataSink& sink) {
            // The multipart head is written only on the first call, so the rest of the body is the
            // vek part's content.
            if (sent == 0) {
                const std::string head =
                    "--B\r\nContent-Disposition: form-data; name=\"vek\"; "
                    "filename=\"vek.gz\"\r\n\r\n";
                sink.write(head.data(), head.size());
            }
            // Each call adds 64 KiB (65,536 bytes). After 80 calls, 80 × 65,536 = 5,242,880 bytes
            // have been sent and the body ends.
            if (sent >= (5u << 20)) {
                sink.done();
                return true;
            }
            sent += chunk.size();
            return sink.write(chunk.data(), chunk.size());
        },
        "multipart/form-data; boundary=B");
    ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
    EXPECT_EQ(chunked->status, 413);
    EXPECT_EQ(Json::parse(chunked->body)["status"], "rejected");

    // The server still serves.
    EXPECT_EQ(submit(game_text(TAGS))["status"], "inserted");
}

TEST_F(ServerTest, RateLimitPerAddress) {
    Settings settings;
    // With a burst of two, the first two submits use up the tokens. The third must wait, even
    // though both earlier ones succeeded, one of them only as a duplicate.
    settings.limits = {1, 2};  // two at once, then one a minute
    start(settings);
    const std::string text = game_text(TAGS);
    EXPECT_EQ(submit(text)["status"], "inserted");
    EXPECT_EQ(submit(text)["status"], "duplicate_file");

    // A raw client is used so the reply's headers and its non-JSON body can be checked.
    auto c = client();
    httplib::MultipartFormDataItems items{{"duration_ms", "600000", "", ""},
                                          {"randomseed", "7", "", ""},
                                          {"vek", gzip(text), "vek.gz", "application/gzip"}};
    const auto limited = c.Post("/season2/submit", items);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 503);
    EXPECT_GE(std::stoi(limited->get_header_value("Retry-After")), 1);
    EXPECT_EQ(limited->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
    // The body must not be JSON; the existing comment ties this to the client retrying.
    EXPECT_TRUE(Json::parse(limited->body, nullptr, false).is_discarded());  // the client retries

    // Other routes are not counted.
    EXPECT_EQ(get_json("/season2/standings.json")["players"].size(), 4u);
    // Forwarded addresses are not trusted unless the settings say so.
    const auto forwarded = c.Post("/season2/submit", {{"X-Forwarded-For", "10.0.0.9"}}, items);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->status, 503);
}

// With forwarded addresses trusted and a single token per client, a request is limited when its
// client has already used its token.
TEST_F(ServerTest, ForwardedAddressWhenTrusted) {
    Settings settings;
    settings.limits = {1, 1};
    settings.trust_forwarded_for = true;
    start(settings);
    auto c = client();
    const httplib::MultipartFormDataItems items{{"duration_ms", "600000", "", ""},
                                                {"vek", gzip(game_text(TAGS)), "vek.gz", ""}};
    const auto status = [&](const std::string& chain) {
        const auto r = c.Post("/season2/submit", {{"X-Forwarded-For", chain}}, items);
        return r ? r->status : 0;
    };
    EXPECT_EQ(status("1.2.3.4, 10.0.0.1"), 200);
    EXPECT_EQ(status("5.6.7.8, 10.0.0.1"), 503);  // the proxy's own entry, the last, counts
    // A chain with a single entry is that entry, a new client with its own token. The game is the
    // same text, but a duplicate is still answered with 200.
    EXPECT_EQ(status("10.0.0.2"), 200);
}

TEST_F(ServerTest, ManifestAsConfigured) {
    start();
    // With no manifest configured, the route answers "{}".
    EXPECT_EQ(get_text("/uploader/version.json"), "{}");
    // stop() and a new start() with other settings keep the same database file.
    stop();
    const Settings settings = parse_settings(
        R"({"manifest": {"version": "1.10", "url": "https://x.example/", "notes": "새 버전", "channel": [1.10]}})",
        dir_.path());
    start(settings);
    const http::Response r = http::get(url("/uploader/version.json"), 10s);
    EXPECT_EQ(r.status, 200);
    // The expected body keeps the original spacing and the number 1.10 as written. The manifest is
    // therefore sent as its source text: re-encoding the JSON would print 1.10 as 1.1.
    EXPECT_EQ(
        r.body,
        R"({"version": "1.10", "url": "https://x.example/", "notes": "새 버전", "channel": [1.10]})");
    EXPECT_NE(get_text("/uploader/").find("1.10"), std::string::npos);
}

// The folder holds one real file and a symlink that points to a file outside it.
TEST_F(ServerTest, DownloadsListedAndServedInsideTheirFolder) {
    const auto files = dir_.path() / "files";
    std::filesystem::create_directory(files);
    testing::write_file(files / "VornEK 업로더 1.4.exe", "installer bytes");
    testing::write_file(dir_.path() / "secret.txt", "not for download");
    testing::make_link(dir_.path() / "secret.txt", files / "link.txt");
    Settings settings;
    settings.downloads = files;
    start(settings);

    const std::string page = get_text("/uploader/");
    EXPECT_NE(page.find("VornEK 업로더 1.4.exe"), std::string::npos);
    // "installer bytes" is 15 bytes, so the listing shows 15 in the size column.
    EXPECT_NE(page.find("<td>15</td>"), std::string::npos);
    EXPECT_NE(page.find(sha256_hex("installer bytes")), std::string::npos);
    // The symlink is left out of the listing because its target is outside the folder.
    EXPECT_EQ(page.find("link.txt"), std::string::npos);  // leads out of the folder

    // The listed file is requested by its percent-encoded name, which has spaces and non-ASCII
    // characters, and must come back byte for byte.
    const http::Response file =
        http::get(url("/uploader/files/VornEK%20%EC%97%85%EB%A1%9C%EB%8D%94%201.4.exe"), 10s);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "installer bytes");

    auto c = client();
    // Ways out of the folder: an encoded slash, encoded dots, plain dots, the symlink, the
    // folder's parent, and an encoded absolute path. Each must be a 404 and must not reveal the
    // outside file's content.
    for (const char* path : {"/uploader/files/..%2Fsecret.txt", "/uploader/files/%2e%2e/secret.txt",
                             "/uploader/files/../secret.txt", "/uploader/files/link.txt",
                             "/uploader/files/..", "/uploader/files/%2Fetc%2Fpasswd"}) {
        const auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body.find("not for download"), std::string::npos) << path;
    }
}

// Three submits give one of each verdict: inserted, then duplicate_file (same text and seed), then
// rejected (duration_ms "x").
TEST_F(ServerTest, HealthMetricsAndBodiesElsewhere) {
    start();
    EXPECT_EQ(get_text("/healthz"), "ok\n");
    submit(game_text(TAGS));
    submit(game_text(TAGS));
    submit(game_text(TAGS), "x");
    const std::string metrics = get_text("/metrics");
    EXPECT_NE(metrics.find("vek_submits_total{status=\"inserted\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("vek_submits_total{status=\"duplicate_file\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("vek_submits_total{status=\"rejected\"} 1\n"), std::string::npos);
    // The duration histogram counts all three submits, the rejected one included.
    EXPECT_NE(metrics.find("vek_submit_duration_seconds_count 3\n"), std::string::npos);
    EXPECT_NE(metrics.find("vek_submit_duration_seconds_bucket{le=\"+Inf\"} 3\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("# TYPE vek_submit_duration_seconds histogram"), std::string::npos);
    // The gauges: a game that does not count (8:6) is stored, its players are not ranked.
    submit(game_text({"e#5", "f#6", "g#7", "h#8"}, 2));
    const std::string gauges = get_text("/metrics");
    // The leading newline makes the match start at the beginning of a line, so the name cannot
    // match inside a longer metric name. Two games are stored, but only the first one's four
    // players are ranked.
    EXPECT_NE(gauges.find("\nvek_games_stored 2\n"), std::string::npos) << gauges;
    EXPECT_NE(gauges.find("\nvek_players_ranked 4\n"), std::string::npos) << gauges;

    // Only the submit route reads a body.
    auto c = client();
    // A body sent to a read-only route is refused with 413 instead of being read.
    const auto r = c.Post("/season2/standings.json", std::string(1000, 'z'), "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
}

// Seeds 1 to 4 with separate players give four separate games, each stored after the one before.
TEST_F(ServerTest, RecentGamesWithLimit) {
    start();
    for (int seed = 1; seed <= 4; ++seed) {
        const std::string n = std::to_string(seed);
        const std::string text = game_text({"a#" + n, "b#" + n, "c#" + n, "d#" + n});
        ASSERT_EQ(submit(text, "600000", n)["status"], "inserted");
    }
    const Json all = get_json("/season2/games.json");
    ASSERT_EQ(all["games"].size(), 4u);
    EXPECT_EQ(all["games"][0]["randomseed"], 4);  // newest first
    EXPECT_EQ(all["games"][3]["randomseed"], 1);
    const Json two = get_json("/season2/games.json?limit=2");
    ASSERT_EQ(two["games"].size(), 2u);
    // With limit=2 the page holds seeds 4 and 3, the two newest.
    EXPECT_EQ(two["games"][1]["randomseed"], 3);
    // At most 500, however large the number.
    for (const char* large : {"100000", "2147483648", "99999999999999999999999999"})
        EXPECT_EQ(get_json(std::string("/season2/games.json?limit=") + large)["games"].size(), 4u)
            << large;
    // Refused with 400: zero, negative numbers (however large), words, an empty value, and digits
    // followed by other characters.
    for (const char* bad : {"0", "-3", "-99999999999999999999", "many", "", "12x", "99999999999x"})
        get_text(std::string("/season2/games.json?limit=") + bad, 400);
}

// The battletag contains <, >, a double quote and a single quote, so every HTML escape is needed.
TEST_F(ServerTest, HostileBattletagsShownEscaped) {
    start();
    const std::string evil = R"(<script>alert("x")</script>'#1)";
    const Json reply = submit(game_text({evil, "b#2", "c#3", "d#4"}));
    ASSERT_EQ(reply["status"], "inserted");
    const std::string key = reply["game_key"];
    for (const std::string& page : {get_text("/season2/"), get_text("/season2/games/" + key)}) {
        EXPECT_EQ(page.find("<script>"), std::string::npos);
        // Each of the four characters must appear in its entity form, the single quote as &#39;.
        EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;#1"),
                  std::string::npos);
    }
    // The JSON twins carry the text as it is.
    EXPECT_EQ(get_json("/season2/standings.json")["players"][0]["battletag"], evil);
}

// The standings go out as the cache holds them: gzip-compressed once for a
// client that offers gzip, as they are for any other (never compressed per
// request, with brotli or otherwise), the whole body or a range of it.
TEST_F(ServerTest, StandingsSentGzippedOnceOrAsTheyAre) {
    start();
    submit(game_text(TAGS));
    auto c = client();
    struct Case {
        std::string accept;
        std::string encoding;  // of the reply
    };
    // gzip is used when it is offered anywhere in the list. brotli or deflate offered alone gives
    // an unencoded reply, not one compressed for that request.
    const Case cases[] = {
        {"identity", ""}, {"gzip", "gzip"}, {"gzip, deflate, br", "gzip"},
        {"br", ""},       {"deflate", ""},
    };
    // The uncompressed reply is the reference that each encoded reply must match once httplib has
    // inflated it.
    for (const std::string path : {"/season2/standings.json", "/season2/"}) {
        const auto plain = c.Get(path, {{"Accept-Encoding", "identity"}});
        ASSERT_TRUE(plain) << path;
        ASSERT_EQ(plain->status, 200) << path;
        EXPECT_NE(plain->body.find("a#1"), std::string::npos) << path;
        for (const Case& k : cases) {
            const auto r = c.Get(path, {{"Accept-Encoding", k.accept}});  // inflated by the client
            ASSERT_TRUE(r) << path << " " << k.accept;
            EXPECT_EQ(r->status, 200) << path << " " << k.accept;
            EXPECT_EQ(r->get_header_value("Content-Encoding"), k.encoding)
                << path << " " << k.accept;
            // Vary is sent even on unencoded replies, so a cache keeps the gzip and plain variants
            // apart.
            EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << path << " " << k.accept;
            EXPECT_EQ(r->body, plain->body) << path << " " << k.accept;
        }
        // A range is counted in the bytes of the uncompressed body: bytes=0-9 gives a 206 and its
        // first 10 bytes.
        const auto part = c.Get(path, {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-9"}});
        ASSERT_TRUE(part) << path;
        EXPECT_EQ(part->status, 206) << path;
        EXPECT_EQ(part->body, plain->body.substr(0, 10)) << path;
    }
}

// Nothing else is compressed per request either, whatever the client
// offers: each reply goes out as it is, with its own status and type.
TEST_F(ServerTest, NoReplyIsCompressedPerRequest) {
    start();
    const std::string key = submit(game_text(TAGS))["game_key"];
    auto c = client();
    struct Case {
        std::string path;
        int status;
        std::string type_start;
        std::string body_part;
    };
    // Covers JSON, HTML and plain text, both found and 404, static and stored content. With gzip
    // offered, each reply must come without a Content-Encoding and with exactly one Content-Type.
    const Case cases[] = {
        {"/season2/games.json?limit=500", 200, "application/json", key},
        {"/season2/games/" + key + ".json", 200, "application/json", key},
        {"/season2/games/" + key, 200, "text/html", "a#1"},
        {"/season2/games/nope", 404, "text/html", "찾을 수 없음"},
        {"/season2/games/nope.json", 404, "application/json", "not found"},
        {"/nowhere", 404, "text/html", "찾을 수 없음"},
        {"/uploader/", 200, "text/html", "<html"},
        {"/uploader/version.json", 200, "application/json", "{}"},
        {"/metrics", 200, "text/plain", "submit"},
        {"/healthz", 200, "text/plain", "ok"},
    };
    for (const Case& k : cases) {
        const auto r = c.Get(k.path, {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), "") << k.path;
        EXPECT_TRUE(r->get_header_value("Content-Type").starts_with(k.type_start)) << k.path;
        EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u) << k.path;
        EXPECT_NE(r->body.find(k.body_part), std::string::npos) << k.path << ": " << r->body;
    }
}

// The standings are rebuilt at most about once a second, so a change
// shows within a few requests rather than at the next one.
TEST_F(ServerTest, WritesByAnotherProcessShowWithinASecond) {
    Settings settings;
    // One season from time 0 to the largest int64 contains every game, so its name appears even in
    // empty standings.
    settings.seasons = {Season{"시즌 2", 0, std::numeric_limits<std::int64_t>::max()}};
    start(settings);
    EXPECT_EQ(get_json("/season2/standings.json")["season"], "시즌 2");
    EXPECT_EQ(get_json("/season2/standings.json")["players"].size(), 0u);
    // Standings are rebuilt only about once a second, so each check polls for up to 5 s instead of
    // expecting the change on the next request.
    const auto players = [&](std::size_t count) {
        return vek::testing::eventually(
            [&] { return get_json("/season2/standings.json")["players"].size() == count; }, 5s);
    };

    // A second store on the same file stands for a second server process.
    auto other = open_store(db_url());
    const Json reply = submit(game_text(TAGS));
    EXPECT_TRUE(players(4));
    const std::string key = reply["game_key"].get<std::string>();
    // The game is removed through the second store with a reason. That reason later becomes the
    // error of any new upload of the game.
    ASSERT_TRUE(other->remove_game(key, 1, "organiser", "조작된 게임"));
    EXPECT_TRUE(players(0));
    EXPECT_EQ(get_text("/season2/").find("a#1"), std::string::npos);
    // The same upload again is refused with the reason, and counts nowhere.
    long status = 0;
    const Json refused = submit(game_text(TAGS), "600000", "7", &status);
    EXPECT_EQ(status, 403);
    // The reply must be exactly these two fields: the status and the removal's reason.
    EXPECT_EQ(refused, (Json{{"status", "rejected"}, {"error", "조작된 게임"}}));
    EXPECT_EQ(get_json("/season2/standings.json")["players"].size(), 0u);
    // After a restore, the same four players are ranked again.
    ASSERT_TRUE(other->restore_game(key));
    EXPECT_TRUE(players(4));
}

// Needs a PostgreSQL cluster that the test can stop and start. Without one the test is skipped,
// not failed.
TEST_F(ServerTest, DatabaseGoneIsATemporaryRefusal) {
    std::string why;
    auto cluster = testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    start({}, cluster->create_database("league"));
    EXPECT_EQ(get_text("/healthz"), "ok\n");
    EXPECT_EQ(submit(game_text(TAGS))["status"], "inserted");

    // With the database down, health checks, submits and the store-backed pages must all answer
    // 503 instead of failing in some other way.
    cluster->stop();
    auto c = client();
    const auto health = c.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    const httplib::MultipartFormDataItems items{
        {"duration_ms", "600000", "", ""},
        {"vek", gzip(game_text({"e#5", "f#6", "g#7", "h#8"})), "vek.gz", ""}};
    const auto refused = c.Post("/season2/submit", items);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // A submit refused for this temporary cause carries Retry-After and a non-JSON body, like a
    // rate-limited one.
    EXPECT_FALSE(refused->get_header_value("Retry-After").empty());
    EXPECT_TRUE(Json::parse(refused->body, nullptr, false).is_discarded());
    const auto standings = c.Get("/season2/games.json");
    ASSERT_TRUE(standings);
    EXPECT_EQ(standings->status, 503);
    const auto page = c.Get("/season2/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 503);

    cluster->start_again();
    // The database comes back, and the server must recover on its own, with no restart.
    EXPECT_TRUE(testing::eventually([&] { return http::get(url("/healthz"), 5s).status == 200; }));
    EXPECT_EQ(submit(game_text({"e#5", "f#6", "g#7", "h#8"}))["status"], "inserted");
    // The one submit refused while the database was down is counted as "unavailable".
    EXPECT_NE(get_text("/metrics").find("vek_submits_total{status=\"unavailable\"} 1\n"),
              std::string::npos);
}

// A database that stops answering (its processes stopped: connections stay
// open and its own statement_timeout never fires) gives 503 with
// Retry-After within the store's deadline, and /healthz within its own,
// rather than a hang; then the server works again with the database.
TEST_F(ServerTest, StalledDatabaseIsATemporaryRefusal) {
    std::string why;
    auto cluster = testing::PgCluster::start(why);
    if (!cluster) GTEST_SKIP() << "no PostgreSQL here: " << why;
    start({}, cluster->create_database("league"));
    // One game is stored first, so the game page probe has a key that exists.
    const Json first = submit(game_text(TAGS));
    EXPECT_EQ(first["status"], "inserted");
    const std::string game_path = "/season2/games/" + first["game_key"].get<std::string>();
    get_text("/season2/");  // pooled connections now wait on the stalled server

    cluster->pause();
    struct Probe {
        std::string path;
        int seconds;  // the client's bound: a hang fails here
    };
    // Each probe's client timeout is longer than the time the server must take to answer 503. A
    // probe that hangs fails by timing out, not by hanging the test.
    const Probe probes[] = {
        {SUBMIT, 12}, {game_path, 12}, {"/season2/games.json", 12}, {"/healthz", 5}};
    std::vector<std::future<httplib::Result>> replies;
    // Started together, so the whole test waits about one server deadline instead of four in a
    // row. Each thread copies its own Probe.
    for (const Probe& probe : probes)  // at once, so that the test waits one deadline
        replies.push_back(std::async(std::launch::async, [&, probe] {
            httplib::Client c("127.0.0.1", port_);
            c.set_read_timeout(probe.seconds, 0);
            // Only SUBMIT is a POST. Its game is new, so the reply cannot come from duplicate
            // detection without the database.
            if (probe.path != SUBMIT) return c.Get(probe.path);
            return c.Post(
                SUBMIT, httplib::MultipartFormDataItems{
                            {"duration_ms", "600000", "", ""},
                            {"vek", gzip(game_text({"e#5", "f#6", "g#7", "h#8"})), "vek.gz", ""}});
        }));
    // The futures are in the same order as the probes, so index i names the path of each reply.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto reply = replies[i].get();
        ASSERT_TRUE(reply) << probes[i].path << ": " << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, 503) << probes[i].path;
        EXPECT_FALSE(reply->get_header_value("Retry-After").empty()) << probes[i].path;
    }
    // The standings are the last view built: readers never wait on the database.
    EXPECT_EQ(client().Get("/season2/")->status, 200);

    // After resume, the server must answer health checks and submits again without a restart.
    cluster->resume();
    EXPECT_TRUE(testing::eventually([&] { return http::get(url("/healthz"), 5s).status == 200; }));
    EXPECT_EQ(submit(game_text({"e#5", "f#6", "g#7", "h#8"}))["status"], "inserted");
    // Two games: the first, and the one stored after resume. The submit refused during the pause
    // was not stored.
    EXPECT_EQ(get_json("/season2/games.json")["games"].size(), 2u);
}

TEST_F(ServerTest, StopAnswersNewRequestsWith503OrRefuses) {
    start();
    auto c = client();
    // The connection is opened and kept alive before stop(), so the request after it tests a
    // connection the server already had open.
    c.set_keep_alive(true);
    ASSERT_EQ(c.Get("/healthz")->status, 200);
    stop();
    const auto after = c.Get("/healthz");
    // Either outcome is accepted: the connection is refused or closed, or a 503 comes back.
    EXPECT_TRUE(!after || after->status == 503);
}

// min_games lists the players with fewer games apart; the JSON pages with
// offset/limit; cached views answer If-None-Match with 304 until a write;
// the JSON routes allow any origin.
TEST_F(ServerTest, PlacingPagingEtagsAndCors) {
    // With min_games 2, only players with at least two games get a rank. The others are still
    // listed with a rating.
    Settings settings;
    settings.min_games = 2;
    start(settings);
    submit(game_text(TAGS));                                         // a#1 and b#2 win
    // The second game shares a#1 and b#2 with the first, so only those two reach two games. c, d,
    // e and f have one each, and six players are listed.
    submit(game_text({"a#1", "b#2", "e#5", "f#6"}), "600000", "8");  // again
    const Json all = get_json("/season2/standings.json");
    ASSERT_EQ(all["players"].size(), 6u);
    // "total" appears only when offset or limit is given.
    EXPECT_FALSE(all.contains("total"));
    EXPECT_EQ(all["players"][0]["rank"], 1);
    EXPECT_EQ(all["players"][1]["rank"], 2);
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_TRUE(all["players"][i]["rank"].is_null()) << i;
        EXPECT_TRUE(all["players"][i]["rating"].is_number()) << i;
    }
    // offset=1, limit=2 returns entries 1 and 2 of the full list, with the full count in total.
    const Json slice = get_json("/season2/standings.json?offset=1&limit=2");
    EXPECT_EQ(slice["total"], 6);
    EXPECT_EQ(slice["offset"], 1);
    ASSERT_EQ(slice["players"].size(), 2u);
    EXPECT_EQ(slice["players"][0], all["players"][1]);
    EXPECT_EQ(slice["players"][1], all["players"][2]);
    // An offset past the end gives an empty list, not an error.
    EXPECT_EQ(get_json("/season2/standings.json?offset=9")["players"].size(), 0u);

    const std::string page = get_text("/season2/");
    EXPECT_NE(page.find("<h2>배치 중</h2>"), std::string::npos);
    EXPECT_NE(page.find("2경기 미만"), std::string::npos);

    httplib::Client c = client();
    // %23 is '#', so these paths name a#1. Each cached view must send an ETag, and return 304 with
    // an empty body when that tag comes back.
    for (const std::string path : {"/season2/", "/season2/standings.json", "/season2/players/a%231",
                                   "/season2/players/a%231.json"}) {
        const auto first = c.Get(path);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200) << path;
        const std::string etag = first->get_header_value("ETag");
        ASSERT_FALSE(etag.empty()) << path;
        const auto again = c.Get(path, {{"If-None-Match", etag}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304) << path;
        EXPECT_TRUE(again->body.empty()) << path;
        if (path.ends_with(".json")) {
            EXPECT_EQ(first->get_header_value("Access-Control-Allow-Origin"), "*") << path;
        }
    }
    const std::string before = c.Get("/season2/")->get_header_value("ETag");
    // A new game with a#1 and b#2 changes the standings, so the view's tag must change once it is
    // rebuilt.
    submit(game_text({"g#7", "h#8", "a#1", "b#2"}), "600000", "9");
    // The view, and with it the tag, follows the change within about a second.
    EXPECT_TRUE(testing::eventually([&] {
        const auto changed = c.Get("/season2/", {{"If-None-Match", before}});
        return changed && changed->status == 200 && changed->get_header_value("ETag") != before;
    }));
    EXPECT_EQ(c.Get("/season2/games.json")->get_header_value("Access-Control-Allow-Origin"), "*");
}

// Pages of games newest first, each from after the last game of the one
// before (by its key), also of one player's games; the page of every game
// 50 at a time with a link to older ones.
TEST_F(ServerTest, GamesPagedByKeyAndByPlayer) {
    Settings settings;
    // A burst of 100 lets all 51 submits below through without waiting.
    settings.limits = {6000, 100};
    start(settings);
    for (int seed = 1; seed <= 51; ++seed) {
        const std::string n = std::to_string(seed);
        // a#1 plays every third game.
        const std::string first = seed % 3 == 0 ? "a#1" : "a#" + n + "x";
        ASSERT_EQ(submit(game_text({first, "b#" + n, "c#" + n, "d#" + n}), "600000", n)["status"],
                  "inserted");
    }
    // All 51 games fit under the cap of 500, so there is no next link.
    const Json all = get_json("/season2/games.json?limit=500");
    ASSERT_EQ(all["games"].size(), 51u);
    EXPECT_FALSE(all.contains("next"));

    for (const std::string& filter : {std::string(), std::string("&player=a%231")}) {
        std::vector<Json> paged;
        // With 7 per page, 51 games take 8 pages (seven full, then 2), and a#1's 17 take 3. The
        // loop follows next until it is absent.
        std::string next = "/season2/games.json?limit=7" + filter;
        while (!next.empty()) {
            const Json page = get_json(next);
            ASSERT_LE(page["games"].size(), 7u) << next;
            for (const Json& game : page["games"])
                paged.push_back(game);
            next = page.contains("next") ? page["next"].get<std::string>() : "";
        }
        std::vector<Json> expected;
        for (const Json& game : all["games"])
            if (filter.empty() || game["players"][0]["battletag"] == "a#1")
                expected.push_back(game);
        // Put together, the pages must equal the full list, in the same order, filtered to the
        // player's games. So no game is repeated or skipped across page edges.
        EXPECT_EQ(paged, expected) << filter;
        EXPECT_EQ(expected.size(), filter.empty() ? 51u : 17u);
    }
    // An unknown before key is 400 in JSON, with or without a player filter. The HTML page gives
    // 404 for it below.
    get_text("/season2/games.json?before=no-such-game", 400);
    get_text("/season2/games.json?player=a%231&before=no-such-game", 400);
    // An unknown player gives an empty list, not an error.
    EXPECT_EQ(get_json("/season2/games.json?player=nobody%239")["games"].size(), 0u);

    const std::string first = get_text("/season2/games/");
    // The HTML page shows 50 games: indices 0 to 49 on the first page, and the oldest (index 50)
    // only on the second.
    const std::string oldest = all["games"][50]["game_key"];
    const std::string last_shown = all["games"][49]["game_key"];
    EXPECT_NE(first.find(game_href(last_shown)), std::string::npos);
    EXPECT_EQ(first.find(game_href(oldest)), std::string::npos);
    // The first page links to the next one, keyed by the last game it shows.
    EXPECT_NE(first.find("/season2/games/?before=" + url_segment(last_shown)), std::string::npos);
    const std::string second = get_text("/season2/games/?before=" + url_segment(last_shown));
    EXPECT_NE(second.find(game_href(oldest)), std::string::npos);
    // The second page is the last one, so it has no next link.
    EXPECT_EQ(second.find("rel=\"next\""), std::string::npos);
    get_text("/season2/games/?before=no-such-game", 404);
}

// Each season keeps its standings and player pages: the current one at
// /season2/, an earlier one at /season2/seasons/N/; when the next season
// starts it becomes the current one without a reload.
TEST_F(ServerTest, SeasonsKeptWithTheirOwnPages) {
    // Microseconds since the epoch, the unit of the season bounds below.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Season 1 ends 1.5 s from now, and began one day (86,400,000,000 µs) earlier. The first game
    // therefore falls in season 1.
    const std::int64_t next_start = now + 1'500'000;
    Settings settings;
    settings.seasons = {Season{"시즌 1", now - 86'400'000'000LL, next_start},
                        Season{"시즌 2", next_start, std::nullopt}};
    start(settings);
    ASSERT_EQ(submit(game_text(TAGS))["status"], "inserted");
    const std::string old_key = get_json("/season2/games.json")["games"][0]["game_key"];
    EXPECT_TRUE(testing::eventually(
        [&] { return get_json("/season2/standings.json")["players"].size() == 4u; }));
    EXPECT_EQ(get_json("/season2/standings.json")["season"], "시즌 1");
    Json seasons = get_json("/season2/seasons.json")["seasons"];
    ASSERT_EQ(seasons.size(), 2u);
    EXPECT_TRUE(seasons[0]["current"]);
    EXPECT_TRUE(seasons[1]["end"].is_null());

    // Waits until the clock has passed the boundary, so that the next game falls in season 2.
    while (std::chrono::system_clock::now().time_since_epoch() <=
           std::chrono::microseconds(next_start))
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(submit(game_text({"e#5", "f#6", "g#7", "h#8"}), "600000", "8")["status"], "inserted");
    // The switch must happen without a reload: the standings must name season 2 and rank only the
    // new game's players, led by the winning e# team.
    EXPECT_TRUE(testing::eventually([&] {
        const Json standings = get_json("/season2/standings.json");
        return standings["season"] == "시즌 2" && standings["players"].size() == 4u &&
               standings["players"][0]["battletag"].get<std::string>().starts_with("e#");
    }));
    seasons = get_json("/season2/seasons.json")["seasons"];
    EXPECT_FALSE(seasons[0]["current"]);
    // Earlier seasons are numbered from 1, in the order of the settings.
    EXPECT_EQ(seasons[0]["href"], "/season2/seasons/1/");
    EXPECT_TRUE(seasons[1]["current"]);

    // The first season as it ended, with its own player pages.
    EXPECT_EQ(get_json("/season2/seasons/1/standings.json")["season"], "시즌 1");
    EXPECT_EQ(get_json("/season2/seasons/1/standings.json")["players"][0]["battletag"], "a#1");
    const std::string earlier = get_text("/season2/seasons/1/");
    EXPECT_NE(earlier.find("시즌 1 순위"), std::string::npos);
    EXPECT_NE(earlier.find("href=\"/season2/seasons/1/players/a%231\""), std::string::npos);
    EXPECT_NE(earlier.find("마지막 갱신"), std::string::npos);
    EXPECT_EQ(earlier.find("최근 경기"), std::string::npos);
    EXPECT_EQ(get_json("/season2/seasons/1/players/a%231.json")["games"], 1);
    EXPECT_NE(get_text("/season2/seasons/1/players/a%231").find("마지막 갱신"), std::string::npos);
    // a#1 has no game in the current season, so its player page there is a 404. Seasons 0 and 3 do
    // not exist.
    get_text("/season2/players/a%231", 404);
    get_text("/season2/seasons/3/", 404);
    get_text("/season2/seasons/0/players/a%231", 404);
    // The game page links to the players of its own season.
    EXPECT_NE(get_text("/season2/games/" + old_key).find("/season2/seasons/1/players/a%231"),
              std::string::npos);
    // Every page lists the seasons.
    for (const std::string path : {"/season2/", "/season2/games/", "/uploader/"}) {
        const std::string html = get_text(path);
        EXPECT_NE(html.find("<a href=\"/season2/seasons/1/\">시즌 1</a>"), std::string::npos)
            << path;
        EXPECT_NE(html.find("<a href=\"/season2/\">시즌 2 (현재)</a>"), std::string::npos) << path;
    }
    httplib::Client c = client();
    const auto moved = c.Get("/season2/seasons/1");
    ASSERT_TRUE(moved);
    // The season path without a trailing slash redirects to the one with it.
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), "/season2/seasons/1/");
    // The two seasons' standings never share an ETag.
    const std::string earlier_tag = c.Get("/season2/seasons/1/")->get_header_value("ETag");
    EXPECT_NE(c.Get("/season2/")->get_header_value("ETag"), earlier_tag);
    // Settings that change what the pages show change their tags, games or not.
    settings.seasons[0].name = "프리시즌";
    server_->reload(settings);
    const auto renamed = c.Get("/season2/seasons/1/", {{"If-None-Match", earlier_tag}});
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->status, 200);
    EXPECT_NE(renamed->body.find("프리시즌 순위"), std::string::npos);
}

}  // namespace
}  // namespace vek::league
