#include "league.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <utility>

#include "vek/line_list.h"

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

// A count that stops at the top of its range.
template <typename Count>
void _bump(Count& count) {
    if (count < std::numeric_limits<Count>::max()) ++count;
}

// One player's figures while the games are replayed, in one cache line:
// every player of every game reads and writes them at a place of its own.
// Games, wins and early leaves fit 32 bits for any list of games a machine
// can hold (and stop at the top); losses are games - wins.
struct alignas(64) Player {
    double mu = MU0;
    double sigma2 = SIGMA0 * SIGMA0;
    long long kills = 0;
    long long deaths = 0;
    long long assists = 0;
    std::uint64_t last_game = 0;  // 1 + the index of the last game it took part in
    std::uint32_t games = 0;
    std::uint32_t wins = 0;
    std::uint32_t left_early = 0;
};

struct Member {
    std::uint32_t index;  // into the players
    const GamePlayer* player;
};

// Battletags to dense indices from 0, in order of first sight. An
// open-addressing table of (hash, index) over one buffer that holds every
// tag's bytes: a look-up reads two small arrays, where a map of strings
// would follow nodes into strings scattered over the games.
class TagIndex {
  public:
    TagIndex() : slots_(1024) {}

    // A hash of 8-byte words with a multiply-xorshift mix, keyed once per
    // process: battletags come from uploads, and unkeyed, a forger could pick
    // tags that all land in one run of slots and make every look-up slow.
    static std::uint64_t hash(std::string_view text) {
        static const std::uint64_t key = [] {
            std::random_device random;
            return (std::uint64_t{random()} << 32) ^ random();
        }();
        std::uint64_t h = key ^ text.size();
        const auto mix = [&h](std::uint64_t word) {
            h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        };
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            mix(word);
        }
        if (i < text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, text.size() - i);
            mix(word);
        }
        h = (h ^ (h >> 29)) * 0x94D049BB133111EBull;
        return h ^ (h >> 32);
    }

    // Starts loading the slot where a look-up of hash `h` begins.
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

    // The index of `tag`, whose hash is `h`; `added` is set when the tag is new.
    std::uint32_t find_or_add(std::string_view tag, std::uint64_t h, bool& added) {
        const auto check = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot slot = slots_[i];
            if (slot.index_plus_one == 0) break;
            if (slot.check == check && tags_[slot.index_plus_one - 1] == tag) {
                added = false;
                return slot.index_plus_one - 1;
            }
        }
        added = true;
        const auto index = static_cast<std::uint32_t>(tags_.size());
        tags_.push_back(tag);
        hashes_.push_back(h);
        if (tags_.size() * 2 > slots_.size()) {
            _grow();
        } else {
            _place(h, index);
        }
        return index;
    }

    std::string_view operator[](std::uint32_t index) const { return tags_[index]; }

  private:
    struct Slot {
        std::uint32_t check = 0;           // the hash's high half
        std::uint32_t index_plus_one = 0;  // 0: empty
    };

    void _place(std::uint64_t h, std::uint32_t index) {
        std::size_t i = h & (slots_.size() - 1);
        while (slots_[i].index_plus_one != 0)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {static_cast<std::uint32_t>(h >> 32), index + 1};
    }

    void _grow() {
        slots_.assign(slots_.size() * 2, Slot{});
        for (std::uint32_t k = 0; k < hashes_.size(); ++k)
            _place(hashes_[k], k);
    }

    std::vector<Slot> slots_;  // a power of two, at most half full
    LineList tags_;            // by index
    std::vector<std::uint64_t> hashes_;
};

