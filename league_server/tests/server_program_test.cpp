// The program vek_league_server as a process: its start on a free port,
// SIGTERM, the one-line failures, and the maintenance runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "league_game.h"
#include "platform/http.h"
#include "store.h"
#include "submit.h"
#include "test_support.h"

namespace vek::league {
namespace {

using namespace std::chrono_literals;

class ServerProgramTest : public ::testing::Test {
  protected:
    std::string db() const { return "sqlite:" + (dir_.path() / "league.db").string(); }

    // Runs the program to its end; its exit status and standard error.
    std::pair<std::optional<int>, std::string> run(const std::vector<std::string>& args) {
        const auto err = dir_.path() / ("err" + std::to_string(++runs_));
        testing::ChildProgram program(LEAGUE_SERVER_EXE, args, dir_.path() / "out", err);
        const auto status = program.wait(20s);
        return {status, testing::read_file(err)};
    }

    // Starts a server on a free port (its log in server.err); its port from
    // its first log line.
    std::unique_ptr<testing::ChildProgram> start(int& port,
                                                 const std::vector<std::string>& more = {}) {
        const auto err = log_path();
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--db", db()};
        args.insert(args.end(), more.begin(), more.end());
        auto program = std::make_unique<testing::ChildProgram>(LEAGUE_SERVER_EXE, args,
                                                               dir_.path() / "server.out", err);
        port = 0;
        const std::regex listening("^\\S+ info listening on 127\\.0\\.0\\.1:(\\d+)\n");
        EXPECT_TRUE(testing::eventually(
            [&] {
                std::smatch m;
                const std::string text = testing::read_file(err);
                if (!std::regex_search(text, m, listening)) return false;
                port = std::stoi(m[1]);
                return true;
            },
            10s))
            << testing::read_file(err);
        EXPECT_TRUE(program->started());
        return program;
    }
    std::filesystem::path log_path() const { return dir_.path() / "server.err"; }

    // A submit of `text` whose body ends a second after its first part was
    // sent; `meanwhile` runs 300 ms into that second.
    static httplib::Result slow_submit(int port, const std::string& text,
                                       const std::function<void()>& meanwhile) {
        const std::string head =
            "--B\r\nContent-Disposition: form-data; name=\"duration_ms\"\r\n\r\n600000\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"vek\"; filename=\"vek.gz\"\r\n\r\n" +
            testing::gzip(text);
        const std::string tail = "\r\n--B--\r\n";
        std::atomic<bool> begun{false};
        std::thread other([&] {
            testing::eventually([&] { return begun.load(); });
            std::this_thread::sleep_for(300ms);
            meanwhile();
        });
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        int part = 0;
        auto reply = client.Post(
            "/season2/submit", httplib::Headers{},
            [&](std::size_t, httplib::DataSink& sink) {
                if (part++ == 0) {
                    begun = true;
                    return sink.write(head.data(), head.size());
                }
                std::this_thread::sleep_for(1s);
                sink.write(tail.data(), tail.size());
                sink.done();
                return true;
            },
            "multipart/form-data; boundary=B");
        other.join();
        return reply;
    }

    testing::TempDir dir_;
    int runs_ = 0;
};

TEST_F(ServerProgramTest, StartsOnAFreePortAndStopsOnSigterm) {
    int port = 0;
    const auto server = start(port);
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(http::get(base + "/healthz", 5s).status, 200);

    // A second copy on the same port fails at once with one line.
    const auto [status, text] =
        run({"--listen", "127.0.0.1:" + std::to_string(port), "--db", db()});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("address in use"), std::string::npos) << text;
    // ... and the first still answers alone.
    EXPECT_EQ(http::get(base + "/healthz", 5s).status, 200);

