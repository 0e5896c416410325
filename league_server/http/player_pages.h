// The player pages, their JSON twin and the player search, drawn from the
// season as the standings cache replayed it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "history.h"
#include "pages.h"

namespace vek::league {

// What a player page shows of a game beyond the replayed season, read
// from its stored record: the score, and each player's servant and level
// in the record's order (that of RankedGame::players).
struct GameDetail {
    std::string score;  // "T1:T2"
    std::vector<std::string> servants;
    std::vector<std::string> levels;
};
GameDetail game_detail(const nlohmann::json& record);

// One player's line of the standings JSON; a player still placing has a null rank.
nlohmann::ordered_json standing_json(const Standing& s);

inline constexpr int HISTORY_PAGE = 50;  // games a page of a match history
inline constexpr int SEARCH_MAX = 50;    // tags a search lists

// `details` holds the detail of each of the player's games, oldest first (as
// SeasonHistory::player_changes); `page` counts from 1, newest games first.
std::string player_page(const SeasonHistory& season, const SeasonPlace& place, std::size_t player,
                        const std::vector<std::shared_ptr<const GameDetail>>& details, int page);
std::string player_json(const SeasonHistory& season, const SeasonPlace& place, std::size_t player,
                        const std::vector<std::shared_ptr<const GameDetail>>& details);

// The standings indices of the tags that contain `query`, ASCII letters
// in either case, everything else (Hangul too) by code point; at most
// SEARCH_MAX, in standings order.
std::vector<std::size_t> search_players(const SeasonHistory& season, std::string_view query);
std::string search_page(const SeasonHistory& season, const SeasonPlace& place,
                        std::string_view query, const std::vector<std::size_t>& found);

// The 404 page of a tag with no games in the season.
std::string unknown_player_page(std::string_view battletag, const SeasonPlace& place);

}  // namespace vek::league
