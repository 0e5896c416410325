// A season replayed once by the rating's formulas: the standings with each
// player's rating after every game, for the player pages, the rating chart
// and the rating change shown on a game page. Pure functions over games.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "league.h"

namespace vek::league {

struct SeasonHistory {
    std::vector<RankedGame> games;  // in registration order
    // Ranked players first in rank order, then the players still placing
    // (fewer than min_games games) in the same order, with rank 0.
    std::vector<Standing> standings;
    std::size_t ranked = 0;             // how many of standings have a rank
    std::vector<RatingChange> changes;  // in game order
    // By standings index: that player's changes (indices into changes), oldest first.
    std::vector<std::vector<std::uint32_t>> player_changes;

    // The standings index of `battletag`, if it played a rated game.
    std::optional<std::size_t> find_player(std::string_view battletag) const;
    // The index into games of `game_key`, if it is a rated game of the season.
    std::optional<std::size_t> find_game(std::string_view game_key) const;
    // The changes of game `game` (a range of changes).
    std::pair<std::size_t, std::size_t> game_changes(std::size_t game) const;

    std::unordered_map<std::string_view, std::uint32_t> player_index;  // into standings
    std::unordered_map<std::string_view, std::uint32_t> game_index;    // into games
    std::vector<std::uint32_t> game_first_change;  // by game, and one past the last
};

// Replays `games` (in registration order). Players with fewer than
// `min_games` games keep their rating but no rank; with min_games 1 the
// ranks are those of compute_standings.
SeasonHistory replay_season(std::vector<RankedGame> games, long long min_games);

}  // namespace vek::league
