/*
 * Exercises the client log through open_log, close_log and the log_info, log_warning and log_error
 * calls, then reads the files back with the log_testing helpers. The tests cover records written
 * before opening or after closing, appending to an existing file, escaping of control and
 * non-UTF-8 bytes, rotation of "client.log" into "client.log.1" at LOG_MAX_BYTES, what happens
 * when a rotation fails, and many threads writing at once. Each test wraps its writes in an
 * OpenLog scope, so the log is closed again before the files are read.
 */
#include "log.h"

#include <gtest/gtest.h>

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

#include "log_test.h"
#include "platform/os.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::client;
using vek::testing::read_file;
using vek::testing::TempDir;
using vek::testing::write_file;
using namespace log_testing;

TEST(LogTest, RecordsOutsideAnOpenLogAreDropped) {
    TempDir dir;
    // No log is open yet, so this record must leave no trace; only "inside" may appear in the
    // file.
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
    // The earlier text ends with the platform's own line end, so lines_of reads it back as one
    // whole line.
    write_file(dir.path() / "client.log", "earlier" + std::string(vek::os::line_end()));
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

// A raw line break in a value would start a new line that looks like a record of its own, as the
// first case forges one; every such byte must come out as a visible escape.
TEST(LogTest, ValuesCannotBreakARecord) {
    struct Case {
        std::string value;
        std::string written;
    };
    // The third value is built with an explicit length of 10 because the string literal holds a
    // NUL byte and would otherwise end there.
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
    // The record's full size is the INFO prefix, the message and the line end: 29 + 11 + 1 = 41
    // bytes with "\n", or 42 with "\r\n".
    const std::size_t record = INFO_PREFIX + message.size() + vek::os::line_end().size();
    struct Case {
        const char* name;
        std::size_t existing;
        bool rotates;
    };
    // These sizes sit around the boundary. A total of LOG_MAX_BYTES - 1 stays in the file, a total
    // of exactly LOG_MAX_BYTES rotates, and a file already past the limit rotates too.
    for (const auto& c : {Case{"one byte short", LOG_MAX_BYTES - record - 1, false},
                          Case{"reaches the limit", LOG_MAX_BYTES - record, true},
                          Case{"already past it", LOG_MAX_BYTES + 5, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        prefill(dir.path(), c.existing);
        // An older generation is already present, so a rotation can be seen replacing it.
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
            // After a rotation the current file holds the new record alone.
            EXPECT_EQ(current.size(), record);
        } else {
            EXPECT_EQ(older, "older generation\n");
            // Without rotation the file is the existing bytes plus the record: (LOG_MAX_BYTES -
            // record - 1) + record.
            EXPECT_EQ(current.size(), LOG_MAX_BYTES - 1);
            EXPECT_EQ(current.substr(0, existing.size()), existing);
        }
    }
}

TEST(LogTest, OversizedRecordIsNotRotatedIntoAnEmptyGeneration) {
    TempDir dir;
    write_file(dir.path() / "client.log.1", "older generation\n");
    // The message alone makes the record larger than the limit, even in an empty file.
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

TEST(LogTest, FailedRotationDropsTheRecordAndIsTriedAgain) {
    TempDir dir;
    prefill(dir.path(), LOG_MAX_BYTES - 10);
    const std::string existing = read_file(dir.path() / "client.log");
    // A folder in the way of the older generation makes the rename fail.
    write_file(dir.path() / "client.log.1" / "blocker", "");
    OpenLog log(dir.path());

    ::testing::internal::CaptureStderr();
    // Only 10 bytes are left, so this record is due to rotate; the rename fails, and the record is
    // dropped rather than written past the limit.
    log_info("lost");
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("cannot rotate"), std::string::npos) << reported;
    EXPECT_EQ(read_file(dir.path() / "client.log"), existing);

    // Once the folder is gone, the next record tries the rotation again, and this time it
    // succeeds.
    fs::remove_all(dir.path() / "client.log.1");
    log_info("kept");
    EXPECT_EQ(read_file(dir.path() / "client.log.1"), existing);
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "kept");
}

// All threads share one open log. expect_generations checks that no records were mixed together or
// lost, that each writer's order was kept, and that exactly one rotation happened.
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
