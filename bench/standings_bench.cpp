// The league's hot paths: the season's standings over many games, and one
// submit below HTTP (inflate, parse, record) against parse_vek alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "league.h"
#include "replay_builder.h"
#include "season.h"
#include "submit.h"
#include "vek/parse.h"

namespace {

namespace fx = vek::fixture;
using vek::league::RankedGame;

// season() is called before the loop, so building the season is not part of the timed work.
void BM_ComputeStandings(benchmark::State& state) {
    const std::vector<RankedGame>& games = vek::bench::season();
    std::size_t rows = 0;
    for (auto _ : state) {
        const std::vector<vek::league::Standing> table = vek::league::compute_standings(games);
        // The number of standings rows, reported as "players"; it cannot exceed SEASON_PLAYERS.
        rows = table.size();
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["players"] = static_cast<double>(rows);
    state.counters["games"] = vek::bench::SEASON_GAMES;
}
BENCHMARK(BM_ComputeStandings)->Unit(benchmark::kMillisecond);

// A realistic upload: ten players, 150 snapshots, the configuration line.
struct Payload {
    // The plain status lines followed by the configuration line.
    std::string text;
    // `text` compressed with gzip at level 9, the bytes an upload carries.
    std::string gz;
};

// Built once and shared by BM_PrepareUpload and BM_ParseVekAlone, so both work on the same text.
const Payload& payload() {
    static const Payload p = [] {
        Payload out;
        // 150 snapshots of ten players give 1,500 status lines. Players 1 to 5 are team 1. Its
        // fourth value reaches 12 for team 1 and 9 for team 2 at seq 150; at seq 75 it is 6 and 4.
        for (long long seq = 1; seq <= 150; ++seq) {
            for (long long pid = 1; pid <= 10; ++pid) {
                fx::Status s = fx::status(
                    seq, pid, pid <= 5 ? 1 : 2, pid <= 5 ? seq * 12 / 150 : seq * 9 / 150,
                    "플레이어" + std::to_string(pid) + "#" + std::to_string(31000 + pid),
                    seq == 150 ? "E" : "P", 1);
                s.kills = seq / 7 + pid;
                s.deaths = seq / 9;
                s.assists = seq / 5;
                s.level = 1 + seq / 6;
                s.servant_name = "세이버 아르토리아";
                out.text += fx::status_line(s) + "\n";
            }
        }
        // Appended last and without a trailing newline.
        out.text += "VEKC|target=12|noitem=0|version=2.1|selectmode=2|gamemode=1";
        out.gz = fx::compress(out.text, fx::Framing::gzip, 9);
        return out;
    }();
    return p;
}

void BM_PrepareUpload(benchmark::State& state) {
    const Payload& p = payload();
    for (auto _ : state) {
        // The duration "1800000" and seed "12345" match the numbers BM_ParseVekAlone passes to
        // parse_vek. A result other than Upload marks the run as failed.
        const auto result = vek::league::prepare_upload({"1800000", "12345", p.gz}, 12);
        if (!std::holds_alternative<vek::league::Upload>(result)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(&result);
    }
    // Bytes are counted on the inflated text, not the gzip, so the rate compares directly with
    // BM_ParseVekAlone.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
    state.counters["text_KB"] = static_cast<double>(p.text.size()) / 1e3;
    state.counters["gzip_KB"] = static_cast<double>(p.gz.size()) / 1e3;
}
BENCHMARK(BM_PrepareUpload)->Unit(benchmark::kMicrosecond);

// The floor of the submit path: parse_vek alone on the same text.
void BM_ParseVekAlone(benchmark::State& state) {
    const Payload& p = payload();
    for (auto _ : state) {
        const vek::GameResult record = vek::parse_vek(p.text, 1'800'000, 12345);
        if (!record.ok) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
}
BENCHMARK(BM_ParseVekAlone)->Unit(benchmark::kMicrosecond);

// A gzip bomb (1 GiB of zeros in about 1 MiB) refused at the text cap. Its
// peak memory is measured by the submit tests.
void BM_RefuseGzipBomb(benchmark::State& state) {
    // Built once, outside the timed loop; 1 << 30 bytes is 1 GiB of zeros.
    static const std::string bomb = fx::gzip_zeros(std::uint64_t{1} << 30);
    for (auto _ : state) {
        // The run passes only when the result is a Rejection.
        const auto result = vek::league::prepare_upload({"1", "7", bomb}, 12);
        if (!std::holds_alternative<vek::league::Rejection>(result))
            state.SkipWithError("not refused");
        benchmark::DoNotOptimize(&result);
    }
    state.counters["gzip_MB"] = static_cast<double>(bomb.size()) / 1e6;
}
BENCHMARK(BM_RefuseGzipBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
