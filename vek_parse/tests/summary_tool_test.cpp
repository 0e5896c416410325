/*
 * Runs the built vek_parse executable through the shell on replay files made with the fixture
 * builder, then checks its exact standard output and exit status. Each test gets a fresh temporary
 * directory from SetUp and writes its inputs there with write(). It then calls run(), which quotes
 * every argument, sends standard error to a file in that directory and requires that file to be
 * empty. Expected text is compared byte for byte, so column widths, rounding and JSON layout are
 * all fixed by these tests.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_builder.h"
#include "vek/container.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace {

namespace fs = std::filesystem;
namespace fx = vek::fixture;

// Captured standard output and exit code of one run; status is -1 when the process did not exit
// normally or could not be started.
struct ToolRun {
    std::string out;
    int status;
};

// Wraps an argument in single quotes for the POSIX shell; each embedded quote closes the string,
// adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Whole file as bytes; a file that cannot be opened reads as empty, which run() then accepts as no
// standard error output.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SummaryTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test binaries running at the same time apart; tests in one process
        // reuse the name, relying on TearDown having removed it.
        dir_ = fs::temp_directory_path() / ("vek_summary_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Overwrites any earlier file of that name; the stream closes when the function returns, so
    // the data is on disk before the tool runs.
    fs::path write(const std::string& name, const std::string& data) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << data;
        return path;
    }

    // Runs the tool; nothing may go to standard error.
    ToolRun run(const std::vector<std::string>& args) {
        std::string command = quoted(VEK_PARSE_EXE);
        for (const std::string& arg : args)
            command += " " + quoted(arg);
        const fs::path err = dir_ / "stderr.txt";
        // Standard error goes to a file rather than the pipe, so run.out holds standard output
        // alone, and any usage or error text the tests expect must be printed there.
        command += " 2>" + quoted(err.string());
        FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        ToolRun run{{}, -1};
        if (pipe == nullptr) return run;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            run.out.append(buffer, n);
        const int status = ::pclose(pipe);
        // A process ended by a signal maps to -1, which no test expects.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(read_all(err), "");
        return run;
    }

    fs::path dir_;
};

using fx::status;

const std::string HANGUL_20 = "가나다라마바사아자차카타파하거너더러머버";
const std::string HANGUL_16 = "가나다라마바사아자차카타파하거너";

// Two players; the second is gone from the final (game-end) snapshot.
std::string finished_game(std::uint32_t duration_ms) {
    fx::Status p1 = status(1, 1, 1, 8, "한글#3");
    p1.kills = 10;
    p1.deaths = 2;
    p1.assists = 3;
    p1.level = 18;
    p1.hero_code = -1;  // four U+00FF characters
    p1.servant_name = HANGUL_20;
    fx::Status p2 = status(1, 2, 2, 4, "b#2");
    p2.kills = 1234;
    p2.deaths = 4;
    p2.assists = 5;
    p2.level = 7;
    p2.servant_name = "Gil";
    fx::Status end = p1;
    end.seq = 2;
    end.team_score = 12;
    end.reason = "E";
    end.leftslot = 1;
    const std::string stream =
        fx::stream_of({"Maps\\VornEK.w3x", fx::game_start_record(9), fx::status_line(p1),
                       fx::status_line(p2), fx::status_line(end)});
    return fx::ReplayBuilder().duration_ms(duration_ms).block(stream).build();
}

// Traced values: 2500 ms rounds to 2s, and the key is the first 16 hex characters of the digest of
// the seed and both battletags. The 20-character servant name shows as its first 16, and kills of
// 1234 widen the K column rather than being cut.
TEST_F(SummaryTool, PrintsTheSummary) {
    const fs::path file = write("game.w3g", finished_game(2'500));
    const std::string key = vek::sha256_hex("seed:9|b#2|한글#3");
    const ToolRun r = run({file.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "game_key   : " + key.substr(0, 16) +
                         "...\n"
                         "duration   : 2s   snapshots: 2\n"
                         "map        : Maps\\VornEK.w3x\n"
                         "score      : T1 12 : 4 T2   winner=1  complete=1\n"
                         "slot team   K/  D/  A  lv  code left  servant / battletag\n"
                         "   1    1  10/  2/  3  18  ÿÿÿÿ    0  " +
                         HANGUL_16 +
                         " | 한글#3\n"
                         "   2    2 1234/  4/  5   7  H000    1  Gil              | b#2\n");
}

// Only two status lines, with no map entry and no game-end snapshot, so map and winner print as
// None and complete as 0, while the score still shows the two lines' values 3 and 5.
TEST_F(SummaryTool, UndecidedGameWithoutMapPrintsNone) {
    const std::string stream = fx::stream_of(
        {fx::status_line(status(1, 1, 1, 3, "a#1")), fx::status_line(status(1, 2, 2, 5, "b#2"))});
    const fs::path file = write("open.w3g", fx::ReplayBuilder().block(stream).build());
    const ToolRun r = run({file.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nmap        : None\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nscore      : T1 3 : 5 T2   winner=None  complete=0\n"),
              std::string::npos)
        << r.out;
}

TEST_F(SummaryTool, DurationRoundsHalvesToEven) {
    // Halves round to the even second: 1500 gives 2, 2500 also gives 2, and 3500 gives 4; other
    // values go to the nearest second, so 999 gives 1 and 3499 gives 3.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "0s"}, {999, "1s"}, {1'500, "2s"}, {2'500, "2s"}, {3'500, "4s"}, {3'499, "3s"}};
    for (const auto& [ms, shown] : cases) {
        SCOPED_TRACE(ms);
        const fs::path file = write("d.w3g", finished_game(ms));
        const ToolRun r = run({file.string()});
        EXPECT_NE(r.out.find("\nduration   : " + shown + "   snapshots: 2\n"), std::string::npos)
            << r.out;
    }
}

TEST_F(SummaryTool, JsonPrintsTheWholeRecord) {
    const std::string data = finished_game(2'500);
    const fs::path file = write("game.w3g", data);
    const std::string expected = vek::to_json(vek::parse_replay(data)) + "\n";
    // The flag may come before or after the file, and an unknown option and a second file are
    // ignored; every form must print the same record.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{file.string(), "--json"},
          {"--json", file.string()},
          {"--other", file.string(), "--json", "ignored.w3g"}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
    }
    EXPECT_NE(expected.find("\"battletag\": \"한글#3\""), std::string::npos) << expected;
}

TEST_F(SummaryTool, ArgumentRules) {
    const fs::path file = write("game.w3g", finished_game(2'500));
    const std::string usage = "usage: vek_parse <replay.w3g> [--json]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string starts_with;
    };
    // Without a file, exit is 1 and standard output holds only the usage line. A missing second
    // file is never opened, and option names are case sensitive, so --JSON gives the plain
    // summary.
    const std::vector<Case> cases = {
        {{}, 1, usage},
        {{"--json"}, 1, usage},
        {{"--verbose", "--json"}, 1, usage},
        {{"--verbose", file.string(), (dir_ / "missing.w3g").string()}, 0, "game_key   : "},
        {{file.string(), "--JSON"}, 0, "game_key   : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 1) {
            EXPECT_EQ(r.out, c.starts_with);
        } else {
            EXPECT_EQ(r.out.rfind(c.starts_with, 0), 0u) << r.out;
        }
    }
}

TEST_F(SummaryTool, FailedParses) {
    const std::string magic(vek::MAGIC);
    struct Case {
        std::string data;
        std::string error;
        bool has_digest;
    };
    // The plain summary fails with exit 1, while --json reports the failure as a record and exits
    // 0; file_sha256 of the whole input is expected only for the two inputs after the plain text.
    const std::vector<Case> cases = {
        {"just some text", "not a Warcraft III replay", false},
        {magic + "\x1a", "truncated replay header", true},
        {fx::ReplayBuilder().block(fx::stream_of({"nothing here"})).build(),
         "no VEK1 data (old map version?)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const fs::path file = write("bad.w3g", c.data);
        const ToolRun plain = run({file.string()});
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, "PARSE FAILED: " + c.error + "\n");

        std::string json = "{\n  \"ok\": false,\n  \"error\": \"" + c.error + "\"";
        if (c.has_digest) json += ",\n  \"file_sha256\": \"" + vek::sha256_hex(c.data) + "\"";
        json += "\n}\n";
        const ToolRun as_json = run({file.string(), "--json"});
        EXPECT_EQ(as_json.status, 0);
        EXPECT_EQ(as_json.out, json);
    }
}

TEST_F(SummaryTool, UnreadableFileIsNamedWithTheReason) {
    const std::string missing = (dir_ / "missing.w3g").string();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A file that cannot be opened or read fails with exit 1 and the system's error text even
    // under --json, unlike a parse failure.
    const std::vector<Case> cases = {
        {{missing}, "vek_parse: cannot read " + missing + ": No such file or directory\n"},
        {{missing, "--json"},
         "vek_parse: cannot read " + missing + ": No such file or directory\n"},
        {{dir_.string()}, "vek_parse: cannot read " + dir_.string() + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