// Weng and Lin's Bradley-Terry full-pair update for two teams; `team1_won`
// gives the outcome.
void _rate(std::vector<Player>& players, const std::vector<Member>& team1,
           const std::vector<Member>& team2, bool team1_won) {
    double mu1 = 0, mu2 = 0, s1 = 0, s2 = 0;
    for (const Member& m : team1) {
        mu1 += players[m.index].mu;
        s1 += players[m.index].sigma2;
    }
    for (const Member& m : team2) {
        mu2 += players[m.index].mu;
        s2 += players[m.index].sigma2;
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
            Player& t = players[m.index];
            const double share = t.sigma2 / team_sigma2;
            t.mu += share * omega;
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
        case Verdict::removed:
            return "removed";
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
std::vector<Standing> compute_standings(const std::vector<RankedGame>& games,
                                        std::vector<RatingChange>* changes) {
    TagIndex tags;
    std::vector<Player> players;  // by tag index
    struct Entry {
        const GamePlayer* player;
        std::uint64_t hash;
        std::uint32_t index;
    };
    // Hashes the entries of a game on teams 1 and 2 into `out` and starts
    // loading their slots.
    const auto hash_game = [&tags](const RankedGame& game, std::vector<Entry>& out) {
        out.clear();
        if (game.winner_team != 1 && game.winner_team != 2) return;
        for (const GamePlayer& p : game.players) {
            if (p.team != 1 && p.team != 2) continue;
            out.push_back({&p, TagIndex::hash(p.battletag), 0});
            tags.prefetch(out.back().hash);
        }
    };
    std::vector<Entry> entries, next_entries;
    std::vector<Member> team1, team2;

    if (!games.empty()) hash_game(games[0], next_entries);
    for (std::size_t g = 0; g < games.size(); ++g) {
        const RankedGame& game = games[g];
        // The look-ups go in steps, each starting every load it needs before
        // waiting on the first: the next game's hashes and slots, then this
        // game's players.
        entries.swap(next_entries);
        if (g + 1 < games.size()) hash_game(games[g + 1], next_entries);
        if (entries.empty()) continue;
        for (Entry& e : entries) {
            bool added = false;
            e.index = tags.find_or_add(e.player->battletag, e.hash, added);
            if (added) players.emplace_back();
            __builtin_prefetch(&players[e.index]);
        }
        team1.clear();
        team2.clear();
        for (const Entry& e : entries) {
            Player& p = players[e.index];
            if (p.last_game == g + 1) continue;  // the tag's later entry in this game
            p.last_game = g + 1;
            (e.player->team == 1 ? team1 : team2).push_back({e.index, e.player});
        }
        if (team1.empty() || team2.empty()) continue;

        const std::size_t first_change = changes ? changes->size() : 0;
        const auto rating = [&players](const Member& m) {
            return players[m.index].mu - 3 * std::sqrt(players[m.index].sigma2);
        };
        if (changes)
            for (const auto* team : {&team1, &team2})
                for (const Member& m : *team)
                    changes->push_back({static_cast<std::uint32_t>(g),
                                        static_cast<std::uint32_t>(m.player - game.players.data()),
                                        rating(m), 0});
        _rate(players, team1, team2, game.winner_team == 1);
        if (changes) {
            std::size_t c = first_change;
            for (const auto* team : {&team1, &team2})
                for (const Member& m : *team)
                    (*changes)[c++].after = rating(m);
        }
        for (const auto* team : {&team1, &team2}) {
            const bool won = (team == &team1) == (game.winner_team == 1);
            for (const Member& m : *team) {
                Player& p = players[m.index];
                _bump(p.games);
                if (won) _bump(p.wins);
                p.kills = _saturating_add(p.kills, m.player->kills);
                p.deaths = _saturating_add(p.deaths, m.player->deaths);
                p.assists = _saturating_add(p.assists, m.player->assists);
                if (m.player->left_early) _bump(p.left_early);
            }
        }
    }

    std::vector<Standing> out;
    out.reserve(players.size());
    for (std::uint32_t i = 0; i < players.size(); ++i) {
        const Player& p = players[i];
        if (p.games == 0) continue;  // seen only in games that were left out
        const double sigma = std::sqrt(p.sigma2);
        out.push_back({0, std::string(tags[i]), p.mu - 3 * sigma, p.mu, sigma, p.games, p.wins,
                       p.games - p.wins, p.kills, p.deaths, p.assists, p.left_early});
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
