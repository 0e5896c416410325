// The client's log: "client.log" in the application folder, one record per
// line, rotated to "client.log.1" near 1,000,000 bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vek::client {

inline constexpr std::string_view LOG_FILE = "client.log";
inline constexpr std::size_t LOG_MAX_BYTES = 1'000'000;

// Opens (appends to) the log in `folder`. On failure returns false and sets `error`.
bool open_log(const std::filesystem::path& folder, std::string& error);

// Closes the log; records after this are dropped.
void close_log();

// From now on every record also goes to standard error as it is written
// (the console mode's view of the log); the file log is unchanged.
void set_log_echo(bool on);

void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

}  // namespace vek::client
