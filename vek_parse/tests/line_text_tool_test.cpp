// vek_parse_lines as a program: arguments, input and what it prints (started
// through POSIX calls; the Windows build's output is compared with this
// build's by scripts/test-windows).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "replay_builder.h"
#include "vek/parse.h"
#include "vek/result.h"

// Declared here so that posix_spawn can hand the test's own environment to the tool unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A status line of the given seq, pid, team, score and tag.
std::string line(long long seq, long long pid, long long team, long long score,
                 const std::string& tag) {
    // Unlike the other test file's helper, no field is changed after the fixture builds the
    // status, so each field keeps the fixture's value.
    return vek::fixture::status_line(vek::fixture::status(seq, pid, team, score, tag));
}

// Owns a fresh directory, which mkdtemp makes unique. The directory and everything written into it
// are removed when the object goes out of scope.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the trailing six X characters in place, so it needs the writable buffer
        // of a non-const string rather than the path object.
        std::string templ = (fs::temp_directory_path() / "line_text_test.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form of remove_all never throws, so a failed cleanup cannot throw out of
        // a destructor during unwinding.
        fs::remove_all(path, ec);
    }
    fs::path write(const std::string& name, const std::string& bytes) const {
        // Binary mode keeps CR LF pairs and ill-formed UTF-8 bytes exactly as given. The temporary
        // stream is flushed and closed at the end of this statement, before the path is returned.
        std::ofstream(path / name, std::ios::binary) << bytes;
        return path / name;
    }
};

// Returns every byte of the file, or an empty string when the file cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ToolRun {
    // Stays -1 when the tool did not exit normally, for example when a signal ended it, so such a
    // run fails every status check.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool with `stdin_bytes` as its standard input.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& stdin_bytes = "") {
    // Standard input is a file rather than a pipe, so the test never has to write while the tool
    // is reading. The directory lives until the captured outputs have been read back below.
    TempDir dir;
    const fs::path in = dir.write("stdin", stdin_bytes);
    const fs::path out = dir.path / "stdout";
    const fs::path err = dir.path / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child before the tool starts and replace descriptors 0, 1 and 2.
    // Standard output and standard error go to files that are created or truncated with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The first argument is also the path that posix_spawn starts, so no PATH search takes place.
    std::vector<std::string> argv_store = {VEK_PARSE_LINES_EXE};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into argv_store, which must outlive the posix_spawn call. data() gives
    // the non-const char pointers that posix_spawn's argv needs.
    for (auto& a : argv_store)
        argv.push_back(a.data());
    // posix_spawn reads arguments up to the terminating null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The file actions are freed before any throw, whether or not the spawn succeeded.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_store[0]);
    int wstatus = 0;
    // The output files are complete only after the tool has exited, so they are read after this
    // wait.
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

// Mixes CR LF and LF boundaries and puts Hangul in the configuration line, so the tool must pass
// the bytes through unchanged to print the same record as parse_vek in this process.
const std::string TOOL_TEXT =
    line(1, 1, 1, 3, "a#1") + "\r\n" + line(1, 2, 2, 4, "b#2") + "\nVEKC|target=10|version=한글\n";

