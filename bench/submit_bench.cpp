// Submits to the league server over loopback HTTP with 16 connections at
// once, each request a distinct ten-player game, against the server on
// SQLite (a file on disk) and on PostgreSQL (a private cluster); beside it
// in the same run, the same server's static reply (the HTTP floor) and the
// parse of the same payload alone.
//
// Counters: `items_per_second` (requests answered per second of wall time),
// `p50_ms` and `p99_ms` (latency of one request as its client saw it), and
// `errors` (replies other than 200 with the status the request expects),
// `idle_cpus` (processors of the machine left idle, on average: near zero
// when the run is bound by the processors, not by waiting),
// and the processor time one request costs, in microseconds, in the server
// (`server_cpu_us`) and in this program's clients (`client_cpu_us`): on a
// loaded machine the rate follows the share of the processors the programs
// get, and these tell what an idle one would do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "game_fixture.h"
#include "http_connection.h"
#include "pg_cluster.h"
#include "server_process.h"
#include "submit.h"
#include "test_support.h"
#include "trickle_load.h"
#include "vek/parse.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::league::testing;
using vek::bench::Connection;
using vek::bench::cpu_seconds;
using vek::bench::quantile;
using Clock = std::chrono::steady_clock;

constexpr int CONNECTIONS = 16;
constexpr int PER_ITERATION = 1024;  // requests of one iteration, over all connections

// A realistic game: ten players, a snapshot a minute for 35 minutes.
GameSpec game(std::uint32_t seed) {
    GameSpec spec = game_spec(seed, "-" + std::to_string(seed));
    spec.snapshots = 35;
    return spec;
}

std::atomic<std::uint32_t> next_seed = 1;

// The league server on one database, started at the first use and ended
// with the program.
struct Running {
    std::unique_ptr<vek::testing::TempDir> dir = std::make_unique<vek::testing::TempDir>();
    std::unique_ptr<vek::testing::PgCluster> cluster;
    std::unique_ptr<ServerProcess> server;
};

nlohmann::json bench_config() {
    auto config = unlimited_config();
    config["manifest"] = {{"version", "1.3"}, {"url", "https://league.example/uploader/"}};
    return config;
}

const Running& sqlite_server() {
    static Running running;
    if (!running.server)
        running.server = std::make_unique<ServerProcess>(
            "sqlite:" + (running.dir->path() / "league.db").string(), running.dir->path(),
            bench_config());
    return running;
}

// The server on a database of a private PostgreSQL cluster; none (with the
// reason in `why`) when PostgreSQL cannot be started here.
const Running* postgresql_server(std::string& why) {
    static Running running;
    if (!running.cluster) {
        running.cluster = vek::testing::PgCluster::start(why);
        if (!running.cluster) return nullptr;
        running.server = std::make_unique<ServerProcess>(running.cluster->create_database("league"),
                                                         running.dir->path(), bench_config());
    }
    return &running;
}

// Time the machine's processors have spent idle (waiting for the disk
// included), summed over them, in seconds.
double idle_seconds() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait;
    return (idle + iowait) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One request on a kept-alive connection; true when answered as expected.
using Request = std::function<bool(Connection& connection, std::size_t index)>;

// Runs CONNECTIONS clients at once, each sending requests in a row, per
// iteration PER_ITERATION requests in all: each client takes the next one
// as soon as its last one is answered, so that all stay busy until the
// iteration's requests run out (rather than each waiting at the end for the
// slowest). `prepare` builds the iteration's inputs outside the timing.
void run_connections(benchmark::State& state, const Running& running,
                     const std::function<void(std::size_t count)>& prepare,
                     const Request& request) {
    const std::string url = running.server->url();
    const std::string server_pid = std::to_string(running.server->id());
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::vector<std::unique_ptr<Connection>> clients;
    for (int c = 0; c < CONNECTIONS; ++c)
        clients.push_back(std::make_unique<Connection>(port));
    std::vector<double> latencies_ms;
    std::atomic<long> errors = 0;
    std::size_t total = 0;
    double server_cpu = 0, client_cpu = 0, idle = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto prepared_from = Clock::now();
        prepare(PER_ITERATION);
        // The server ends connections idle past its keep-alive time; a
        // request sent on one then fails. Start afresh after a long pause.
        if (Clock::now() - prepared_from > std::chrono::seconds(1)) {
            for (auto& client : clients)
                client->close();
        }
        std::vector<std::vector<double>> seen(CONNECTIONS);
        state.ResumeTiming();
        const double server_before = cpu_seconds(server_pid), client_before = cpu_seconds("self");
        const double idle_before = idle_seconds();
        const auto wall_before = Clock::now();
        {
            std::atomic<std::size_t> next = 0;
            std::vector<std::jthread> threads;
            for (int c = 0; c < CONNECTIONS; ++c) {
                threads.emplace_back([&, c] {
                    for (std::size_t i; (i = next++) < PER_ITERATION;) {
                        const auto begin = Clock::now();
                        if (!request(*clients[static_cast<std::size_t>(c)], i)) ++errors;
                        seen[static_cast<std::size_t>(c)].push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - begin)
                                .count());
                    }
                });
            }
        }
        server_cpu += cpu_seconds(server_pid) - server_before;
        idle += idle_seconds() - idle_before;
        wall += std::chrono::duration<double>(Clock::now() - wall_before).count();
        client_cpu += cpu_seconds("self") - client_before;
        for (const auto& s : seen)
            latencies_ms.insert(latencies_ms.end(), s.begin(), s.end());
        total += PER_ITERATION;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    std::ranges::sort(latencies_ms);
    state.counters["p50_ms"] = quantile(latencies_ms, 0.50);
    state.counters["p99_ms"] = quantile(latencies_ms, 0.99);
    state.counters["idle_cpus"] = idle / wall;
    state.counters["errors"] = static_cast<double>(errors.load());
    const double per_request_us = total == 0 ? 0.0 : 1e6 / static_cast<double>(total);
    state.counters["server_cpu_us"] = server_cpu * per_request_us;
    state.counters["client_cpu_us"] = client_cpu * per_request_us;
}

