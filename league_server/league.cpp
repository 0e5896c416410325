#include "league.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vek::league {

namespace {

constexpr double MU0 = 25.0;
constexpr double SIGMA0 = MU0 / 3.0;
constexpr double BETA = SIGMA0 / 2.0;
constexpr double KAPPA = 0.0001;

// A value clamped to the signed 64-bit range.
long long _clamp64(const BigInt& value) {
    if (const std::optional<long long> small = value.to_int64()) return *small;
    return value.negative() ? std::numeric_limits<long long>::min()
                            : std::numeric_limits<long long>::max();
}

// a + b, held at the end of the 64-bit range instead of overflowing.
long long _saturating_add(long long a, long long b) {
    long long sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}

// One player's running figures while the games are replayed: the row it
// will have, with the variance and the last game it took part in.
struct Tally {
    Standing row;
    double sigma2 = SIGMA0 * SIGMA0;
    std::uint64_t last_game = 0;  // 1 + the index of that game
};

struct Member {
    std::uint32_t index;  // into the tallies
    const GamePlayer* player;
};

// Weng and Lin's Bradley-Terry full-pair update for two teams; `team1_won`
// gives the outcome.
void _rate(std::vector<Tally>& tallies, const std::vector<Member>& team1,
           const std::vector<Member>& team2, bool team1_won) {
    double mu1 = 0, mu2 = 0, s1 = 0, s2 = 0;
    for (const Member& m : team1) {
        mu1 += tallies[m.index].row.mu;
        s1 += tallies[m.index].sigma2;
    }
    for (const Member& m : team2) {
        mu2 += tallies[m.index].row.mu;
        s2 += tallies[m.index].sigma2;
    }
    const double c = std::sqrt(s1 + s2 + 2 * BETA * BETA);
    // p1 = e^(mu1/c) / (e^(mu1/c) + e^(mu2/c)), with the exponent never
    // positive so that neither p1 nor p2 = 1 - p1 loses its digits.
    const double d = (mu1 - mu2) / c;
    const double e = std::exp(-std::abs(d));
    const double p_high = 1 / (1 + e);
    const double p_low = e / (1 + e);
    const double p1 = d >= 0 ? p_high : p_low;
    const double p2 = d >= 0 ? p_low : p_high;

    const auto update = [&](const std::vector<Member>& team, double team_sigma2, double p,
                            double s) {
        const double omega = team_sigma2 / c * (s - p);
        const double delta = std::sqrt(team_sigma2) / c * team_sigma2 / (c * c) * p1 * p2;
        for (const Member& m : team) {
            Tally& t = tallies[m.index];
            const double share = t.sigma2 / team_sigma2;
            t.row.mu += share * omega;
            t.sigma2 *= std::max(1 - share * delta, KAPPA);
        }
    };
    update(team1, s1, p1, team1_won ? 1 : 0);
    update(team2, s2, p2, team1_won ? 0 : 1);
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::inserted:
            return "inserted";
        case Verdict::updated:
            return "updated";
        case Verdict::duplicate_file:
            return "duplicate_file";
        case Verdict::duplicate_game:
            return "duplicate_game";
    }
    return "inserted";
}

bool is_valid(const GameResult& record, long long min_score) {
    if (!record.ok || record.is_ranked != 1 || !record.winner_team) return false;
    if (*record.winner_team != BigInt(1) && *record.winner_team != BigInt(2)) return false;
    return std::max(record.team1_score, record.team2_score) >= BigInt(min_score);
}

Upload make_upload(const GameResult& record, std::string payload_gz, long long min_score) {
    Upload upload;
    upload.game_key = record.game_key;
    upload.content_sha256 = record.file_sha256.value_or("");
    upload.record_json = to_json(record, {.raw_lines = false, .compact = true});
    upload.payload_gz = std::move(payload_gz);
    upload.completeness = {record.is_complete, record.snapshot_count, record.duration_ms};
    upload.score = record.team1_score.to_string() + ":" + record.team2_score.to_string();
    upload.is_valid = is_valid(record, min_score);
    if (record.winner_team) upload.winner_team = record.winner_team->to_int64();
    upload.players.reserve(record.players.size());
    for (const PlayerEntry& p : record.players) {
        upload.players.push_back({p.battletag, _clamp64(p.team), _clamp64(p.kills),
                                  _clamp64(p.deaths), _clamp64(p.assists), p.left_early != 0});
    }
    return upload;
}

// Games that no rule can rate are left out whole: a game whose winner is
// not team 1 or 2, and a game with no player on one of the two teams (there
// is no opponent to be measured against). A battletag takes part in a game
// once, with its first entry on team 1 or 2 in the record's order; its later
// entries in that game (a forged upload can repeat a tag, even across the
// teams) are ignored. So every team that is rated holds distinct players
// with sigma^2 > 0, and no division is by zero.
std::vector<Standing> compute_standings(const std::vector<RankedGame>& games) {
    std::vector<Tally> tallies;
    std::unordered_map<std::string_view, std::uint32_t> index_of;
    std::vector<Member> team1, team2;

    for (std::size_t g = 0; g < games.size(); ++g) {
        const RankedGame& game = games[g];
        if (game.winner_team != 1 && game.winner_team != 2) continue;
        team1.clear();
        team2.clear();
        for (const GamePlayer& p : game.players) {
            if (p.team != 1 && p.team != 2) continue;
            const auto [it, added] =
                index_of.try_emplace(p.battletag, static_cast<std::uint32_t>(tallies.size()));
            if (added) {
                tallies.emplace_back();
                tallies.back().row.battletag = p.battletag;
                tallies.back().row.mu = MU0;
            }
            Tally& t = tallies[it->second];
            if (t.last_game == g + 1) continue;  // the tag's second entry in this game
            t.last_game = g + 1;
            (p.team == 1 ? team1 : team2).push_back({it->second, &p});
        }
        if (team1.empty() || team2.empty()) continue;

        _rate(tallies, team1, team2, game.winner_team == 1);
        for (const auto* team : {&team1, &team2}) {
            const bool won = (team == &team1) == (game.winner_team == 1);
            for (const Member& m : *team) {
                Standing& row = tallies[m.index].row;
                row.games = _saturating_add(row.games, 1);
                long long& outcome = won ? row.wins : row.losses;
                outcome = _saturating_add(outcome, 1);
                row.kills = _saturating_add(row.kills, m.player->kills);
                row.deaths = _saturating_add(row.deaths, m.player->deaths);
                row.assists = _saturating_add(row.assists, m.player->assists);
                if (m.player->left_early) row.left_early = _saturating_add(row.left_early, 1);
            }
        }
    }

    std::vector<Standing> out;
    out.reserve(tallies.size());
    for (Tally& t : tallies) {
        if (t.row.games == 0) continue;  // seen only in games that were left out
        t.row.sigma = std::sqrt(t.sigma2);
        t.row.rating = t.row.mu - 3 * t.row.sigma;
        out.push_back(std::move(t.row));
    }
    std::sort(out.begin(), out.end(), [](const Standing& a, const Standing& b) {
        if (a.rating != b.rating) return a.rating > b.rating;
        if (a.wins != b.wins) return a.wins > b.wins;
        return a.battletag < b.battletag;  // char_traits<char> compares bytes as unsigned
    });
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].rank = static_cast<int>(i + 1);
    return out;
}

}  // namespace vek::league
