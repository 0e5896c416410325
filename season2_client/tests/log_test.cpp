#include "log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::client;
using vek::testing::read_file;
using vek::testing::TempDir;
using vek::testing::write_file;

// The start of a record, up to its message.
const std::regex RECORD_START(
    R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) (INFO|WARNING|ERROR) )");
// Date, time, level and the space before the message of an INFO record.
constexpr std::size_t INFO_PREFIX = 29;

std::vector<std::string> lines_of(const fs::path& path) {
    std::string text = read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last record of " << path << " has no line end";
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Splits a record line into its fields (the eight of the start, then the
// message); fails the test when the line does not begin like a record.
std::vector<std::string> fields_of(const std::string& line) {
    std::smatch match;
    // Only the start goes through the pattern: messages may be very long.
    std::string start = line.substr(0, 40);
    if (!std::regex_search(start, match, RECORD_START, std::regex_constants::match_continuous)) {
        ADD_FAILURE() << "not a record: " << line.substr(0, 200);
        return std::vector<std::string>(10);
    }
    std::vector<std::string> fields(match.begin(), match.end());
    fields.push_back(line.substr(static_cast<std::size_t>(match.length(0))));
    return fields;
}

std::string message_of(const std::string& line) {
    return fields_of(line)[9];
}

// Opens the log in a folder for the test's lifetime.
class OpenLog {
  public:
    explicit OpenLog(const fs::path& folder) {
        std::string error;
        EXPECT_TRUE(open_log(folder, error)) << error;
    }
    ~OpenLog() { close_log(); }
};

// Prefills "client.log" with `size` bytes of whole lines.
void prefill(const fs::path& folder, std::size_t size) {
    std::string text;
    while (text.size() + 60 <= size)
        text += std::string(59, 'p') + "\n";
    if (text.size() < size) text += std::string(size - text.size() - 1, 'q') + "\n";
    write_file(folder / "client.log", text.substr(0, size));
}

// A fixed zone nine hours east of UTC, without summer time, for one test.
class FixedZone {
  public:
    FixedZone() {
        env_.emplace(std::map<std::string, std::optional<std::string>>{{"TZ", "KST-9"}});
        ::tzset();
    }
    ~FixedZone() {
        env_.reset();
        ::tzset();
    }

  private:
    std::optional<vek::testing::ScopedEnv> env_;
};

TEST(LogTest, RecordHasLocalTimeMillisecondsAndLevel) {
    FixedZone zone;
    TempDir dir;
    using namespace std::chrono;
    auto before = floor<milliseconds>(system_clock::now());
    {
        OpenLog log(dir.path());
        log_info("시작");
        log_warning("느림");
        log_error("실패");
    }
    auto after = system_clock::now();

    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"INFO", "시작"}, {"WARNING", "느림"}, {"ERROR", "실패"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto match = fields_of(lines[i]);
        EXPECT_EQ(match[8], expected[i].first);
        EXPECT_EQ(match[9], expected[i].second);
        std::tm fields{};
        fields.tm_year = std::stoi(match[1]) - 1900;
        fields.tm_mon = std::stoi(match[2]) - 1;
        fields.tm_mday = std::stoi(match[3]);
        fields.tm_hour = std::stoi(match[4]);
        fields.tm_min = std::stoi(match[5]);
        fields.tm_sec = std::stoi(match[6]);
        auto stamp = system_clock::from_time_t(::timegm(&fields) - 9 * 3600) +
                     milliseconds(std::stoi(match[7]));
        EXPECT_LE(before, stamp) << lines[i];
        EXPECT_LE(stamp, after) << lines[i];
    }
}

TEST(LogTest, RecordsOutsideAnOpenLogAreDropped) {
    TempDir dir;
    log_info("before");
    {
        OpenLog log(dir.path());
        log_info("inside");
    }
    log_error("after");
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "inside");
}

TEST(LogTest, OpenAppendsToAnExistingLog) {
    TempDir dir;
    write_file(dir.path() / "client.log", "earlier\n");
    {
        OpenLog log(dir.path());
        log_info("later");
    }
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(message_of(lines[1]), "later");
}

