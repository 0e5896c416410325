// The season's standings served from the cache: 10,000 players over 100,000
// valid games in SQLite (a file in a temporary folder). In this process,
// StandingsCache::get() when nothing changed since its last build (what a
// request pays); over loopback HTTP, GET /season2/standings.json and
// GET /season2/ from the server program on that database, on one kept-alive
// connection and on 16, after one warm-up request that builds the view.
//
// The database is filled through the store's own submit, from many threads
// so that the store groups their commits. Each game is the season's game
// with a short record (the scores and the winner, all the standings page
// reads of it) and a payload of 64 bytes: the standings never read payloads,
// and a real one (about 6 KiB) would only make the setup slower.
//
// Counters: `p50_ms`/`p99_ms` (one request as its client saw it, reading
// the whole body as it comes, compressed or not: a lean client, so that the
// figure is the server's and the wire's), `wire_KB` (the body's size),
// `submits_per_s` (games stored meanwhile by one client submitting them one
// after another, with `submits` 1: each changes the standings),
// `errors` (replies other than 200 of the expected size; with submits, of
// any size), and the processor
// time one request costs the server (`server_cpu_us`) and this program's
// client (`client_cpu_us`). `accept`:
// the request's Accept-Encoding (0 identity, 1 gzip, 2 a browser's
// "gzip, deflate, br"). `fill_s`: the setup; `build_ms`: the first get(),
// which computes the standings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "game_fixture.h"
#include "http_connection.h"
#include "pages.h"
#include "season.h"
#include "server_process.h"
#include "standings_cache.h"
#include "store.h"

namespace {

using namespace vek::league;
using vek::bench::Connection;
using vek::league::testing::game_spec;
using vek::league::testing::GameSpec;
using vek::league::testing::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr int FILL_THREADS = 64;
constexpr int PER_CONNECTION = 4;  // requests of each connection in one iteration

Upload upload_of(const RankedGame& game) {
    const bool first_won = game.winner_team == 1;
    Upload u;
    u.game_key = game.game_key;
    u.content_sha256 = "sha-" + game.game_key;
    u.record_json = nlohmann::json{{"game_key", game.game_key},
                                   {"team1_score", first_won ? 12 : 7},
                                   {"team2_score", first_won ? 7 : 12},
                                   {"winner_team", game.winner_team}}
                        .dump();
    u.payload_gz = std::string(64, 'p');
    u.completeness = {1, 40, 1'800'000};
    u.score = first_won ? "12:7" : "7:12";
    u.is_valid = true;
    u.winner_team = game.winner_team;
    u.players = game.players;
    return u;
}

// The season in a SQLite file, and the server program on it, started at the
// first use and ended with the program.
struct Season {
    vek::testing::TempDir dir;
    std::string db = "sqlite:" + (dir.path() / "league.db").string();
    double fill_seconds = 0;
    std::unique_ptr<ServerProcess> server;

    Season() {
        const auto& games = vek::bench::season();
        const auto start = Clock::now();
        {
            const auto store = open_store(db);
            std::atomic<std::size_t> next = 0;
            std::vector<std::jthread> threads;
            for (int t = 0; t < FILL_THREADS; ++t) {
                threads.emplace_back([&] {
                    for (std::size_t i = next++; i < games.size(); i = next++)
                        store->submit(upload_of(games[i]), games[i].registered_at_us);
                });
            }
        }
        fill_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }

