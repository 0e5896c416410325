// Parser entries: replay bytes or line text to the game result record.
// None of them throws, prints or aborts; failures are records with ok false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/lines.h"
#include "vek/result.h"

namespace vek {

inline constexpr int TARGET_SCORE = 12;
inline constexpr std::string_view ERR_NOT_REPLAY = "not a Warcraft III replay";
inline constexpr std::string_view ERR_NO_DATA = "no VEK1 data (old map version?)";
inline constexpr std::string_view ERR_SHORT_HEADER = "truncated replay header";
inline constexpr std::string_view ERR_OUT_OF_MEMORY = "out of memory";

// A game length in whole seconds: duration_ms / 1000 rounded to the nearest
// integer, exact halves to the even neighbour (2500 gives 2, 3500 gives 4).
std::uint64_t duration_seconds(std::uint64_t duration_ms);

// Analyses a snapshot table (shared by both entries).
GameResult _analyze(const SnapTable& snaps, std::vector<std::string> raw_lines,
                    std::uint64_t duration_ms, std::optional<std::uint32_t> randomseed = {},
                    const ConfigMap& config = {});

// A thread count for a replay parse that uses every core the machine reports.
inline constexpr unsigned ALL_CORES = 0;

// Parses a whole replay held in memory. With `threads` 1 (the default) the
// parse runs on the calling thread alone; with more (or ALL_CORES) it
// inflates blocks and computes the file digest on up to that many threads.
// The record is the same either way.
GameResult parse_replay(std::string_view data, unsigned threads = 1);

// Reads the file at `path` and parses it. When the file cannot be read,
// returns nothing and sets `read_error` to a short reason.
std::optional<GameResult> parse_replay_file(const std::filesystem::path& path,
                                            std::string& read_error, unsigned threads = 1);

// Parses uploaded line text (status lines and the configuration line).
GameResult parse_vek(std::string_view text, std::uint64_t duration_ms = 0,
                     std::optional<std::uint32_t> randomseed = {});

}  // namespace vek