TEST(LogTest, OpenFailsInAMissingFolder) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(open_log(dir.path() / "missing", error));
    EXPECT_FALSE(error.empty());
}

TEST(LogTest, ValuesCannotBreakARecord) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"reply\n2026-01-01 00:00:00,000 ERROR forged",
         "reply\\n2026-01-01 00:00:00,000 ERROR forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("\x1b[31m\x7f\0z\x0b\x0c", 10), "\\x1b[31m\\x7f\\x00z\\x0b\\x0c"},
        // Valid non-ASCII text and backslashes stay as they are.
        {"C:\\Users\\철수\\Documents\\é", "C:\\Users\\철수\\Documents\\é"},
        // Bytes that are not UTF-8: stray, overlong, surrogate, cut short.
        {"\xff\xfe|\xc0\xaf|\xed\xa0\x80|\xe2\x82",
         "\\xff\\xfe|\\xc0\\xaf|\\xed\\xa0\\x80|\\xe2\\x82"},
        // Line breaks outside ASCII: next line, line and paragraph separators.
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9"
         "d",
         "a\\u0085b\\u2028c\\u2029d"},
        // The other C1 controls: U+009B starts a terminal command.
        {"\xc2\x80|\xc2\x9b[2J|\xc2\x9f", "\\u0080|\\u009b[2J|\\u009f"},
    };
    TempDir dir;
    {
        OpenLog log(dir.path());
        for (const auto& c : cases)
            log_error(c.value);
    }
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(message_of(lines[i]), cases[i].written);
}

TEST(LogTest, RotatesWhenSizePlusRecordWouldReachTheLimit) {
    const std::string message = "upload done";
    const std::size_t record = INFO_PREFIX + message.size() + 1;
    struct Case {
        const char* name;
        std::size_t existing;
        bool rotates;
    };
    for (const auto& c : {Case{"one byte short", LOG_MAX_BYTES - record - 1, false},
                          Case{"reaches the limit", LOG_MAX_BYTES - record, true},
                          Case{"already past it", LOG_MAX_BYTES + 5, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        prefill(dir.path(), c.existing);
        write_file(dir.path() / "client.log.1", "older generation\n");
        const std::string existing = read_file(dir.path() / "client.log");
        {
            OpenLog log(dir.path());
            log_info(message);
        }
        auto current = read_file(dir.path() / "client.log");
        auto older = read_file(dir.path() / "client.log.1");
        if (c.rotates) {
            EXPECT_EQ(older, existing);
            EXPECT_EQ(current.size(), record);
        } else {
            EXPECT_EQ(older, "older generation\n");
            EXPECT_EQ(current.size(), LOG_MAX_BYTES - 1);
            EXPECT_EQ(current.substr(0, existing.size()), existing);
        }
    }
}

TEST(LogTest, OversizedRecordIsNotRotatedIntoAnEmptyGeneration) {
    TempDir dir;
    write_file(dir.path() / "client.log.1", "older generation\n");
    const std::string huge(LOG_MAX_BYTES, 'h');
    {
        OpenLog log(dir.path());
        log_info(huge);
        log_info("next");
    }
    // The empty log is written to, not rotated; the record after it rotates.
    auto older = lines_of(dir.path() / "client.log.1");
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(message_of(older[0]), huge);
    auto current = lines_of(dir.path() / "client.log");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(message_of(current[0]), "next");
}

TEST(LogTest, ReopensInsteadOfRotatingAgainAfterAnotherProcessRotated) {
    TempDir dir;
    prefill(dir.path(), LOG_MAX_BYTES - 100);
    const std::string first_generation = read_file(dir.path() / "client.log");
    OpenLog log(dir.path());

    pid_t other = ::fork();
    if (other == 0) {
        std::string error;
        if (!open_log(dir.path(), error)) ::_exit(1);
        log_info("other process " + std::string(100, 'o'));
        close_log();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(read_file(dir.path() / "client.log.1"), first_generation);

    // This process's open file is now "client.log.1" and nearly full.
    log_info("this process");
    EXPECT_EQ(read_file(dir.path() / "client.log.1"), first_generation);
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "other process " + std::string(100, 'o'));
    EXPECT_EQ(message_of(lines[1]), "this process");
}

TEST(LogTest, FailedRotationDropsTheRecordAndIsTriedAgain) {
    TempDir dir;
    prefill(dir.path(), LOG_MAX_BYTES - 10);
    const std::string existing = read_file(dir.path() / "client.log");
    // A folder in the way of the older generation makes the rename fail.
    write_file(dir.path() / "client.log.1" / "blocker", "");
    OpenLog log(dir.path());

    ::testing::internal::CaptureStderr();
    log_info("lost");
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("cannot rotate"), std::string::npos) << reported;
    EXPECT_EQ(read_file(dir.path() / "client.log"), existing);

    fs::remove_all(dir.path() / "client.log.1");
    log_info("kept");
    EXPECT_EQ(read_file(dir.path() / "client.log.1"), existing);
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "kept");
}