    ::kill(static_cast<pid_t>(server->id()), SIGTERM);
    EXPECT_EQ(server->wait(10s), 0);
    const std::string log = testing::read_file(log_path());
    EXPECT_NE(log.find("GET /healthz 200"), std::string::npos) << log;
    EXPECT_NE(log.find("info stopped"), std::string::npos) << log;
    EXPECT_FALSE(http::get(base + "/healthz", 2s).ok);
}

TEST_F(ServerProgramTest, SigtermFinishesTheRequestInProgress) {
    int port = 0;
    const auto server = start(port);
    ASSERT_GT(port, 0);

    // A submit whose body ends a second after SIGTERM has arrived.
    const auto reply = slow_submit(port, testing::game_text({"a#1", "b#2", "c#3", "d#4"}),
                                   [&] { ::kill(static_cast<pid_t>(server->id()), SIGTERM); });
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("\"inserted\""), std::string::npos) << reply->body;
    EXPECT_EQ(server->wait(10s), 0);
    EXPECT_TRUE(
        open_store(db())->game(nlohmann::json::parse(reply->body)["game_key"].get<std::string>()));
}

// Another process holds the database's write lock while the server starts:
// the store waits for it, and SIGTERM meanwhile ends the program at once.
TEST_F(ServerProgramTest, SigtermWhileTheDatabaseIsLockedAtStart) {
    open_store(db());  // the schema, so that the lock is all the server waits for
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "league.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                           "UPDATE generation SET value = value + 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);

    testing::ChildProgram server(LEAGUE_SERVER_EXE, {"--listen", "127.0.0.1:0", "--db", db()},
                                 dir_.path() / "server.out", log_path());
    ASSERT_TRUE(server.started());
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(server.wait(0ms)) << testing::read_file(log_path());
    EXPECT_EQ(testing::read_file(log_path()).find("listening"), std::string::npos);
    ::kill(static_cast<pid_t>(server.id()), SIGTERM);
    EXPECT_EQ(server.wait(5s), 0) << testing::read_file(log_path());
    sqlite3_close(holder);
}

// A server with a submit in progress whose body keeps coming, 100 bytes
// every 50 ms, until the server goes away (on the thread `sending`); one
// SIGTERM sent to it.
std::unique_ptr<testing::ChildProgram> sigterm_during_endless_submit(
    std::unique_ptr<testing::ChildProgram> server, int port, std::jthread& sending) {
    auto begun = std::make_shared<std::atomic<bool>>(false);
    sending = std::jthread([port, begun] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        client.set_write_timeout(20, 0);
        const std::string piece(100, 'x');
        client.Post(
            "/season2/submit", 1u << 20,
            [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                *begun = true;
                std::this_thread::sleep_for(50ms);
                return sink.write(piece.data(), piece.size());
            },
            "multipart/form-data; boundary=B");
    });
    EXPECT_TRUE(testing::eventually([&] { return begun->load(); }, 5s));
    std::this_thread::sleep_for(500ms);  // the head is in, the body coming
    ::kill(static_cast<pid_t>(server->id()), SIGTERM);
    return server;
}

// SIGTERM waits for the requests in progress, but not for ever: with a body
// that never ends, the program still ends within 5 s, with status 0.
TEST_F(ServerProgramTest, SigtermEndsItWithinTheGraceWhateverIsInProgress) {
    int port = 0;
    auto started = start(port);
    std::jthread sending;
    const auto server = sigterm_during_endless_submit(std::move(started), port, sending);
    EXPECT_EQ(server->wait(5s), 0) << testing::read_file(log_path());
    EXPECT_NE(testing::read_file(log_path()).find("still stopping after 4 s"), std::string::npos);
}

// The first SIGTERM waits for a request in progress; the second ends the
// program at once, by the signal.
TEST_F(ServerProgramTest, SecondSigtermEndsItAtOnce) {
    int port = 0;
    auto started = start(port);
    std::jthread sending;
    const auto server = sigterm_during_endless_submit(std::move(started), port, sending);
    EXPECT_FALSE(server->wait(1s)) << testing::read_file(log_path());
    ::kill(static_cast<pid_t>(server->id()), SIGTERM);
    EXPECT_EQ(server->wait(2s), -1) << testing::read_file(log_path());
    EXPECT_NE(testing::read_file(log_path()).find("SIGTERM again: stopping at once"),
              std::string::npos);
}

