/*
 * Replays a season's games once through compute_standings, which also records one rating change
 * for each rated player in each game. It then moves the players under min_games after the ranked
 * ones, with rank 0, and builds the indices: battletag and game key to position, each player's
 * changes, and each game's first change. The maps hold string_views into the standings' battletags
 * and the games' keys, so they stay valid only while those vectors are unchanged.
 */
#include "history.h"

#include <algorithm>

namespace vek::league {

std::optional<std::size_t> SeasonHistory::find_player(std::string_view battletag) const {
    const auto it = player_index.find(battletag);
    if (it == player_index.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> SeasonHistory::find_game(std::string_view game_key) const {
    const auto it = game_index.find(game_key);
    if (it == game_index.end()) return std::nullopt;
    return it->second;
}

std::pair<std::size_t, std::size_t> SeasonHistory::game_changes(std::size_t game) const {
    // game_first_change has games.size() + 1 entries, so game + 1 is always in range; the pair is
    // half-open.
    return {game_first_change[game], game_first_change[game + 1]};
}

SeasonHistory replay_season(std::vector<RankedGame> games, long long min_games) {
    SeasonHistory out;
    out.games = std::move(games);
    std::vector<Standing> all = compute_standings(out.games, &out.changes);

    // Placing players move after the ranked ones, keeping their order; the
    // ranked ones are numbered again from 1.
    std::stable_partition(all.begin(), all.end(),
                          [min_games](const Standing& s) { return s.games >= min_games; });
    for (std::size_t i = 0; i < all.size(); ++i) {
        // After the partition, ranked players come first, so `ranked` ends as their count. For
        // example, with min_games 3 and games 10, 2, 5 in rating order, the order becomes 10, 5,
        // 2, the ranks 1, 2, 0, and ranked is 2.
        if (all[i].games < min_games) {
            all[i].rank = 0;
        } else {
            all[i].rank = static_cast<int>(i + 1);
            out.ranked = i + 1;
        }
    }
    out.standings = std::move(all);

    out.player_index.reserve(out.standings.size());
    for (std::uint32_t i = 0; i < out.standings.size(); ++i)
        out.player_index.emplace(out.standings[i].battletag, i);
    out.game_index.reserve(out.games.size());
    for (std::uint32_t g = 0; g < out.games.size(); ++g)
        out.game_index.emplace(out.games[g].game_key, g);

    out.player_changes.resize(out.standings.size());
    out.game_first_change.assign(out.games.size() + 1, 0);
    std::size_t next_game = 0;
    for (std::uint32_t c = 0; c < out.changes.size(); ++c) {
        const RatingChange& change = out.changes[c];
        // Changes come in game order, and a game that was left out gets the index of the next
        // change, so its range is empty.
        while (next_game <= change.game)
            out.game_first_change[next_game++] = c;
        const std::string& tag = out.games[change.game].players[change.entry].battletag;
        // Every change belongs to a player who played a rated game, so at() finds the tag.
        out.player_changes[out.player_index.at(tag)].push_back(c);
    }
    while (next_game <= out.games.size())
        out.game_first_change[next_game++] = static_cast<std::uint32_t>(out.changes.size());
    return out;
}

}  // namespace vek::league
