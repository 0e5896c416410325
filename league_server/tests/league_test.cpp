// The league's rules: which games count, what an upload keeps of a record,
// and the standings with their rating.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history.h"
#include "league.h"
#include "vek/parse.h"
#include "vek/result.h"

namespace {

using vek::BigInt;
using vek::GameResult;
using vek::league::GamePlayer;
using vek::league::RankedGame;
using vek::league::Standing;
using json = nlohmann::ordered_json;

// These are the 64-bit bounds at which make_upload clamps counts and compute_standings stops its
// sums.
constexpr long long MAX64 = std::numeric_limits<long long>::max();
constexpr long long MIN64 = std::numeric_limits<long long>::min();

// A leading minus is split off as the sign flag, so "-5" becomes from_digits(true, "5"). The
// dereference counts on every test text being valid digits.
BigInt big(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    return *BigInt::from_digits(negative, negative ? text.substr(1) : text);
}

// ---------------------------------------------------------------- is_valid

struct ValidCase {
    // The defaults describe a game that counts: ranked, won by team 1 at 12:5, with a minimum of
    // 12. Each case sets only what differs from that game.
    std::string name;
    bool ok = true;
    int is_ranked = 1;
    std::optional<std::string> winner = "1";
    std::string t1 = "12";
    std::string t2 = "5";
    long long min_score = 12;
    bool expected = true;
};

// Together the cases require a successful ranked record whose winner is team 1 or 2 and whose
// higher score reaches min_score. Winner 2 at 12:0 still counts, so the check takes the higher
// score, not the winner's. A score beyond 64 bits still counts, but a winner beyond 64 bits does
// not. With scores of -1 and a huge negative number, the higher score -1 falls under a minimum of
// 0.
TEST(IsValid, Cases) {
    const std::vector<ValidCase> cases = {
        {.name = "ranked, team 1 at the minimum"},
        {.name = "team 2 won with the higher score", .winner = "2", .t1 = "3", .t2 = "15"},
        {.name = "the higher score decides, not the winner's", .winner = "2", .t2 = "0"},
        {.name = "one point short", .t1 = "11", .expected = false},
        {.name = "minimum set lower", .t1 = "10", .min_score = 10},
        {.name = "not ranked", .is_ranked = 0, .expected = false},
        {.name = "no winner", .winner = std::nullopt, .expected = false},
        {.name = "winner team 0", .winner = "0", .expected = false},
        {.name = "winner team 3", .winner = "3", .expected = false},
        {.name = "winner beyond 64 bits", .winner = "18446744073709551617", .expected = false},
        {.name = "score beyond 64 bits", .t1 = "123456789012345678901234567890"},
        {.name = "negative scores under minimum 0",
         .t1 = "-1",
         .t2 = "-99999999999999999999",
         .min_score = 0,
         .expected = false},
        {.name = "failed record", .ok = false, .expected = false},
    };
    for (const ValidCase& c : cases) {
        GameResult r;
        r.ok = c.ok;
        r.is_ranked = c.is_ranked;
        // A nullopt winner leaves winner_team unset, which is the "no winner" case.
        if (c.winner) r.winner_team = big(*c.winner);
        r.team1_score = big(c.t1);
        r.team2_score = big(c.t2);
        EXPECT_EQ(vek::league::is_valid(r, c.min_score), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------- make_upload

// A status line with the counts given as decimal text of any length.
std::string line(long long seq, long long pid, long long team, const std::string& score,
                 const std::string& kills, const std::string& tag, const std::string& reason = "P",
                 long long leftslot = 0) {
    // Builds one pipe-separated VEK1 line with the fields seq, reason, leftslot, pid, team, score
    // and kills in that order. The fields after kills are fixed, and the expectations below read
    // them as deaths -2 and assists 3.
    return "VEK1|" + std::to_string(seq) + "|" + reason + "|" + std::to_string(leftslot) + "|" +
           std::to_string(pid) + "|" + std::to_string(team) + "|" + score + "|" + kills +
           "|-2|3|7|1211117616|Servant|Saber|" + tag;
}

TEST(MakeUpload, KeepsTheRecordWithoutItsLinesAndExactIntegers) {
    // Thirty digits, more than a 64-bit integer holds.
    const std::string huge = "123456789012345678901234567890";
    // Snapshot seq 1 holds all three players; seq 2 holds only pids 1 and 2, so c#3 is missing
    // from the last snapshot. b#2's kills of minus huge in seq 1 are replaced by 5 in seq 2, and
    // the game ends at huge:4.
    const std::string text =
        line(1, 1, 1, "3", "1", "a#1") + "\n" + line(1, 2, 2, "0", "-" + huge, "\"b\"#2") + "\n" +
        line(1, 3, 1, "3", "0", "c#3") + "\n" + line(2, 1, 1, huge, huge, "a#1", "E", 1) + "\n" +
        line(2, 2, 2, "4", "5", "\"b\"#2", "E", 1) + "\nVEKC|target=12";
    // The 61'500 passed here comes back below as the last member of the completeness.
    const GameResult record = vek::parse_vek(text, 61'500, 7);
    ASSERT_TRUE(record.ok) << record.error;

    // The 30-digit team 1 score reaches the minimum of 12, so the upload is valid with team 1 as
    // winner.
    const vek::league::Upload upload = vek::league::make_upload(record, "gz bytes", 12);
    EXPECT_EQ(upload.game_key, record.game_key);
    EXPECT_EQ(upload.content_sha256, *record.file_sha256);
    EXPECT_EQ(upload.payload_gz, "gz bytes");
    EXPECT_EQ(upload.completeness, (vek::league::Completeness{1, 2, 61'500}));
    // The score text keeps every digit of the team 1 score, with no clamping or rounding.
    EXPECT_EQ(upload.score, huge + ":4");
    EXPECT_TRUE(upload.is_valid);
    EXPECT_EQ(upload.winner_team, 1);

    // The record as the parser writes it, one line, without raw_lines; the
    // integers beyond 64 bits as they came.
    EXPECT_EQ(upload.record_json.find('\n'), std::string::npos);
    EXPECT_EQ(upload.record_json.find("raw_lines"), std::string::npos);
    // The record keeps the 30-digit score and kills as bare digits, neither clamped nor quoted.
    EXPECT_NE(upload.record_json.find("\"team1_score\":" + huge + ","), std::string::npos);
    EXPECT_NE(upload.record_json.find("\"kills\":" + huge + ","), std::string::npos);
    // Apart from raw_lines, the stored record must equal the parser's own JSON of the record.
    json expected = json::parse(vek::to_json(record));
    expected.erase("raw_lines");
    EXPECT_EQ(json::parse(upload.record_json), expected);

    ASSERT_EQ(upload.players.size(), 3u);
    // Each player carries the values from its last snapshot. a#1's 30-digit kills clamp to MAX64,
    // and b#2 takes the 5 from seq 2. c#3, absent from the last snapshot, keeps its seq 1 values
    // and is marked left_early.
    const std::vector<GamePlayer> expected_players = {
        {"a#1", 1, MAX64, -2, 3, false},
        {"\"b\"#2", 2, 5, -2, 3, false},
        {"c#3", 1, 0, -2, 3, true},
    };
    for (std::size_t i = 0; i < expected_players.size(); ++i) {
        const GamePlayer& p = upload.players[i];
        const GamePlayer& e = expected_players[i];
        EXPECT_EQ(p.battletag, e.battletag) << i;
        EXPECT_EQ(p.team, e.team) << i;
        EXPECT_EQ(p.kills, e.kills) << i;
        EXPECT_EQ(p.deaths, e.deaths) << i;
        EXPECT_EQ(p.assists, e.assists) << i;
        EXPECT_EQ(p.left_early, e.left_early) << i;
    }

    // Clamping goes both ways; a winner outside 64 bits is none.
    GameResult odd = record;
    // A winner outside 64 bits becomes no winner, and with no winner the upload is invalid even
    // though its score still reaches 12.
    odd.players[0].kills = big("-" + huge);
    odd.winner_team = big(huge);
    const vek::league::Upload clamped = vek::league::make_upload(odd, "", 12);
    EXPECT_EQ(clamped.players[0].kills, MIN64);
    EXPECT_FALSE(clamped.winner_team.has_value());
    EXPECT_FALSE(clamped.is_valid);
}

// ---------------------------------------------------------------- standings

GamePlayer player(std::string tag, long long team, long long kills = 0, long long deaths = 0,
                  long long assists = 0, bool left_early = false) {
    return {std::move(tag), team, kills, deaths, assists, left_early};
}

// The second member is left 0 in every game built here.
RankedGame game(std::string key, long long winner, std::vector<GamePlayer> players) {
    return {std::move(key), 0, winner, std::move(players)};
}

// The rating's figures, worked out apart from this code (in double precision).
struct Rated {
    std::string battletag;
    // In these figures rating is mu minus three sigma; for the 1v1 winner, 27.635 − 3 × 8.0655 ≈
    // 3.4387.
    double mu;
    double sigma;
    double rating;
};

// Ranks must run 1, 2, 3 in table order. Each figure must match within 1e-12, so only rounding
// differences from the separate double-precision working pass.
void expect_rated(const std::vector<Standing>& table, const std::vector<Rated>& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table[i].rank, static_cast<int>(i + 1));
        EXPECT_EQ(table[i].battletag, expected[i].battletag) << i;
        EXPECT_NEAR(table[i].mu, expected[i].mu, 1e-12) << i;
        EXPECT_NEAR(table[i].sigma, expected[i].sigma, 1e-12) << i;
        EXPECT_NEAR(table[i].rating, expected[i].rating, 1e-12) << i;
    }
}

// In the 1v1, a#1 on team 1 wins. In the 2v2, team 2 (b#2 and d#4) wins, and a#1 is marked as
// leaving early.
const RankedGame ONE_ON_ONE = game("g1", 1, {player("a#1", 1, 4, 1, 2), player("b#2", 2, 1, 4)});
const RankedGame TWO_ON_TWO = game("g2", 2,
                                   {player("a#1", 1, 1, 2, 0, true), player("b#2", 2, 3, 0, 1),
                                    player("c#3", 1, 0, 3, 1), player("d#4", 2, 2, 1, 5)});

TEST(Standings, OneOnOneFromTheStart) {
    const std::vector<Standing> table = vek::league::compute_standings({ONE_ON_ONE});
    // From an even start the winner and loser move by the same amount in opposite directions,
    // since 27.635 and 22.365 sum to 50, and they end with equal sigma.
    expect_rated(table, {{"a#1", 27.63523138347365, 8.065506316323548, 3.4387124345030067},
                         {"b#2", 22.36476861652635, 8.065506316323548, -1.8317503324442903}});
    EXPECT_EQ(table[0].wins, 1);
    EXPECT_EQ(table[0].losses, 0);
    EXPECT_EQ(table[1].wins, 0);
    EXPECT_EQ(table[1].losses, 1);
}

// After the 1v1, a 2v2 whose players start from different places: the
// shares of each team's update follow the players' variances.
TEST(Standings, TwoOnTwoAfterTheOneOnOne) {
    const std::vector<Standing> table = vek::league::compute_standings({ONE_ON_ONE, TWO_ON_TWO});
    // a#1 and b#2 move by the same 2.146 in opposite directions. c#3 and d#4, playing their first
    // game, end symmetric about 25 with the larger sigma.
    expect_rated(table, {{"d#4", 27.291383840090223, 8.176938264258489, 2.760569047314757},
                         {"a#1", 25.488767381951188, 7.923796717990464, 1.7173772279797959},
                         {"b#2", 24.511232618048812, 7.923796717990464, 0.7398424640774195},
                         {"c#3", 22.708616159909777, 8.176938264258489, -1.822198632865689}});
    // a#1's totals add both games: kills 4+1, deaths 1+2, assists 2+0, and one early leave from
    // the 2v2.
    const Standing& a = table[1];
    EXPECT_EQ(a.games, 2);
    EXPECT_EQ(a.wins, 1);
    EXPECT_EQ(a.losses, 1);
    EXPECT_EQ(a.kills, 5);
    EXPECT_EQ(a.deaths, 3);
    EXPECT_EQ(a.assists, 2);
    EXPECT_EQ(a.left_early, 1);
    const Standing& d = table[0];
    EXPECT_EQ(d.games, 1);
    EXPECT_EQ(d.wins, 1);
    EXPECT_EQ(d.assists, 5);
    EXPECT_EQ(d.left_early, 0);
}

TEST(Standings, EqualRatingsRankByBattletagBytes) {
    // Two separate 1v1 games between fresh players: winners tie, losers tie.
    // "Z" (0x5A) sorts before "a" (0x61), and both before a Hangul tag.
    const std::vector<Standing> table =
        vek::league::compute_standings({game("g1", 1, {player("가#1", 1), player("a#2", 2)}),
                                        game("g2", 2, {player("a#3", 1), player("Z#4", 2)})});
    std::vector<std::string> order;
    for (const Standing& s : table)
        order.push_back(s.battletag);
    // Winners come first and losers after. Within each tie the order is by bytes: Z#4 comes before
    // 가#1, whose first UTF-8 byte is above 0x61, and a#2 comes before a#3.
    EXPECT_EQ(order, (std::vector<std::string>{"Z#4", "가#1", "a#2", "a#3"}));
}

// The comparison uses exact equality, so two routes to a table must yield identical doubles.
// Deaths and assists are not compared.
void expect_same_table(const std::vector<Standing>& a, const std::vector<Standing>& b,
                       const std::string& name) {
    ASSERT_EQ(a.size(), b.size()) << name;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].rank, b[i].rank) << name;
        EXPECT_EQ(a[i].battletag, b[i].battletag) << name;
        EXPECT_EQ(a[i].mu, b[i].mu) << name;
        EXPECT_EQ(a[i].sigma, b[i].sigma) << name;
        EXPECT_EQ(a[i].rating, b[i].rating) << name;
        EXPECT_EQ(a[i].games, b[i].games) << name;
        EXPECT_EQ(a[i].wins, b[i].wins) << name;
        EXPECT_EQ(a[i].losses, b[i].losses) << name;
        EXPECT_EQ(a[i].kills, b[i].kills) << name;
        EXPECT_EQ(a[i].left_early, b[i].left_early) << name;
    }
}

// A forged game can leave a team empty or repeat a battletag; each rule
// gives the standings of a plainer game, never a crash, a NaN or a player
// counted twice in one game.
TEST(Standings, OddGamesCountAsTheirPlainForm) {
    // Each case pairs a malformed game with the games whose standings it must equal. An empty list
    // means the game yields no standings at all.
    struct Case {
        std::string name;
        RankedGame odd;
        std::vector<RankedGame> plain;
    };
    const RankedGame plain_win = game("g", 1, {player("a#1", 1, 2), player("b#2", 2)});
    const RankedGame plain_loss = game("g", 2, {player("a#1", 1, 2), player("b#2", 2)});
    const std::vector<Case> cases = {
        {"a game with an empty team is left out whole",
         game("g", 1, {player("a#1", 1, 9), player("b#2", 1)}),
         {}},
        {"a winner that is neither team is left out whole",
         game("g", 3, {player("a#1", 1), player("b#2", 2)}),
         {}},
        {"players of other teams take no part",
         game("g", 1,
              {player("a#1", 1, 2), player("obs#9", 0), player("c#3", 3), player("b#2", 2)}),
         {plain_win}},
        {"a tag twice on one team counts once, with its first entry",
         game("g", 1, {player("a#1", 1, 2), player("a#1", 1, 7, 0, 0, true), player("b#2", 2)}),
         {plain_win}},
        {"a tag on both teams counts on the team of its first entry",
         game("g", 2, {player("a#1", 1, 2), player("b#2", 2), player("a#1", 2, 7)}),
         {plain_loss}},
        {"a tag first on team 2 counts there",
         game("g", 2, {player("b#2", 1), player("a#1", 2, 2), player("a#1", 1, 7)}),
         {game("g", 2, {player("b#2", 1), player("a#1", 2, 2)})}},
        {"a tag whose only entries are on one side of an empty team",
         game("g", 1, {player("a#1", 1), player("a#1", 1)}),
         {}},
    };
    // Every standing must have a finite rating and a positive sigma before the whole table is
    // compared with the plain form's table.
    for (const Case& c : cases) {
        const std::vector<Standing> table = vek::league::compute_standings({c.odd});
        for (const Standing& s : table)
            EXPECT_TRUE(std::isfinite(s.rating) && s.sigma > 0) << c.name;
        expect_same_table(table, vek::league::compute_standings(c.plain), c.name);
    }
}

TEST(Standings, CountsSaturateAndRatingsStayFinite) {
    // Ten thousand games of the same pair: the winner's sigma shrinks but
    // stays positive, and counts near the 64-bit end stop there.
    std::vector<RankedGame> games;
    // Each win adds MAX64/2 kills and MIN64/2 deaths. Kills would pass the 64-bit end on the third
    // game; deaths reach MIN64 exactly on the second and would pass it on the third. The sums must
    // stop at the bounds rather than wrap.
    for (int i = 0; i < 10'000; ++i) {
        games.push_back(game("g" + std::to_string(i), 1,
                             {player("w#1", 1, MAX64 / 2, MIN64 / 2), player("l#2", 2)}));
    }
    const std::vector<Standing> table = vek::league::compute_standings(games);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].battletag, "w#1");
    EXPECT_EQ(table[0].games, 10'000);
    EXPECT_EQ(table[0].kills, MAX64);
    EXPECT_EQ(table[0].deaths, MIN64);
    for (const Standing& s : table) {
        EXPECT_TRUE(std::isfinite(s.mu)) << s.battletag;
        EXPECT_GT(s.sigma, 0) << s.battletag;
    }
}

// With no games there are no players to rank.
TEST(Standings, NoGamesNoPlayers) {
    EXPECT_TRUE(vek::league::compute_standings({}).empty());
}

// ---------------------------------------------------------------- replay_season

// Every rating change of the replay is what the standings of the games up
// to that one say, before and after it, and each player's changes chain
// from the start (0) to its standing.
TEST(SeasonHistory, ChangesAreTheStandingsBeforeAndAfterEachGame) {
    // The odd game has no team 2 player and is left out, so it adds no changes and z#9 is never
    // counted. g3 puts c#3 and e#5 against a#1 and b#2.
    const std::vector<RankedGame> games = {
        ONE_ON_ONE,
        game("odd", 1, {player("a#1", 1), player("z#9", 1)}),  // left out: no team 2
        TWO_ON_TWO,
        game("g3", 1, {player("c#3", 1), player("e#5", 1), player("a#1", 2), player("b#2", 2)}),
    };
    const vek::league::SeasonHistory season = vek::league::replay_season(games, 1);
    // A tag absent from a table counts as 0, the rating every player starts from.
    const auto rating_in = [](const std::vector<Standing>& table, const std::string& tag) {
        for (const Standing& s : table)
            if (s.battletag == tag) return s.rating;
        return 0.0;  // not rated yet: where every player starts
    };
    // The ranges of all games together must account for every entry in changes.
    std::size_t seen = 0;
    for (std::size_t g = 0; g < games.size(); ++g) {
        const std::vector<RankedGame> before(games.begin(), games.begin() + g);
        const std::vector<RankedGame> after(games.begin(), games.begin() + g + 1);
        const auto table_before = vek::league::compute_standings(before);
        const auto table_after = vek::league::compute_standings(after);
        // game_changes gives a half-open range of indices into changes for game g. Each change's
        // before and after are checked against full recomputations over the games up to g and up
        // to g + 1.
        const auto [first, last] = season.game_changes(g);
        EXPECT_EQ(season.find_game(games[g].game_key), g);
        for (std::size_t c = first; c < last; ++c) {
            const vek::league::RatingChange& change = season.changes[c];
            // change.entry indexes the player within that game's own players list, not the season
            // standings.
            const std::string& tag = games[g].players[change.entry].battletag;
            EXPECT_EQ(change.game, g);
            EXPECT_EQ(change.before, rating_in(table_before, tag)) << g << " " << tag;
            EXPECT_EQ(change.after, rating_in(table_after, tag)) << g << " " << tag;
        }
        seen += last - first;
        if (games[g].game_key == "odd") {
            EXPECT_EQ(first, last);
        }
    }
    EXPECT_EQ(seen, season.changes.size());
    // The 1v1 gives two changes and the left-out game none. The 2v2 and g3 give four each.
    EXPECT_EQ(season.changes.size(), 2u + 4u + 4u);

    // player_changes[p] holds one change index per counted game, in game order. Consecutive
    // entries must chain after to before, starting near 0 and ending at the player's standing
    // rating.
    for (std::size_t p = 0; p < season.standings.size(); ++p) {
        const std::vector<std::uint32_t>& mine = season.player_changes[p];
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(season.standings[p].games));
        EXPECT_NEAR(season.changes[mine.front()].before, 0, 1e-12);
        for (std::size_t i = 1; i < mine.size(); ++i)
            EXPECT_EQ(season.changes[mine[i - 1]].after, season.changes[mine[i]].before);
        EXPECT_EQ(season.changes[mine.back()].after, season.standings[p].rating);
        EXPECT_EQ(season.find_player(season.standings[p].battletag), p);
    }
    // find_player and find_game return no value for a tag or key the season never counted.
    EXPECT_FALSE(season.find_player("z#9"));  // seen only in the game left out
    EXPECT_FALSE(season.find_game("nope"));
}

// Game counts are a#1 3, b#2 2, and c#3, d#4 and e#5 1 each.
TEST(SeasonHistory, PlayersUnderMinGamesAreListedApartUnranked) {
    // a#1 3 games, b#2 2, c#3 and d#4 1 each; ratings order the rest.
    const std::vector<RankedGame> games = {ONE_ON_ONE, TWO_ON_TWO,
                                           game("g3", 1, {player("a#1", 1), player("e#5", 2)})};
    const auto plain = vek::league::compute_standings(games);
    struct Case {
        long long min_games;
        std::vector<std::string> ranked;  // in rank order; the rest follow in rating order
    };
    // At min_games 4 nobody qualifies, so ranked is 0 and every player is listed with rank 0.
    const std::vector<Case> cases = {
        {1, {}},  // everyone, as compute_standings ranks them
        {2, {"a#1", "b#2"}},
        {3, {"a#1"}},
        {4, {}},
    };
    for (const Case& c : cases) {
        const auto season = vek::league::replay_season(games, c.min_games);
        ASSERT_EQ(season.standings.size(), plain.size());
        // A minimum of 1 excludes nobody. The season's table must then equal compute_standings
        // exactly, with every player ranked.
        if (c.min_games == 1) {
            expect_same_table(season.standings, plain, "min_games 1");
            EXPECT_EQ(season.ranked, plain.size());
            continue;
        }
        EXPECT_EQ(season.ranked, c.ranked.size()) << c.min_games;
        // Players under the minimum are expected in the order compute_standings gives them, which
        // is rating order.
        std::vector<std::string> placing_expected;
        for (const Standing& s : plain)
            if (s.games < c.min_games) placing_expected.push_back(s.battletag);
        // Qualified players take ranks 1 to n in order, and the players under the minimum follow
        // with rank 0.
        for (std::size_t i = 0; i < season.standings.size(); ++i) {
            const Standing& s = season.standings[i];
            if (i < c.ranked.size()) {
                EXPECT_EQ(s.battletag, c.ranked[i]) << c.min_games;
                EXPECT_EQ(s.rank, static_cast<int>(i + 1)) << c.min_games;
            } else {
                EXPECT_EQ(s.battletag, placing_expected[i - c.ranked.size()]) << c.min_games;
                EXPECT_EQ(s.rank, 0) << c.min_games;
            }
        }
        // The placing keep their rating.
        for (const Standing& s : season.standings)
            EXPECT_EQ(s.rating,
                      plain[*vek::league::replay_season(games, 1).find_player(s.battletag)].rating);
    }
}

}  // namespace
