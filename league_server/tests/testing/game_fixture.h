// One game of ten players as each of their clients records it: the same
// status lines in every replay, each replay as long as its player stayed.
// Built with the parser's own fixture writer, for the end-to-end tests and
// the submit benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek::league::testing {

inline constexpr int PLAYERS = 10;  // pids 1 to 10; 1 to 5 play on team 1
inline constexpr std::string_view RANKED_CONFIG = "VEKC|target=12|noitem=0|version=2.1";

struct GameSpec {
    std::uint32_t seed = 1;
    std::vector<std::string> battletags;  // by pid, from 1; PLAYERS of them
    long long team1_score = 12;           // at the last snapshot
    long long team2_score = 9;
    int snapshots = 21;                       // the last one is the end snapshot
    std::optional<long long> end_winner = 1;  // the end snapshot names it; none: no end record
    std::optional<long long> leaver;          // a pid absent after leave_seq
    int leave_seq = 0;
    std::string config_line = std::string(RANKED_CONFIG);  // empty: none
};

// Ten distinct battletags; `salt` tells the players of different games apart.
std::vector<std::string> battletags(const std::string& salt);

// A ranked game of 21 snapshots won 12:9 by team 1, between the ten players
// of battletags(salt).
GameSpec game_spec(std::uint32_t seed, const std::string& salt = "");

// The status lines of snapshots 1 to `last_seq`, as the map writes them.
std::vector<std::string> status_lines(const GameSpec& spec, int last_seq);

// The replay a player's client records when it stops after snapshot
// `last_seq`: the game start record with the seed, the configuration line,
// the status lines, and the game's length `duration_ms`.
std::string replay(const GameSpec& spec, int last_seq, std::uint32_t duration_ms);

// One replay for each player, by pid from 1: the leaver's ends with their
// last snapshot, the others' with the game, each a few seconds longer than
// the one before (players leave the score screen at different times).
// `cut_before_end` lists pids whose replay lost the last snapshot.
std::vector<std::string> player_replays(const GameSpec& spec,
                                        const std::vector<long long>& cut_before_end = {});

// The line text the client sends for the whole game: the status lines of
// every snapshot, then the configuration line; and its gzip payload.
std::string line_text(const GameSpec& spec);
std::string payload(const GameSpec& spec);

// A game of as many snapshots as keep its line text within
// `max_text_bytes` (the server's text cap: the largest upload it takes).
GameSpec largest_game(std::uint32_t seed, std::size_t max_text_bytes);

// The duration_ms of a player's full replay in player_replays().
std::uint32_t full_duration_ms(const GameSpec& spec, long long pid);

}  // namespace vek::league::testing
