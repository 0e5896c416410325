// Replay parse speed against a bare inflate of the same blocks, and the peak
// memory of a replay crafted to reach the stream limit.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "replay_builder.h"
#include "vek/container.h"
#include "vek/parse.h"

namespace {

constexpr std::size_t BLOCK_PLAIN = 8192;
constexpr std::size_t BLOCK_COUNT = 5000;  // about 40 MB of stream

// Game-stream-like binary records that deflate to about 40% of their size.
std::string game_bytes(std::size_t size, std::uint64_t& state) {
    return vek::bench::game_bytes(size, state, {8, 0x03, 2, 12});
}

std::string snapshot(long long seq) {
    std::vector<std::string> lines;
    for (long long pid = 1; pid <= 10; ++pid) {
        vek::fixture::Status s;
        s.seq = seq;
        s.pid = pid;
        s.team = pid <= 5 ? 1 : 2;
        s.team_score = seq % 12;
        s.kills = seq % 30;
        s.battletag = "player#" + std::to_string(1000 + pid);
        lines.push_back(vek::fixture::status_line(s));
    }
    return vek::fixture::stream_of(lines);
}

struct Workload {
    std::vector<std::string> blocks;  // compressed, as they sit in the replay
    std::size_t stream_size = 0;
    std::string replay;
};

const Workload& workload() {
    static const Workload w = [] {
        Workload out;
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        vek::fixture::ReplayBuilder builder;
        builder.duration_ms(1'800'000);
        for (std::size_t b = 0; b < BLOCK_COUNT; ++b) {
            std::string plain;
            if (b == 0) {
                plain = vek::fixture::stream_of({"Maps\\Download\\VornEK 2.1.w3x",
                                                 "VEKC|target=12|noitem=0|version=2.1"}) +
                        vek::fixture::game_start_record(0x1234567, 10, 9);
            }
            if (b % 50 == 25) plain += snapshot(static_cast<long long>(b / 50));
            plain += game_bytes(BLOCK_PLAIN - plain.size(), state);
            out.blocks.push_back(vek::fixture::compress(plain));
            builder.raw_block(out.blocks.back());
            out.stream_size += plain.size();
        }
        out.replay = builder.build();
        return out;
    }();
    return w;
}

// Inflates every block once with one reused inflater into `out`.
void bare_inflate(const Workload& w, std::string& out) {
    z_stream zs{};
    inflateInit(&zs);
    std::size_t at = 0;
    for (const std::string& block : w.blocks) {
        inflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        zs.avail_in = static_cast<uInt>(block.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
        zs.avail_out = static_cast<uInt>(out.size() - at);
        inflate(&zs, Z_FINISH);
        at += zs.total_out;
    }
    inflateEnd(&zs);
}

// CPU time of this thread: steadier than wall time on a shared machine.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of_bare_inflate(const Workload& w) {
    std::string out(w.stream_size, '\0');
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double t0 = cpu_seconds();
        bare_inflate(w, out);
        benchmark::DoNotOptimize(out.data());
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

void BM_BareInflate(benchmark::State& state) {
    const Workload& w = workload();
    std::string out(w.stream_size, '\0');
    for (auto _ : state) {
        bare_inflate(w, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.stream_size));
    state.counters["replay_MB"] = static_cast<double>(w.replay.size()) / 1e6;
    state.counters["stream_MB"] = static_cast<double>(w.stream_size) / 1e6;
}

// Runs `work` under the benchmark loop and reports its CPU time per iteration
// as a multiple of the best of five bare inflates of the same blocks.
template <typename Work>
void run_against_inflate(benchmark::State& state, Work work) {
    const Workload& w = workload();
    const double inflate_s = seconds_of_bare_inflate(w);
    double total = 0;
    for (auto _ : state) {
        const double t0 = cpu_seconds();
        work(w);
        total += cpu_seconds() - t0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.stream_size));
    state.counters["x_inflate"] = total / static_cast<double>(state.iterations()) / inflate_s;
}

void BM_DecompressStream(benchmark::State& state) {
    run_against_inflate(state, [&state](const Workload& w) {
        const std::string stream = vek::decompress_stream(w.replay, vek::read_u32le(w.replay, 28));
        if (stream.size() != w.stream_size) state.SkipWithError("stream size differs");
        benchmark::DoNotOptimize(stream.data());
    });
}

void BM_ParseReplay(benchmark::State& state) {
    run_against_inflate(state, [&state](const Workload& w) {
        const vek::GameResult result = vek::parse_replay(w.replay);
        if (!result.ok) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&result);
    });
}

// One walk layout alone; the wrong one should cost next to nothing.
void BM_WalkLayout(benchmark::State& state) {
    const bool reforged = state.range(0) != 0;
    run_against_inflate(state, [reforged](const Workload& w) {
        const std::string stream = vek::_decompress(w.replay, 68, reforged);
        benchmark::DoNotOptimize(stream.data());
    });
}

using vek::bench::status_kib;

std::string crafted_replay() {
    // Six blocks of 16 MiB each: the fifth crosses the stream limit, so the
    // walk stops there and never inflates the sixth.
    std::string plain = vek::fixture::stream_of({vek::fixture::status_line({})});
    plain.resize(vek::MAX_BLOCK_OUT, '\0');
    const std::string block = vek::fixture::compress(plain, vek::fixture::Framing::zlib, 9);
    vek::fixture::ReplayBuilder builder;
    for (int i = 0; i < 6; ++i)
        builder.raw_block(block);
    return builder.build();
}

// Parses the crafted replay in a child process (so earlier work does not hide
// or inflate the figure) and reports its peak resident growth.
void BM_PeakMemoryAtStreamLimit(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            const std::string replay = crafted_replay();
            malloc_trim(0);
            // Reset the peak to the current resident set before parsing.
            if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
                std::fputs("5", f);
                std::fclose(f);
            }
            const long before = status_kib("VmRSS");
            const vek::GameResult result = vek::parse_replay(replay);
            const long figures[3] = {status_kib("VmHWM") - before,
                                     static_cast<long>(replay.size() / 1024), result.ok ? 1 : 0};
            const ssize_t written = write(fds[1], figures, sizeof figures);
            _exit(written == sizeof figures ? 0 : 1);
        }
        close(fds[1]);
        long figures[3] = {0, 0, 0};
        const ssize_t got = read(fds[0], figures, sizeof figures);
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (got != sizeof figures || figures[2] != 1) {
            state.SkipWithError("probe failed");
            return;
        }
        const double growth_mib = static_cast<double>(figures[0]) / 1024;
        const double file_mib = static_cast<double>(figures[1]) / 1024;
        state.counters["peak_growth_MiB"] = growth_mib;
        state.counters["file_MiB"] = file_mib;
        state.counters["budget_MiB"] = 3 * 64 + file_mib;
    }
}

}  // namespace

BENCHMARK(BM_BareInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseReplay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkLayout)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryAtStreamLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