    const ServerProcess& running() {
        if (!server) server = std::make_unique<ServerProcess>(db, dir.path());
        return *server;
    }
};

// The bytes the replay keeps beyond the standings: every rating change, each
// player's list of them, and the indices by game and by tag.
std::size_t history_bytes(const SeasonHistory& h) {
    std::size_t bytes = h.changes.capacity() * sizeof(RatingChange) +
                        h.game_first_change.capacity() * sizeof(std::uint32_t);
    for (const auto& mine : h.player_changes)
        bytes += sizeof(mine) + mine.capacity() * sizeof(std::uint32_t);
    // A node and a bucket of each hash map entry.
    const auto map_bytes = [](const auto& map) {
        return map.size() * (sizeof(void*) + sizeof(std::string_view) + 8 + sizeof(std::size_t)) +
               map.bucket_count() * sizeof(void*);
    };
    return bytes + map_bytes(h.player_index) + map_bytes(h.game_index);
}

Season& the_season() {
    static Season instance;
    return instance;
}

void BM_CachedGet(benchmark::State& state) {
    Season& season = the_season();
    const auto store = open_store(season.db);
    StandingsCache cache(*store, std::nullopt, 12);
    const auto start = Clock::now();
    const auto first = cache.get();
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (auto _ : state) {
        const auto view = cache.get();
        if (view != first) state.SkipWithError("rebuilt");
        benchmark::DoNotOptimize(view.get());
    }
    state.counters["json_KB"] = static_cast<double>(first->json.size()) / 1e3;
    state.counters["html_KB"] = static_cast<double>(first->html.size()) / 1e3;
    state.counters["html_gz_KB"] = static_cast<double>(first->html_gz.size()) / 1e3;
    state.counters["history_MB"] = static_cast<double>(history_bytes(*first->season)) / 1e6;
    state.counters["build_ms"] = build_ms;
    state.counters["fill_s"] = season.fill_seconds;
}
BENCHMARK(BM_CachedGet)->Unit(benchmark::kMicrosecond);

// A player page drawn from the cached view, for players spread over the
// standings: `cold_p99_ms` the first view of each (which reads its games'
// servants and scores from the store), `p99_ms` a later one.
void BM_PlayerPage(benchmark::State& state) {
    Season& season = the_season();
    const auto store = open_store(season.db);
    StandingsCache cache(*store, std::nullopt, 12);
    const auto view = cache.get();
    const std::size_t players = view->season->standings.size();
    constexpr std::size_t SAMPLE = 500;
    const auto draw = [&](std::size_t i) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(
            player_page(*view->season, view->place, i, cache.player_details(*view, i), 1));
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    const auto p99 = [](std::vector<double> ms) {
        std::ranges::sort(ms);
        return vek::bench::quantile(ms, 0.99);
    };
    std::vector<double> cold, warm;
    for (std::size_t k = 0; k < SAMPLE; ++k)
        cold.push_back(draw(k * players / SAMPLE));
    std::size_t k = 0;
    for (auto _ : state) {
        warm.push_back(draw(k * players / SAMPLE));
        k = (k + 1) % SAMPLE;
    }
    state.counters["cold_p99_ms"] = p99(cold);
    state.counters["p99_ms"] = p99(warm);
}
BENCHMARK(BM_PlayerPage)->Unit(benchmark::kMicrosecond);

constexpr std::array<const char*, 3> ACCEPT = {"identity", "gzip", "gzip, deflate, br"};

// Submits distinct ten-player games to the server at `url` one after
// another, as fast as one client can, until `stop`; counts those stored.
void submit_stream(const std::string& url, const std::atomic<bool>& stop,
                   std::atomic<long>& stored) {
    static std::atomic<std::uint32_t> next_seed{1'000'000};
    while (!stop) {
        const GameSpec spec = game_spec(next_seed++);
        namespace t = vek::league::testing;
        const auto reply = t::submit(url, t::submit_of(spec));
        if (reply.ok && reply.status == 200) ++stored;
    }
}

// GET of `path` on state.range(0) connections at once, each asking with
// ACCEPT[state.range(1)], while one client submits games (state.range(2)).
// A path ending in "{player}" asks for the page of the 50th player of the standings.
void BM_Get(benchmark::State& state, std::string path) {
    const ServerProcess& server = the_season().running();
    const int connections = static_cast<int>(state.range(0));
    const std::string accept = ACCEPT[static_cast<std::size_t>(state.range(1))];
    const std::string url = server.url();
    const std::string server_pid = std::to_string(server.id());
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    if (path.ends_with("{player}")) {
        Connection probe(port);
        int status = 0;
        std::string body;
        probe.exchange(
            "GET /season2/standings.json?offset=49&limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            status, body);
        const auto players = nlohmann::json::parse(body, nullptr, false)["players"];
        if (status != 200 || !players.is_array() || players.empty()) {
            state.SkipWithError("no 50th player");
            return;
        }
        path = path.substr(0, path.size() - 8) +
               url_segment(players[0]["battletag"].get<std::string>());
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " + accept + "\r\n\r\n";

    std::vector<std::unique_ptr<Connection>> clients;
    std::size_t wire_size = 0;
    for (int c = 0; c < connections; ++c) {
        auto client = std::make_unique<Connection>(port);
        int status = 0;
        std::string body;
        if (!client->exchange(request, status, body) || status != 200) {
            state.SkipWithError("the warm-up request failed");
            return;
        }
        wire_size = body.size();
        clients.push_back(std::move(client));
    }

    std::atomic<bool> stop_submits = false;
    std::atomic<long> stored = 0;
    std::jthread submitter;
    const bool submitting = state.range(2) != 0;
    if (submitting) submitter = std::jthread([&] { submit_stream(url, stop_submits, stored); });
    const auto began = Clock::now();

    std::vector<double> latencies_ms;
    std::atomic<long> errors = 0;
    std::size_t total = 0;
    double server_cpu = 0, client_cpu = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> seen(clients.size());
        const double server_before = vek::bench::cpu_seconds(server_pid);
        const double client_before = vek::bench::cpu_seconds("self");
        {
            std::vector<std::jthread> threads;
            for (std::size_t c = 0; c < clients.size(); ++c) {
                threads.emplace_back([&, c] {
                    for (int i = 0; i < PER_CONNECTION; ++i) {
                        const auto begin = Clock::now();
                        int status = 0;
                        std::string body;
                        const bool answered = clients[c]->exchange(request, status, body);
                        seen[c].push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - begin)
                                .count());
                        // Each stored game changes the view, and so its size.
                        if (!answered || status != 200 || (!submitting && body.size() != wire_size))
                            ++errors;
                    }
                });
            }
        }
        server_cpu += vek::bench::cpu_seconds(server_pid) - server_before;
        client_cpu += vek::bench::cpu_seconds("self") - client_before;
        for (const auto& s : seen)
            latencies_ms.insert(latencies_ms.end(), s.begin(), s.end());
        total += clients.size() * PER_CONNECTION;
    }
    stop_submits = true;
    if (submitter.joinable()) submitter.join();
    state.counters["submits_per_s"] =
        static_cast<double>(stored) / std::chrono::duration<double>(Clock::now() - began).count();
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    std::ranges::sort(latencies_ms);
    state.counters["p50_ms"] = vek::bench::quantile(latencies_ms, 0.50);
    state.counters["p99_ms"] = vek::bench::quantile(latencies_ms, 0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["wire_KB"] = static_cast<double>(wire_size) / 1e3;
    state.counters["server_cpu_us"] = server_cpu * 1e6 / static_cast<double>(total);
    state.counters["client_cpu_us"] = client_cpu * 1e6 / static_cast<double>(total);
}

void http_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"connections", "accept", "submits"})
        ->Args({1, 0, 0})
        ->Args({16, 0, 0})
        ->Args({1, 1, 0})
        ->Args({1, 2, 0})
        ->Args({1, 1, 1})
        ->Args({16, 1, 1})
        ->UseRealTime()
        ->MinTime(1)
        ->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_Get, standings_json, std::string("/season2/standings.json"))->Apply(http_args);
BENCHMARK_CAPTURE(BM_Get, standings_page, std::string("/season2/"))->Apply(http_args);
BENCHMARK_CAPTURE(BM_Get, player_page, std::string("/season2/players/{player}"))->Apply(http_args);

}  // namespace

BENCHMARK_MAIN();
