// The league's hot paths: the season's standings over many games, and one
// submit below HTTP (inflate, parse, record) against parse_vek alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "league.h"
#include "replay_builder.h"
#include "submit.h"
#include "vek/parse.h"

namespace {

namespace fx = vek::fixture;
using vek::league::GamePlayer;
using vek::league::RankedGame;

constexpr int PLAYERS = 10'000;
constexpr int GAMES = 100'000;

// 5v5 games between players drawn at random (seeded), ten distinct a game.
const std::vector<RankedGame>& season() {
    static const std::vector<RankedGame> games = [] {
        std::vector<std::string> tags;
        for (int i = 0; i < PLAYERS; ++i)
            tags.push_back("player" + std::to_string(i) + "#" + std::to_string(1000 + i % 9000));
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        std::vector<RankedGame> out;
        out.reserve(GAMES);
        for (int g = 0; g < GAMES; ++g) {
            RankedGame game;
            game.game_key = std::to_string(g);
            game.registered_at_us = g;
            game.winner_team = vek::bench::next(state) % 2 == 0 ? 1 : 2;
            std::vector<int> picked;
            while (picked.size() < 10) {
                const int p = static_cast<int>(vek::bench::next(state) % PLAYERS);
                if (std::find(picked.begin(), picked.end(), p) == picked.end()) picked.push_back(p);
            }
            for (std::size_t k = 0; k < picked.size(); ++k) {
                const std::uint64_t r = vek::bench::next(state);
                game.players.push_back(GamePlayer{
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

void BM_ComputeStandings(benchmark::State& state) {
    const std::vector<RankedGame>& games = season();
    std::size_t rows = 0;
    for (auto _ : state) {
        const std::vector<vek::league::Standing> table = vek::league::compute_standings(games);
        rows = table.size();
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["players"] = static_cast<double>(rows);
    state.counters["games"] = GAMES;
}
BENCHMARK(BM_ComputeStandings)->Unit(benchmark::kMillisecond);

// A realistic upload: ten players, 150 snapshots, the configuration line.
struct Payload {
    std::string text;
    std::string gz;
};

const Payload& payload() {
    static const Payload p = [] {
        Payload out;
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
        out.text += "VEKC|target=12|noitem=0|version=2.1|selectmode=2|gamemode=1";
        out.gz = fx::compress(out.text, fx::Framing::gzip, 9);
        return out;
    }();
    return p;
}

void BM_PrepareUpload(benchmark::State& state) {
    const Payload& p = payload();
    for (auto _ : state) {
        const auto result = vek::league::prepare_upload({"1800000", "12345", p.gz}, 12);
        if (!std::holds_alternative<vek::league::Upload>(result)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(&result);
    }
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
    static const std::string bomb = fx::gzip_zeros(std::uint64_t{1} << 30);
    for (auto _ : state) {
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
