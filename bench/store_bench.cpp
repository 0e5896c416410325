// The league store on a disk: durable submits per second and their latency
// with 1 and 16 threads submitting at once (16 callers show what grouping
// their commits gains over one commit per submit), and loading the ranked
// games of a season of 100,000 games, as the standings do. SQLite on a file
// in the temporary folder; PostgreSQL in a private cluster (fsync on) when
// one can be started here.
//
// Each submit is a new game, about the size of a real one (10 players, a
// record of 2 KiB and a payload of 6 KiB). Counters: `submits_per_s`, and
// `p50_ms`/`p99_ms` over every submit of the run; `games` loaded.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pg_cluster.h"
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

enum Database { SQLITE, POSTGRESQL };

// A fresh, empty database of each kind for every use.
class Databases {
  public:
    Databases()
        : folder_(fs::temp_directory_path() / ("vek-store-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(folder_);
    }
    ~Databases() {
        cluster_.reset();
        fs::remove_all(folder_);
    }
    // Nothing, with the reason in `why`, when the database cannot be had.
    std::optional<std::string> fresh(Database database, std::string& why) {
        const std::string name = "league" + std::to_string(++count_);
        if (database == SQLITE) return "sqlite:" + (folder_ / (name + ".db")).string();
        if (!tried_) {
            tried_ = true;
            cluster_ = vek::testing::PgCluster::start(why_);
        }
        why = why_;
        if (!cluster_) return std::nullopt;
        return cluster_->create_database(name);
    }

  private:
    fs::path folder_;
    int count_ = 0;
    bool tried_ = false;
    std::string why_;
    std::unique_ptr<vek::testing::PgCluster> cluster_;
};

Databases& databases() {
    static Databases instance;
    return instance;
}

std::unique_ptr<Store> open_fresh(benchmark::State& state, Database database) {
    std::string why;
    const auto url = databases().fresh(database, why);
    if (!url) {
        state.SkipWithError(("no PostgreSQL: " + why).c_str());
        return nullptr;
    }
    return open_store(*url);
}

// Each thread submits its uploads one after the other; gives each submit's
// time in milliseconds.
std::vector<double> submit_all(Store& store, const std::vector<std::vector<Upload>>& uploads) {
    std::vector<std::vector<double>> times(uploads.size());
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < uploads.size(); ++t) {
        workers.emplace_back([&, t] {
            for (const Upload& u : uploads[t]) {
                const auto before = std::chrono::steady_clock::now();
                store.submit(u, static_cast<std::int64_t>(times[t].size()));
                times[t].push_back(std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - before)
                                       .count());
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::vector<double> all;
    for (const auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

std::vector<std::vector<Upload>> new_games(int threads, int per_thread, std::size_t payload) {
    std::vector<std::vector<Upload>> uploads(threads);
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            Upload u = game("t" + std::to_string(t) + "-" + std::to_string(i), seed);
            u.payload_gz.resize(payload);
            uploads[t].push_back(std::move(u));
        }
    }
    return uploads;
}

void BM_Submit(benchmark::State& state) {
    const auto database = static_cast<Database>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    std::vector<double> latencies_ms;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = open_fresh(state, database);
        if (!store) return;
        const auto uploads = new_games(threads, SUBMITS_PER_THREAD, 6 << 10);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto times = submit_all(*store, uploads);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        latencies_ms.insert(latencies_ms.end(), times.begin(), times.end());
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto percentile = [&](double p) {
        return latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))];
    };
    state.counters["submits_per_s"] = static_cast<double>(latencies_ms.size()) / seconds;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
}
BENCHMARK(BM_Submit)
    ->ArgNames({"postgresql", "threads"})
    ->Args({SQLITE, 1})
    ->Args({SQLITE, 16})
    ->Args({POSTGRESQL, 1})
    ->Args({POSTGRESQL, 16})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The valid games of a season of 100,000 games (10 players each), loaded in
// order as the standings read them.
void BM_RankedGames(benchmark::State& state) {
    const auto database = static_cast<Database>(state.range(0));
    auto store = open_fresh(state, database);
    if (!store) return;
    submit_all(*store, new_games(16, 100'000 / 16, 64));
    std::size_t games = 0;
    for (auto _ : state)
        games = store->ranked_games({}).size();
    state.counters["games"] = static_cast<double>(games);
}
BENCHMARK(BM_RankedGames)
    ->ArgNames({"postgresql"})
    ->Arg(SQLITE)
    ->Arg(POSTGRESQL)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
