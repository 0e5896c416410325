// The server's HTML pages, in Korean, rendered on the server with a little
// CSS and no script. Every text that came from a store, a player or the
// settings goes through html_escape here, the one place that writes HTML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "league.h"
#include "store.h"

namespace vek::league {

std::string html_escape(std::string_view text);

// One line of the recent games beside the standings.
struct GameLine {
    std::string game_key;
    std::string score;   // "T1:T2"
    std::string winner;  // "1", "2" or ""
    bool is_valid = false;
    std::int64_t registered_at_us = 0;
};
// The line of a stored game (its record from stored_record).
GameLine game_line(const StoredGame& game, const nlohmann::json& record);

// A stored game's record parsed for display: integers too long for 64 bits
// come as their exact decimal text.
nlohmann::json stored_record(const StoredGame& game);

// `min_score`: the score a ranked game must reach, named under the table.
std::string standings_page(const std::string& season_name, const std::vector<Standing>& players,
                           const std::vector<GameLine>& recent, long long min_score);

std::string game_page(const StoredGame& game, const nlohmann::json& record);

struct DownloadFile {
    std::string name;
    std::uintmax_t size = 0;
    std::string sha256;
};
// `version` and `notes` from the manifest, when it names them.
std::string download_page(const std::vector<DownloadFile>& files,
                          const std::optional<std::string>& version,
                          const std::optional<std::string>& notes);

// A short page for 404 and other plain answers a browser may meet.
std::string message_page(std::string_view title, std::string_view message);

}  // namespace vek::league