TEST(LogTest, FailedWriteIsReportedAndTheClientGoesOn) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    fs::create_symlink("/dev/full", dir.path() / "client.log");
    OpenLog log(dir.path());
    ::testing::internal::CaptureStderr();
    log_error("disk full");
    log_error("still full");
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("cannot write"), std::string::npos) << reported;
    EXPECT_NE(reported.find("cannot write", reported.find("cannot write") + 1), std::string::npos);
}

// What "writer W record R <padding>" records from several writers left behind:
// only the two generations, every line one whole record, every record once
// and in its writer's order, and the rotation at the size rule.
void expect_generations(const fs::path& folder, int writers, int records) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    names.erase("client.log.lock");
    EXPECT_EQ(names, (std::set<std::string>{"client.log", "client.log.1"}));

    auto older = lines_of(folder / "client.log.1");
    auto current = lines_of(folder / "client.log");
    auto older_size = fs::file_size(folder / "client.log.1");
    EXPECT_LT(older_size, LOG_MAX_BYTES);
    EXPECT_LT(fs::file_size(folder / "client.log"), LOG_MAX_BYTES);
    ASSERT_FALSE(current.empty());
    EXPECT_GE(older_size + current[0].size() + 1, LOG_MAX_BYTES);

    const std::regex body(R"(writer (\d+) record (\d+) x+)");
    std::map<int, int> next;
    std::size_t total = 0;
    for (const auto* lines : {&older, &current}) {
        for (const auto& line : *lines) {
            std::smatch match;
            std::string message = message_of(line);
            ASSERT_TRUE(std::regex_match(message, match, body)) << line;
            int writer = std::stoi(match[1]);
            ASSERT_EQ(std::stoi(match[2]), next[writer]) << "writer " << writer;
            ++next[writer];
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<std::size_t>(writers * records));
    for (int writer = 0; writer < writers; ++writer)
        EXPECT_EQ(next[writer], records);
}

std::string record_text(int writer, int record) {
    return "writer " + std::to_string(writer) + " record " + std::to_string(record) + " " +
           std::string(60, 'x');
}

TEST(LogTest, FourProcessesAppendingAcrossTheLimit) {
    constexpr int WRITERS = 4, RECORDS = 3000;  // about 1.3 MB in all: one rotation
    TempDir dir;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < WRITERS; ++writer) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)!::read(gate[0], &c, 1);  // all start together when the gate closes
            std::string error;
            if (!open_log(dir.path(), error)) ::_exit(1);
            for (int record = 0; record < RECORDS; ++record)
                log_info(record_text(writer, record));
            close_log();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_generations(dir.path(), WRITERS, RECORDS);
}

TEST(LogTest, ThreadsOfOneProcessAppendingAcrossTheLimit) {
    constexpr int WRITERS = 4, RECORDS = 3000;
    TempDir dir;
    {
        OpenLog log(dir.path());
        std::vector<std::thread> threads;
        for (int writer = 0; writer < WRITERS; ++writer)
            threads.emplace_back([writer] {
                for (int record = 0; record < RECORDS; ++record)
                    log_info(record_text(writer, record));
            });
        for (auto& thread : threads)
            thread.join();
    }
    expect_generations(dir.path(), WRITERS, RECORDS);
}

}  // namespace
