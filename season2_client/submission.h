// Handling one replay file: judge, parse, send, record.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "storage.h"
#include "vek/result.h"

namespace vek::client {

enum class Outcome { skip, busy, unchanged, outdated, retry, uploaded, duplicate, error };
std::string_view to_string(Outcome outcome);

inline constexpr int MAX_RETRY = 3;
inline constexpr std::array<int, 3> RETRY_DELAYS{5, 30, 60};
inline constexpr std::string_view SUBMIT_PATH = "/season2/submit";
inline constexpr std::chrono::milliseconds SUBMIT_TIMEOUT{30000};

// Today's local midnight, seconds since the epoch (from the client's clock).
double _today_start_ts();

// The upload payload text: raw lines, then a non-empty config line, joined with "\n".
std::string build_payload(const GameResult& result);
// gzip (RFC 1952) of `data`.
std::string gzip_compress(std::string_view data);

// Never throws; adds to the sets in place and never saves them.
Outcome process_file(const std::filesystem::path& path, const Settings& settings,
                     std::set<std::string>& uploaded, std::set<std::string>& skipped);

// Forgets every retry schedule (tests).
void reset_retry_state();

// Replaces the send deadline (tests); zero restores SUBMIT_TIMEOUT.
void set_submit_timeout_for_testing(std::chrono::milliseconds timeout);

}  // namespace vek::client