// Each case expects exit status 0, an empty standard error, and exactly to_json of parse_vek on
// the same text and options, followed by one newline. This includes the failed record printed for
// text that has no status line.
TEST(LineTextTool, PrintsTheRecordAsJson) {
    TempDir dir;
    const fs::path file = dir.write("lines.txt", TOOL_TEXT);
    const fs::path empty = dir.write("empty.txt", "hello\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_bytes;
        std::string expected_json;
    };
    // Options may come before or after FILE, and "-" names standard input. The values 4294967295
    // and 18446744073709551615 are the largest a 32-bit seed and a 64-bit duration can hold.
    const std::vector<Case> cases = {
        {"file", {file.string()}, "", vek::to_json(vek::parse_vek(TOOL_TEXT))},
        {"standard input", {}, TOOL_TEXT, vek::to_json(vek::parse_vek(TOOL_TEXT))},
        {"dash", {"--seed", "7", "-"}, TOOL_TEXT, vek::to_json(vek::parse_vek(TOOL_TEXT, 0, 7))},
        {"duration and seed",
         {"--duration-ms", "6500", "--seed", "0", file.string()},
         "",
         vek::to_json(vek::parse_vek(TOOL_TEXT, 6500, 0))},
        {"largest values",
         {file.string(), "--seed", "4294967295", "--duration-ms", "18446744073709551615"},
         "",
         vek::to_json(vek::parse_vek(TOOL_TEXT, 18446744073709551615u, 4294967295u))},
        {"leading zeros",
         {"--duration-ms", "007"},
         TOOL_TEXT,
         vek::to_json(vek::parse_vek(TOOL_TEXT, 7))},
        {"no status line", {empty.string()}, "", vek::to_json(vek::parse_vek("hello\n"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args, c.stdin_bytes);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.expected_json + "\n");
        EXPECT_EQ(run.err, "");
    }
}

// Every refusal exits with status 2 and prints nothing on standard output. Standard error holds a
// message naming the problem and the usage line.
TEST(LineTextTool, RefusesBadArgumentsAndInput) {
    TempDir dir;
    const fs::path file = dir.write("lines.txt", TOOL_TEXT);
    const fs::path latin1 = dir.write("latin1.txt", line(1, 1, 1, 3, "caf\xE9"));
    const std::string f = file.string();
    struct Case {
        std::vector<std::string> args;
        std::string stdin_bytes;
        std::string message;  // part of the line on standard error
    };
    // The cases just past the 32-bit and 64-bit limits are rejected, and so are signs, spaces and
    // underscores, which the integer rule for status fields would accept. Only the separate
    // "--option value" form is known. A directory cannot be read, and ill-formed UTF-8 is refused
    // whether it comes from a file or from standard input.
    const std::vector<Case> cases = {
        {{"--duration-ms", "-1", f}, "", "--duration-ms"},
        {{"--duration-ms", "1.5", f}, "", "--duration-ms"},
        {{"--duration-ms", "", f}, "", "--duration-ms"},
        {{"--duration-ms", "18446744073709551616", f}, "", "--duration-ms"},
        {{"--duration-ms", "1_000", f}, "", "--duration-ms"},
        {{f, "--duration-ms"}, "", "needs a value"},
        {{"--duration-ms=5", f}, "", "unknown option"},
        {{"--seed", "4294967296", f}, "", "--seed"},
        {{"--seed", "-1", f}, "", "--seed"},
        {{"--seed", "+7", f}, "", "--seed"},
        {{"--seed", " 7", f}, "", "--seed"},
        {{"--seed", "1", "--seed", "1", f}, "", "twice"},
        {{"--verbose", f}, "", "unknown option"},
        {{"-x"}, "", "unknown option"},
        {{f, f}, "", "only one FILE"},
        {{(dir.path / "missing.txt").string()}, "", "cannot read"},
        {{dir.path.string()}, "", "cannot read"},
        {{latin1.string()}, "", "not valid UTF-8"},
        {{}, "VEK1|\xC3", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolRun run = run_tool(c.args, c.stdin_bytes);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: vek_parse_lines"), std::string::npos) << run.err;
    }
}

TEST(LineTextTool, HelpPrintsTheUsage) {
    const ToolRun run = run_tool({"--help"});
    EXPECT_EQ(run.status, 0);
    // rfind with position 0 finds a match only at the very start, so this checks that standard
    // output begins with the usage line.
    EXPECT_EQ(run.out.rfind("usage: vek_parse_lines [--duration-ms N] [--seed S] [FILE]\n", 0), 0u)
        << run.out;
    EXPECT_EQ(run.err, "");
}

}  // namespace
