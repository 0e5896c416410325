// A season for the standings' benchmarks: 100,000 5v5 games between 10,000
// players drawn at random (seeded), ten distinct a game.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "league.h"

namespace vek::bench {

// Count of distinct player tags; each game draws its ten players as indexes into them.
inline constexpr int SEASON_PLAYERS = 10'000;
inline constexpr int SEASON_GAMES = 100'000;

// The games are built once, on the first call, from a fixed seed, so every call and every run sees
// the same season.
inline const std::vector<league::RankedGame>& season() {
    static const std::vector<league::RankedGame> games = [] {
        std::vector<std::string> tags;
        for (int i = 0; i < SEASON_PLAYERS; ++i)
            tags.push_back("player" + std::to_string(i) + "#" + std::to_string(1000 + i % 9000));
        // Every draw below comes from this one state, so changing the order or number of draws
        // changes every later game.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        std::vector<league::RankedGame> out;
        out.reserve(SEASON_GAMES);
        for (int g = 0; g < SEASON_GAMES; ++g) {
            league::RankedGame game;
            game.game_key = std::to_string(g);
            game.registered_at_us = g;
            // An even draw makes team 1 the winner, an odd one team 2.
            game.winner_team = next(state) % 2 == 0 ? 1 : 2;
            std::vector<int> picked;
            // A player already drawn is drawn again, so a game always has ten distinct players.
            while (picked.size() < 10) {
                const int p = static_cast<int>(next(state) % SEASON_PLAYERS);
                if (std::find(picked.begin(), picked.end(), p) == picked.end()) picked.push_back(p);
            }
            // The first five picked are team 1, the rest team 2. One draw r gives three counts of
            // 0 to 29 (r, r >> 8, r >> 16) and a flag that is true when (r >> 24) % 20 == 0, about
            // one player in twenty.
            for (std::size_t k = 0; k < picked.size(); ++k) {
                const std::uint64_t r = next(state);
                game.players.push_back(league::GamePlayer{
                    tags[static_cast<std::size_t>(picked[k])], k < 5 ? 1 : 2,
                    static_cast<long long>(r % 30), static_cast<long long>((r >> 8) % 30),
                    static_cast<long long>((r >> 16) % 30), (r >> 24) % 20 == 0});
            }
            out.push_back(std::move(game));
        }
        return out;
    }();
    return games;
}

}  // namespace vek::bench