TEST_F(ServerProgramTest, FailuresAreOneLine) {
    testing::write_file(dir_.path() / "bad.json", R"({"min_score": "twelve"})");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--config", (dir_.path() / "bad.json").string()}, "min_score must be an integer"},
        {{"--config", (dir_.path() / "none.json").string()}, "cannot read"},
        {{"--listen", "nowhere"}, "is not HOST:PORT"},
        {{"--what"}, "unknown argument"},
        {{"--db", "sqlite:" + (dir_.path() / "no" / "such" / "dir.db").string()}, "database"},
        {{"--db", "mysql://h/db"}, "database"},
        {{"--db", "postgresql://127.0.0.1:1/league?connect_timeout=2"}, "database"},
        {{"--listen", "203.0.113.1:8080", "--db", db()}, "cannot listen on 203.0.113.1:8080"},
    };
    for (const Case& c : cases) {
        const auto [status, text] = run(c.args);
        EXPECT_EQ(status, 1) << c.message;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    const auto [status, text] = run({"--help"});
    EXPECT_EQ(status, 0);
    const auto [version_status, version] = run({"--version"});
    EXPECT_EQ(version_status, 0);
    EXPECT_EQ(testing::read_file(dir_.path() / "out"), "vek_league_server " VEK_VERSION "\n");
}

// SIGHUP reads the settings file again: the new manifest and min_score are
// served from then on, a submit in progress across the reload is answered,
// and a bad file leaves the settings in use with one line in the log.
TEST_F(ServerProgramTest, SighupReloadsTheSettings) {
    const auto settings = dir_.path() / "league.json";
    const std::string first = R"({"version": "1.3"})";
    const std::string second = R"({"version": "1.4", "channel": "beta"})";
    testing::write_file(settings, R"({"manifest": )" + first + R"(, "min_score": 12})");
    int port = 0;
    const auto server = start(port, {"--config", settings.string()});
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto manifest = [&] { return http::get(base + "/uploader/version.json", 5s).body; };
    // A game of four that ends 12:8: it counts under min_score 12, not 13.
    const auto submit = [&](const std::array<std::string, 4>& tags) {
        const auto reply = http::post_multipart(
            base + "/season2/submit", testing::submit_form(testing::gzip(testing::game_text(tags))),
            10s);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
    };
    const auto hangup = [&] { ::kill(static_cast<pid_t>(server->id()), SIGHUP); };
    EXPECT_EQ(manifest(), first);
    EXPECT_EQ(submit({"a#1", "b#2", "c#3", "d#4"})["is_valid"], true);

    testing::write_file(settings, R"({"manifest": )" + second + R"(, "min_score": 13})");
    // A submit whose body ends a second after the reload began.
    const auto slow = slow_submit(port, testing::game_text({"e#5", "f#6", "g#7", "h#8"}), hangup);
    ASSERT_TRUE(slow) << httplib::to_string(slow.error());
    EXPECT_EQ(slow->status, 200) << slow->body;
    EXPECT_NE(slow->body.find("\"inserted\""), std::string::npos) << slow->body;

    EXPECT_TRUE(testing::eventually([&] { return manifest() == second; }, 10s)) << manifest();
    EXPECT_EQ(submit({"i#1", "j#2", "k#3", "l#4"})["is_valid"], false);

    testing::write_file(settings, R"({"manifest": {"version": 1.5}})");
    hangup();
    const std::string why = "SIGHUP: settings: manifest.version must be text";
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::read_file(log_path()).find(why) != std::string::npos; }, 10s))
        << testing::read_file(log_path());
    EXPECT_EQ(manifest(), second);
    EXPECT_EQ(submit({"m#1", "n#2", "o#3", "p#4"})["is_valid"], false);

    ::kill(static_cast<pid_t>(server->id()), SIGTERM);
    EXPECT_EQ(server->wait(10s), 0);
    const std::string log = testing::read_file(log_path());
    const auto reloads = [&](const std::string& line) {
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(reloads("info SIGHUP: settings reloaded"), 1u) << log;
    EXPECT_EQ(reloads("error SIGHUP: "), 1u) << log;
}