// Distinct games, each a whole request built beforehand, so that the
// clients' share of the processors is sending. They are built in one go
// before the first iteration: building them between iterations would leave
// the kept-alive connections idle past the server's keep-alive time.
constexpr const char* BOUNDARY = "----vek-bench-7d3f9a";
constexpr std::size_t POOL = 8192;
std::vector<std::string> bodies;
std::size_t next_body = 0;
std::span<const std::string> batch;  // this iteration's

// The whole request of one submit.
std::string form_body(const Submit& s) {
    std::string body;
    const auto field = [&](const std::string& name, const std::string& value,
                           const std::string& file_headers) {
        body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" +
                name + "\"" + file_headers + "\r\n\r\n" + value + "\r\n";
    };
    field("duration_ms", std::to_string(s.duration_ms), "");
    field("randomseed", std::to_string(*s.randomseed), "");
    field("vek", s.vek, "; filename=\"vek.gz\"\r\nContent-Type: application/gzip");
    body += std::string("--") + BOUNDARY + "--\r\n";
    return fmt::format(
        "POST /season2/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n{}",
        BOUNDARY, body.size(), body);
}

void prepare_games(std::size_t count) {
    if (bodies.size() - next_body < count) {
        bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(next_body));
        next_body = 0;
        while (bodies.size() < std::max(count, POOL)) {
            const auto spec = game(next_seed++);
            bodies.push_back(form_body(submit_of(spec)));
        }
    }
    batch = std::span<const std::string>(bodies).subspan(next_body, count);
    next_body += count;
}

bool post_submit(Connection& connection, std::size_t index) {
    int status = 0;
    std::string body;
    return connection.exchange(batch[index], status, body) && status == 200 &&
           body.find("\"inserted\"") != std::string::npos;
}

void BM_SubmitSqlite(benchmark::State& state) {
    run_connections(state, sqlite_server(), prepare_games, post_submit);
}

void BM_SubmitPostgresql(benchmark::State& state) {
    std::string why;
    const Running* running = postgresql_server(why);
    if (!running) {
        state.SkipWithError(("no PostgreSQL here: " + why).c_str());
        return;
    }
    run_connections(state, *running, prepare_games, post_submit);
}

// Submits as BM_SubmitSqlite while range(0) connections trickle request
// heads a byte a second from 50 loopback addresses, and /healthz is asked
// on a new connection every 20 ms meanwhile (`healthz_p50_ms`,
// `healthz_p99_ms`, `healthz_errors`); `trickling` counts the slow
// connections open at the end, `trickle_ended` those the server cut (past
// the 10 s deadline on a head, hence the long run).
void BM_SubmitSqliteSlowClients(benchmark::State& state) {
    const Running& running = sqlite_server();
    const std::string url = running.server->url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    vek::bench::TrickleLoad trickle(port, static_cast<int>(state.range(0)), 50,
                                    std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // all open and trickling
    std::vector<double> healthz_ms;
    long healthz_errors = 0;
    {
        std::jthread probe([&](const std::stop_token& stop) {
            Connection connection(port);
            while (!stop.stop_requested()) {
                const auto begin = Clock::now();
                int status = 0;
                std::string body;
                if (!connection.exchange("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", status,
                                         body) ||
                    status != 200)
                    ++healthz_errors;
                healthz_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                connection.close();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        run_connections(state, running, prepare_games, post_submit);
    }
    std::ranges::sort(healthz_ms);
    state.counters["healthz_p50_ms"] = quantile(healthz_ms, 0.50);
    state.counters["healthz_p99_ms"] = quantile(healthz_ms, 0.99);
    state.counters["healthz_errors"] = static_cast<double>(healthz_errors);
    state.counters["trickling"] = static_cast<double>(trickle.open());
    state.counters["trickle_ended"] = static_cast<double>(trickle.ended());
}

// The floor: the same server's static reply on the same connections.
void BM_StaticReply(benchmark::State& state) {
    run_connections(
        state, sqlite_server(), [](std::size_t) {},
        [](Connection& connection, std::size_t) {
            int status = 0;
            std::string body;
            return connection.exchange(
                       "GET /uploader/version.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", status,
                       body) &&
                   status == 200;
        });
}

// The server's work below HTTP on one payload: parse_vek on its text, and
// the whole submit path (form checks, inflating, parse, the upload).
void BM_ParseVek(benchmark::State& state) {
    const auto spec = game(0x7e57);
    const std::string text = line_text(spec);
    for (auto _ : state)
        benchmark::DoNotOptimize(vek::parse_vek(text, full_duration_ms(spec, 1), spec.seed));
    state.counters["lines"] = static_cast<double>(status_lines(spec, spec.snapshots).size());
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["gzip_bytes"] = static_cast<double>(payload(spec).size());
}

void BM_PrepareUpload(benchmark::State& state) {
    const auto spec = game(0x7e57);
    const std::string vek = payload(spec);
    const std::string duration = std::to_string(full_duration_ms(spec, 1));
    const std::string seed = std::to_string(spec.seed);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vek::league::prepare_upload({duration, seed, vek}, vek::league::MIN_SCORE));
}

}  // namespace

BENCHMARK(BM_SubmitSqlite)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitSqliteSlowClients)
    ->Arg(0)
    ->Arg(1000)
    ->UseRealTime()
    ->MinTime(15)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitPostgresql)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticReply)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseVek)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareUpload)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
