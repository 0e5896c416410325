// Writes seed corpora for the fuzz targets from the replay fixture builder:
// fuzz_corpus DIR creates DIR/replay, DIR/line_text, DIR/submit and
// DIR/inflate.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "line_text_input.h"
#include "replay_builder.h"
#include "submit_input.h"

namespace {

namespace fs = std::filesystem;
using vek::fixture::Framing;
using vek::fixture::ReplayBuilder;
using vek::fixture::Status;

// A game with no seed is written without a game start record; the third game has seed 0, which
// still counts as known.
struct Game {
    std::optional<std::uint32_t> seed;
    std::uint32_t duration_ms = 0;
    std::vector<std::string> lines;  // status lines, then the configuration line if any
};

// Sets kills to seq so that each status line carries a different kill count.
std::string status(long long seq, long long pid, long long team, long long score,
                   const std::string& tag, const std::string& reason = "P",
                   long long leftslot = 0) {
    Status s = vek::fixture::status(seq, pid, team, score, tag, reason, leftslot);
    s.kills = seq;
    return vek::fixture::status_line(s);
}

std::vector<Game> games() {
    std::vector<Game> out;
    {
        // Sixteen lines: seq 1–4 for pids 1–4, pids 1–2 on team 1 and 3–4 on team 2, score seq × 3
        // (seq 2 gives 6), with reason "E" only at seq 4; the configuration line comes last.
        Game g{0xC0FFEE, 1'200'000, {}};
        for (long long seq = 1; seq <= 4; ++seq)
            for (long long pid = 1; pid <= 4; ++pid)
                g.lines.push_back(status(seq, pid, pid <= 2 ? 1 : 2, seq * 3,
                                         "p#" + std::to_string(pid), seq == 4 ? "E" : "P", 1));
        g.lines.push_back("VEKC|target=12|noitem=1|version=2.1|selectmode=2|gamemode=1");
        out.push_back(g);
    }
    {
        Game g{std::nullopt, 6500, {}};
        // No seed and a short duration, with seq 147 repeated for two pids and a battletag that
        // changes between lines.
        g.lines = {status(146, 1, 1, 10, "b#2"), status(147, 1, 1, 11, "b#2"),
                   status(147, 2, 2, 12, "a#1")};
        out.push_back(g);
    }
    {
        Status s;
        s.seq = 2;
        s.pid = 7;
        s.team = 2;
        s.hero_code = -1;
        s.servant_name = "세이버세이버세이버세이버";
        s.battletag = "한글#9";
        // Mixes ill-formed inputs: trailing extra fields, hero_code -1, Korean names, a short VEK1
        // line, and a configuration line with spaces and a doubled '='.
        Game g{0,
               90'000,
               {status(1, 1, 1, 3, "x#1") + "|extra|17", vek::fixture::status_line(s),
                "VEK1|2|P|0|5|1", "VEKC|target=10|practice=1|observer= 1 |gamemode=1=2"}};
        out.push_back(g);
    }
    return out;
}

// The game's stream: a game start record when seeded, a map path, the lines.
std::string stream_of(const Game& g) {
    std::vector<std::string> pieces;
    if (g.seed) pieces.push_back(vek::fixture::game_start_record(*g.seed, 4));
    pieces.push_back("Maps\\Download\\VornEK_2.1.w3x");
    pieces.insert(pieces.end(), g.lines.begin(), g.lines.end());
    return vek::fixture::stream_of(pieces);
}

// Binary mode keeps the bytes unchanged, including CR and the compressed data.
void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

// Exits 2 when not given exactly one directory.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_corpus DIR\n";
        return 2;
    }
    const fs::path root = argv[1];
    fs::create_directories(root / "replay");
    fs::create_directories(root / "line_text");
    fs::create_directories(root / "submit");
    fs::create_directories(root / "inflate");

    int n = 0;
    int forms = 0;  // numbered apart, so that the other inputs keep their names
    // Each game gives 2 × 3 × 2 = 12 replays, then 3 line-text inputs that take the next values of
    // `n`: game 0 writes game0..game11 and text12..text14, and game 1 begins at game15.
    for (const Game& g : games()) {
        const std::string stream = stream_of(g);
        for (const bool reforged : {true, false}) {
            for (const Framing framing : {Framing::zlib, Framing::raw, Framing::gzip}) {
                for (const std::size_t chunk : {std::size_t{0}, std::size_t{97}}) {
                    const std::string replay = ReplayBuilder()
                                                   .reforged(reforged)
                                                   .duration_ms(g.duration_ms)
                                                   .stream(stream, chunk, framing)
                                                   .build();
                    write(root / "replay" / ("game" + std::to_string(n++) + ".w3g"), replay);
                }
            }
        }
        // LF, CRLF and U+2028 separators; the last is a boundary that the line-text entry splits
        // at.
        for (const std::string sep : {"\n", "\r\n", "\xE2\x80\xA8"}) {
            std::string text;
            for (const std::string& line : g.lines)
                text += (text.empty() ? "" : sep) + line;
            write(root / "line_text" / ("text" + std::to_string(n++)),
                  vek::fuzz::encode_line_text_input(g.duration_ms, g.seed, text));
        }
        // The game's upload form, as the uploader sends it.
        std::string text;
        for (const std::string& line : g.lines)
            text += (text.empty() ? "" : "\n") + line;
        const std::string gz = vek::fixture::compress(text, Framing::gzip);
        const std::string duration = std::to_string(g.duration_ms);
        const std::string seed = g.seed ? std::to_string(*g.seed) : "";
        // Two forms per game: one with the seed, or an empty seed field when there is none, and
        // one with no seed field whose body is the gzip member written twice.
        write(root / "submit" / ("form" + std::to_string(forms++)),
              vek::fuzz::encode_submit_input(duration, seed, gz));
        write(root / "submit" / ("form" + std::to_string(forms++)),
              vek::fuzz::encode_submit_input(duration, std::nullopt, gz + gz));
    }
    // A block that libdeflate alone reads: for inflate_diff_fuzzer as it
    // stands (mode 0), and as a replay between two sound blocks.
    const std::string damaged = vek::fixture::damaged_zlib_block();
    // The two zero bytes pick mode 0 in inflate_diff_fuzzer's `block_of`, so the damaged block
    // reaches the inflaters unchanged.
    write(root / "inflate" / "damaged_block", std::string(2, '\0') + damaged);
    // Game 0's stream, then the damaged block written raw, then a block holding "end".
    write(root / "replay" / "damaged_block.w3g",
          ReplayBuilder().block(stream_of(games()[0])).raw_block(damaged).block("end").build());
    // With the three games, 45 + 6 + 2 = 53 inputs; the 2 counts the two damaged_block files.
    std::cout << "wrote " << n + forms + 2 << " inputs under " << root.string() << "\n";
    return 0;
}