TEST_F(ServerProgramTest, DeleteGameAndReanalyse) {
    // The game ends 12:8: invalid under the league's min_score 13.
    std::string key;
    {
        auto store = open_store(db());
        const std::string payload = testing::gzip(testing::game_text({"a#1", "b#2", "c#3", "d#4"}));
        auto upload = prepare_upload({"600000", "7", payload}, 13);
        ASSERT_TRUE(std::holds_alternative<Upload>(upload));
        key = store->submit(std::get<Upload>(upload), 1).game_key;
    }
    const auto is_valid = [&] { return open_store(db())->game(key).value().is_valid; };
    const auto settings = [&](long long min_score) {
        const auto file = dir_.path() / ("min" + std::to_string(min_score) + ".json");
        testing::write_file(file, "{\"min_score\": " + std::to_string(min_score) + "}");
        return file.string();
    };

    // Without the league's settings it refuses rather than judge by a default.
    const auto [refused, why] = run({"--db", db(), "--reanalyse"});
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << why;
    EXPECT_NE(why.find("--config"), std::string::npos) << why;
    EXPECT_FALSE(is_valid());

    const auto [status, text] = run({"--db", db(), "--config", settings(13), "--reanalyse"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("reanalysed 1 games"), std::string::npos) << text;
    EXPECT_FALSE(is_valid());
    const auto [lowered, log12] = run({"--db", db(), "--config", settings(12), "--reanalyse"});
    EXPECT_EQ(lowered, 0) << log12;
    EXPECT_TRUE(is_valid());

    const auto [deleted, log] = run({"--db", db(), "--delete-game", key, "--reason", "forged"});
    EXPECT_EQ(deleted, 0) << log;
    EXPECT_FALSE(open_store(db())->game(key));
    const auto [again, line] = run({"--db", db(), "--delete-game", key, "--reason", "forged"});
    EXPECT_EQ(again, 1);
    EXPECT_NE(line.find("no game " + key), std::string::npos) << line;
}

TEST_F(ServerProgramTest, MaintenanceRefusesADatabaseThatIsNotThere) {
    const auto missing = dir_.path() / "none.db";
    testing::write_file(dir_.path() / "league.json", "{}");
    const std::vector<std::string> runs[] = {
        {"--db", "sqlite:" + missing.string(), "--delete-game", "k", "--reason", "forged"},
        {"--db", "sqlite:" + missing.string(), "--restore-game", "k"},
        {"--db", "sqlite:" + missing.string(), "--list-removed"},
        {"--db", "sqlite:" + missing.string(), "--config", (dir_.path() / "league.json").string(),
         "--reanalyse"},
    };
    for (const auto& args : runs) {
        const auto [status, text] = run(args);
        EXPECT_EQ(status, 1) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("no such file " + missing.string()), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// A write of the database's files that fails (here: past the file size
// limit the server was started with, as on a failing disk) refuses its
// submit with 503 and ends the server with status 1, for its service
// manager to restart it; restarted, it has every game it acknowledged.
TEST_F(ServerProgramTest, AFailedWriteOfTheDatabaseEndsTheServerWithStatusOne) {
    open_store(db());  // the schema, written before the limit
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write fails with EFBIG instead
    rlimit limited = unlimited;
    limited.rlim_cur = 512 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    int port = 0;
    const auto server = start(port);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    std::signal(SIGXFSZ, previous);
    ASSERT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    std::vector<std::string> acknowledged;
    int status = 200;
    for (int i = 0; i < 3000 && status == 200; ++i) {
        const std::string n = std::to_string(i);
        httplib::MultipartFormDataItems form = {
            {"duration_ms", "600000", "", ""},
            {"vek", testing::gzip(testing::game_text({"a#" + n, "b#" + n, "c#" + n, "d#" + n})),
             "vek.gz", "application/gzip"}};
        const auto reply = client.Post("/season2/submit", form);
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        status = reply->status;
        if (status == 200) {
            acknowledged.push_back(
                nlohmann::json::parse(reply->body)["game_key"].get<std::string>());
        }
    }
    EXPECT_EQ(status, 503);
    EXPECT_EQ(server->wait(10s), 1) << testing::read_file(log_path());
    ASSERT_FALSE(acknowledged.empty());
    auto store = open_store(db());
    for (const std::string& key : acknowledged)
        EXPECT_TRUE(store->game(key)) << key;
}

}  // namespace
}  // namespace vek::league
