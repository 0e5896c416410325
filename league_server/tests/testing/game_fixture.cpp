/*
 * Builds one ten-player game from a GameSpec in every form the tests need. status_lines writes
 * each snapshot's lines. replay puts them behind the game start record and configuration line in a
 * ReplayBuilder replay. player_replays makes one replay per player, shortened for the leaver and
 * for cut pids. line_text and payload give the uploader's text and its gzip. largest_game fits a
 * spec under a byte cap by measuring line_text itself. All of them only read the spec they are
 * given.
 */
#include "game_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "replay_builder.h"

namespace vek::league::testing {

namespace {

constexpr std::uint32_t SNAPSHOT_MS = 60'000;  // the map writes a snapshot a minute

long long team_of(long long pid) {
    return pid <= PLAYERS / 2 ? 1 : 2;
}

// A team's score at snapshot `seq`, rising evenly to its final score.
long long score_at(long long final_score, int seq, int snapshots) {
    // Integer division rounds down, so the score lags and reaches the final score only at seq ==
    // snapshots: a final 12 over 21 snapshots gives 5 at seq 10 (120 / 21) and 12 at seq 21.
    return final_score * seq / snapshots;
}

}  // namespace

std::vector<std::string> battletags(const std::string& salt) {
    static const char* const names[PLAYERS] = {"Arturia",  "Gilgamesh", "Lancelot", "Medusa",
                                               "Heracles", "Diarmuid",  "Iskandar", "Cu Chulainn",
                                               "Hassan",   "Medea"};
    std::vector<std::string> tags;
    for (int i = 0; i < PLAYERS; ++i)
        tags.push_back(names[i] + salt + "#" + std::to_string(1000 + i));
    return tags;
}

GameSpec game_spec(std::uint32_t seed, const std::string& salt) {
    GameSpec spec;
    spec.seed = seed;
    spec.battletags = battletags(salt);
    return spec;
}

std::vector<std::string> status_lines(const GameSpec& spec, int last_seq) {
    // Tags are read by pid - 1 below, so the spec must hold exactly ten.
    if (spec.battletags.size() != PLAYERS) throw std::invalid_argument("a game has ten players");
    std::vector<std::string> lines;
    for (int seq = 1; seq <= last_seq; ++seq) {
        // Only the last snapshot of a spec with an end_winner is an end record; stopping before
        // it, or having no winner, leaves every line a progress line with winner 0.
        const bool end = seq == spec.snapshots && spec.end_winner;
        for (long long pid = 1; pid <= PLAYERS; ++pid) {
            // The leaver's lines stop after leave_seq while the other players' lines go on.
            if (spec.leaver == pid && seq > spec.leave_seq) continue;
            const long long team = team_of(pid);
            fixture::Status s = fixture::status(
                seq, pid, team,
                score_at(team == 1 ? spec.team1_score : spec.team2_score, seq, spec.snapshots),
                spec.battletags[static_cast<std::size_t>(pid - 1)], end ? "E" : "P",
                end ? *spec.end_winner : 0);
            // Stats grow with seq and differ by pid through integer division: pid 1 at seq 4 has
            // 4*2/4 = 2 kills and 4*3/5 = 2 deaths.
            s.kills = seq * (pid % 3 + 1) / 4;
            s.deaths = seq * ((pid + 1) % 3 + 1) / 5;
            s.assists = seq / 2;
            s.level = std::min(25, 1 + seq);
            s.hero_code = 0x48303030 + pid;
            s.servant_name = "Servant" + std::to_string(pid);
            lines.push_back(fixture::status_line(s));
        }
    }
    return lines;
}

std::string replay(const GameSpec& spec, int last_seq, std::uint32_t duration_ms) {
    // The replay stream has the start record first and the configuration line before the status
    // lines, while line_text puts the configuration line last.
    std::vector<std::string> pieces{fixture::game_start_record(spec.seed, PLAYERS, 9)};
    if (!spec.config_line.empty()) pieces.push_back(spec.config_line);
    for (auto& line : status_lines(spec, last_seq))
        pieces.push_back(std::move(line));
    return fixture::ReplayBuilder()
        .duration_ms(duration_ms)
        .stream(fixture::stream_of(pieces))
        .build();
}

std::uint32_t full_duration_ms(const GameSpec& spec, long long pid) {
    // With the default 21 snapshots pid 1's replay lasts 21*60,000 + 5,000 = 1,265,000 ms, and
    // each higher pid 5,000 ms more.
    return static_cast<std::uint32_t>(spec.snapshots) * SNAPSHOT_MS +
           static_cast<std::uint32_t>(pid) * 5'000;
}

std::vector<std::string> player_replays(const GameSpec& spec,
                                        const std::vector<long long>& cut_before_end) {
    std::vector<std::string> replays;
    for (long long pid = 1; pid <= PLAYERS; ++pid) {
        // The leaver test comes first, so a leaver also listed in cut_before_end gets the leaver's
        // replay, which lasts half a snapshot past leave_seq: 330,000 ms for leave_seq 5.
        if (spec.leaver == pid) {
            replays.push_back(
                replay(spec, spec.leave_seq,
                       static_cast<std::uint32_t>(spec.leave_seq) * SNAPSHOT_MS + SNAPSHOT_MS / 2));
        } else if (std::ranges::count(cut_before_end, pid) > 0) {
            // A cut replay holds snapshots - 1 snapshots and ends half a snapshot before the game:
            // 1,230,000 ms for 21.
            replays.push_back(
                replay(spec, spec.snapshots - 1,
                       static_cast<std::uint32_t>(spec.snapshots) * SNAPSHOT_MS - SNAPSHOT_MS / 2));
        } else {
            replays.push_back(replay(spec, spec.snapshots, full_duration_ms(spec, pid)));
        }
    }
    return replays;
}

std::string line_text(const GameSpec& spec) {
    std::string text;
    for (const auto& line : status_lines(spec, spec.snapshots)) {
        if (!text.empty()) text.push_back('\n');
        text += line;
    }
    if (!spec.config_line.empty()) text += "\n" + spec.config_line;
    return text;
}

std::string payload(const GameSpec& spec) {
    return fixture::compress(line_text(spec), fixture::Framing::gzip);
}

GameSpec largest_game(std::uint32_t seed, std::size_t max_text_bytes) {
    GameSpec spec = game_spec(seed, "large");
    spec.snapshots = 100;
    // Bytes per snapshot are averaged over 100 snapshots; the cap divided by that average is the
    // first guess.
    const std::size_t per_snapshot = line_text(spec).size() / 100;
    spec.snapshots = static_cast<int>(max_text_bytes / per_snapshot);
    // Later snapshots write longer numbers: take off what went over.
    for (std::size_t size; (size = line_text(spec).size()) > max_text_bytes;)
        spec.snapshots -= static_cast<int>((size - max_text_bytes) / per_snapshot + 1);
    return spec;
}

}  // namespace vek::league::testing
