// What log_test.cpp and log_posix_test.cpp share: log files read back as
// records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "platform/os.h"
#include "test_support.h"

namespace log_testing {

namespace fs = std::filesystem;
using namespace vek::client;
using vek::testing::read_file;
using vek::testing::write_file;

// The start of a record, up to its message.
inline const std::regex RECORD_START(
    R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) (INFO|WARNING|ERROR) )");
// Date, time, level and the space before the message of an INFO record.
inline constexpr std::size_t INFO_PREFIX = 29;

// The lines of a log file, each ended by the platform's line end.
inline std::vector<std::string> lines_of(const fs::path& path) {
    const std::string text = read_file(path);
    const std::string_view end_of_line = vek::os::line_end();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(end_of_line, start);
        EXPECT_NE(end, std::string::npos) << "the last record of " << path << " has no line end";
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + end_of_line.size();
    }
    return lines;
}

// Splits a record line into its fields (the eight of the start, then the
// message); fails the test when the line does not begin like a record.
inline std::vector<std::string> fields_of(const std::string& line) {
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

inline std::string message_of(const std::string& line) {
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
inline void prefill(const fs::path& folder, std::size_t size) {
    std::string text;
    while (text.size() + 60 <= size)
        text += std::string(59, 'p') + "\n";
    if (text.size() < size) text += std::string(size - text.size() - 1, 'q') + "\n";
    write_file(folder / "client.log", text.substr(0, size));
}

// What "writer W record R <padding>" records from several writers left behind:
// only the two generations, every line one whole record, every record once
// and in its writer's order, and the rotation at the size rule.
inline void expect_generations(const fs::path& folder, int writers, int records) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    names.erase("client.log.lock");
    EXPECT_EQ(names, (std::set<std::string>{"client.log", "client.log.1"}));

    auto older = lines_of(folder / "client.log.1");
    auto current = lines_of(folder / "client.log");
    auto older_size = fs::file_size(folder / "client.log.1");
    EXPECT_LT(older_size, LOG_MAX_BYTES);
    EXPECT_LT(fs::file_size(folder / "client.log"), LOG_MAX_BYTES);
    ASSERT_FALSE(current.empty());
    EXPECT_GE(older_size + current[0].size() + vek::os::line_end().size(), LOG_MAX_BYTES);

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

inline std::string record_text(int writer, int record) {
    return "writer " + std::to_string(writer) + " record " + std::to_string(record) + " " +
           std::string(60, 'x');
}

}  // namespace log_testing
