// The league server's memory under the largest uploads: 64 clients send at
// once an upload whose line text fills the 32 MiB text cap but for less than
// a snapshot (a few hundred KiB of gzip), to the server program on SQLite.
//
// Counters: `peak_MB` (the server's VmHWM: its peak resident size over its
// whole life), `rss_after_MB` (its VmRSS once every reply is in and a
// second has passed), `rss_start_MB` (before the uploads), `ok` (replies
// 200), `busy` (replies 503, over the admission's wait), `failed` (no reply
// or any other status), `max_s` (the slowest reply), `payload_KB` and
// `text_MB` (one upload).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "game_fixture.h"
#include "server_process.h"
#include "submit.h"
#include "test_support.h"

namespace {

using namespace vek::league;
using namespace vek::league::testing;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 64;

// A resident-set figure ("VmRSS", "VmHWM") of process `pid` in MB; -1 when unknown.
double status_mb(long pid, const char* key) {
    const long kib = vek::bench::status_kib(key, std::to_string(pid));
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

void BM_LargestUploadsAtOnce(benchmark::State& state) {
    const GameSpec spec = largest_game(1, MAX_TEXT_BYTES);
    const std::string text = line_text(spec);
    const Submit upload = submit_of(spec);

    vek::testing::TempDir dir;
    ServerProcess server("sqlite:" + (dir.path() / "league.db").string(), dir.path());
    const double start_mb = status_mb(server.id(), "VmRSS");

    int ok = 0, busy = 0, failed = 0;
    double slowest = 0;
    for (auto _ : state) {
        std::vector<long> statuses(CLIENTS);
        std::vector<double> seconds(CLIENTS);
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i)
            clients.emplace_back([&, i] {
                const auto begin = Clock::now();
                const auto reply = submit(server.url(), upload);
                seconds[i] = std::chrono::duration<double>(Clock::now() - begin).count();
                statuses[i] = reply.ok ? reply.status : 0;
            });
        for (auto& client : clients)
            client.join();
        for (int i = 0; i < CLIENTS; ++i) {
            ok += statuses[i] == 200;
            busy += statuses[i] == 503;
            failed += statuses[i] != 200 && statuses[i] != 503;
        }
        slowest = *std::max_element(seconds.begin(), seconds.end());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["peak_MB"] = status_mb(server.id(), "VmHWM");
    state.counters["rss_after_MB"] = status_mb(server.id(), "VmRSS");
    state.counters["rss_start_MB"] = start_mb;
    state.counters["ok"] = ok;
    state.counters["busy"] = busy;
    state.counters["failed"] = failed;
    state.counters["max_s"] = slowest;
    state.counters["payload_KB"] = static_cast<double>(upload.vek.size()) / 1024.0;
    state.counters["text_MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_LargestUploadsAtOnce)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
