// vek_parse: parses one replay and prints a readable summary or the whole record as JSON.
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_start.h"
#include "vek/parse.h"
#include "vek/utf8.h"

namespace {

// Reads the command line, parses the named replay using all cores, and either prints the whole
// result as JSON or prints a fixed-width table of game facts and per-player stats. run takes the
// first argument not starting with "--" as the file and turns on JSON mode if "--json" appears
// anywhere; other flags are ignored. A read failure, or a parse failure in table mode, prints a
// message and returns 1. main wraps run so that any std::exception becomes one error line and exit
// code 1.
constexpr std::string_view USAGE = "usage: vek_parse <replay.w3g> [--json]";
constexpr std::string_view JSON_FLAG = "--json";
constexpr std::size_t SERVANT_WIDTH = 16;

// Widths count code points: hero codes hold U+0080..U+00FF, names any script.
std::string right(std::string_view text, std::size_t width) {
    const std::size_t length = vek::utf8_length(text);
    std::string out;
    // Text already at or over the width is emitted unpadded, so a column widens rather than
    // truncates; for example "12" at width 4 becomes "  12".
    if (length < width) out.assign(width - length, ' ');
    out += text;
    return out;
}

// Pads after the text, so the servant column is left-aligned while the numeric columns are
// right-aligned.
std::string left(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t length = vek::utf8_length(text);
    if (length < width) out.append(width - length, ' ');
    return out;
}

std::string right(const vek::BigInt& value, std::size_t width) {
    return right(value.to_string(), width);
}

std::string or_none(const std::optional<vek::BigInt>& value) {
    return value ? value->to_string() : "None";
}

void print_summary(const vek::GameResult& r) {
    // Cuts game_key to its first 16 bytes and always appends "...", even when the key is shorter.
    std::cout << "game_key   : " << std::string_view(r.game_key).substr(0, 16) << "...\n";
    std::cout << "duration   : " << vek::duration_seconds(r.duration_ms)
              << "s   snapshots: " << r.snapshot_count << '\n';
    // An absent map name, like an absent winner, prints as "None".
    std::cout << "map        : " << (r.map_name ? *r.map_name : "None") << '\n';
    std::cout << "score      : T1 " << r.team1_score.to_string() << " : "
              << r.team2_score.to_string() << " T2   winner=" << or_none(r.winner_team)
              << "  complete=" << r.is_complete << '\n';
    std::cout << right("slot", 4) << ' ' << right("team", 4) << ' ' << right("K", 3) << '/'
              << right("D", 3) << '/' << right("A", 3) << ' ' << right("lv", 3) << ' '
              << right("code", 5) << ' ' << right("left", 4) << "  servant / battletag\n";
    for (const vek::PlayerEntry& p : r.players) {
        // The servant name is cut to SERVANT_WIDTH before it is padded, so a long name cannot push
        // the battletag separator out of line.
        std::cout << right(p.slot, 4) << ' ' << right(p.team, 4) << ' ' << right(p.kills, 3) << '/'
                  << right(p.deaths, 3) << '/' << right(p.assists, 3) << ' ' << right(p.level, 3)
                  << ' ' << right(p.hero_code, 5) << ' ' << right(std::to_string(p.left_early), 4)
                  << "  " << left(vek::utf8_prefix(p.servant_name, SERVANT_WIDTH), SERVANT_WIDTH)
                  << " | " << p.battletag << '\n';
    }
}

}  // namespace

int run(const std::vector<std::string>& args) {
    std::optional<std::string> file;
    bool json = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == JSON_FLAG) json = true;
        // Only the first non-flag argument is kept and later ones are dropped; "--json" sets the
        // flag but can never be taken as the file.
        if (!file && !arg.starts_with("--")) file = std::string(arg);
    }
    if (!file) {
        std::cout << USAGE << std::endl;
        return 1;
    }

    std::string read_error;
    const std::optional<vek::GameResult> result =
        vek::parse_replay_file(vek::tools::path_of(*file), read_error, vek::ALL_CORES);
    if (!result) {
        std::cout << "vek_parse: cannot read " << *file << ": " << read_error << std::endl;
        return 1;
    }
    // JSON is printed before ok is checked, so a failed parse still emits its full record and
    // exits 0.
    if (json) {
        std::cout << vek::to_json(*result) << std::endl;
        return 0;
    }
    if (!result->ok) {
        std::cout << "PARSE FAILED: " << result->error << std::endl;
        return 1;
    }
    print_summary(*result);
    std::cout.flush();
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(vek::tools::start_tool(argc, argv));
    } catch (const std::exception& e) {
        std::cout << "vek_parse: " << e.what() << std::endl;
        return 1;
    }
}
