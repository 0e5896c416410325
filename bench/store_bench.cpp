// Durable submits per second and their latency through the SQLite store, on
// a file on disk, with 1 and 16 threads submitting at once: 16 callers show
// what grouping their commits (one commit for every submit waiting, syncs
// of the log overlapping the next commit) gains over one commit and one sync
// per submit.
//
// Each submit is a new game, about the size of a real one (10 players, a
// record of 2 KiB and a payload of 6 KiB). Counters: `submits_per_s`, and
// `p50_ms`/`p99_ms` over every submit of the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::league;

constexpr int SUBMITS_PER_THREAD = 400;

Upload game(const std::string& key, std::uint64_t& state) {
    Upload u;
    u.game_key = key;
    u.content_sha256 = "sha-" + key;
    u.record_json = R"({"game_key":")" + key + R"(","filler":")" + std::string(2000, 'r') + "\"}";
    u.payload_gz = vek::bench::game_bytes(6 << 10, state, {1, 0xFF, 1000, 0});
    u.completeness = {1, 40, 1'800'000};
    u.score = "12:7";
    u.is_valid = true;
    u.winner_team = 1;
    for (int p = 0; p < 10; ++p)
        u.players.push_back({"player#" + std::to_string(1000 + p), p < 5 ? 1 : 2, 5, 3, 7, false});
    return u;
}

void BM_SqliteSubmit(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const fs::path folder =
        fs::temp_directory_path() / ("vek-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<double> latencies_ms;
    double seconds = 0;
    int run = 0;
    for (auto _ : state) {
        fs::remove_all(folder / "league.db");
        auto store = open_store("sqlite:" + (folder / "league.db").string());
        std::vector<std::vector<Upload>> uploads(threads);
        std::uint64_t seed = 0x9E3779B97F4A7C15ull;
        for (int t = 0; t < threads; ++t) {
            for (int i = 0; i < SUBMITS_PER_THREAD; ++i) {
                uploads[t].push_back(game(
                    "r" + std::to_string(run) + "-t" + std::to_string(t) + "-" + std::to_string(i),
                    seed));
            }
        }
        ++run;
        std::vector<std::vector<double>> times(threads);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (const Upload& u : uploads[t]) {
                    const auto before = std::chrono::steady_clock::now();
                    store->submit(u, 1);
                    times[t].push_back(std::chrono::duration<double, std::milli>(
                                           std::chrono::steady_clock::now() - before)
                                           .count());
                }
            });
        }
        for (auto& w : workers)
            w.join();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        for (const auto& t : times)
            latencies_ms.insert(latencies_ms.end(), t.begin(), t.end());
    }
    fs::remove_all(folder);
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto percentile = [&](double p) {
        return latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))];
    };
    state.counters["submits_per_s"] = static_cast<double>(latencies_ms.size()) / seconds;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
}
BENCHMARK(BM_SqliteSubmit)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
