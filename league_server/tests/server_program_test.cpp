// The program vek_league_server as a process: its start on a free port,
// SIGTERM, the one-line failures, and the maintenance runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <chrono>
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
    std::string key;
    {
        auto store = open_store(db());
        const std::string payload = testing::gzip(testing::game_text({"a#1", "b#2", "c#3", "d#4"}));
        auto upload = prepare_upload({"600000", "7", payload}, 12);
        ASSERT_TRUE(std::holds_alternative<Upload>(upload));
        key = store->submit(std::get<Upload>(upload), 1).game_key;
    }
    const auto [status, text] = run({"--db", db(), "--reanalyse"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("reanalysed 1 games"), std::string::npos) << text;

    const auto [deleted, log] = run({"--db", db(), "--delete-game", key});
    EXPECT_EQ(deleted, 0) << log;
    EXPECT_FALSE(open_store(db())->game(key));
    const auto [again, line] = run({"--db", db(), "--delete-game", key});
    EXPECT_EQ(again, 1);
    EXPECT_NE(line.find("no game " + key), std::string::npos) << line;
}

}  // namespace
}  // namespace vek::league
