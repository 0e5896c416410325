// Whole-file parse speed and peak memory against a bare floor program, on
// replays written to disk: a large replay of poorly compressible game data,
// a line-dense replay of short distinct status lines, and a crafted replay
// whose distinct lines fill the stream limit (both also as line text).
//
// Each parse run is interleaved with a run of its floor, so `x_floor` (the
// ratio of wall times) compares them under the same machine load. Peak
// memory is measured in a child process per input (`growth_MiB`: growth of
// the child's resident set at its peak; `floor_growth_MiB`: the floor's).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "replay_builder.h"
#include "vek/container.h"
#include "vek/parse.h"

namespace {

namespace fs = std::filesystem;
namespace fx = vek::fixture;

// Game-stream-like binary records that deflate to about 65% of their size.
std::string game_bytes(std::size_t size, std::uint64_t& state) {
    return vek::bench::game_bytes(size, state, {4, 0x07, 4, 6});
}

fx::Status dense_status(std::size_t i) {
    fx::Status s;
    s.seq = static_cast<long long>(i / 10 + 1);
    s.pid = static_cast<long long>(i % 10 + 1);
    s.team = s.pid <= 5 ? 1 : 2;
    s.team_score = s.seq % 12;
    s.kills = s.seq % 30;
    s.level = 1 + s.seq % 25;
    s.battletag = "player#" + std::to_string(1000 + s.pid);
    return s;
}

// The shortest distinct status lines the game could write.
std::string crafted_line(std::size_t i) {
    return "VEK1|" + std::to_string(i / 16) + "|P|0|" + std::to_string(i % 16) +
           "|1|0|0|0|0|1|0|||";
}

struct Input {
    fs::path replay;
    fs::path text;  // the same status lines as line text, when the input has them
    std::size_t stream_size = 0;
};

// The input files live in a temporary folder, or in $VEK_BENCH_DIR, where
// they stay for timing the tools as whole processes.
class Files {
  public:
    Files() : keep_(std::getenv("VEK_BENCH_DIR") != nullptr) {
        dir_ = keep_ ? fs::path(std::getenv("VEK_BENCH_DIR"))
                     : fs::temp_directory_path() / ("vek_file_bench_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    ~Files() {
        std::error_code ec;
        if (!keep_) fs::remove_all(dir_, ec);
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
        return path;
    }

  private:
    bool keep_;
    fs::path dir_;
};

const Files& files() {
    static const Files f;
    return f;
}

const Input& large_input() {
    static const Input input = [] {
        Input out;
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        fx::ReplayBuilder builder;
        builder.duration_ms(1'800'000);
        for (std::size_t b = 0; b < 2802; ++b) {
            std::string plain;
            if (b == 0) {
                plain = fx::stream_of({"Maps\\Download\\VornEK 2.1.w3x",
                                       "VEKC|target=12|noitem=0|version=2.1"}) +
                        fx::game_start_record(0x1234567, 10, 9);
            }
            if (b % 50 == 25) {
                std::vector<std::string> lines;
                for (std::size_t k = 0; k < 10; ++k)
                    lines.push_back(fx::status_line(dense_status(b / 50 * 10 + k)));
                plain += fx::stream_of(lines);
            }
            plain += game_bytes(13'800 - plain.size(), state);
            builder.block(plain);
            out.stream_size += plain.size();
        }
        out.replay = files().write("large.w3g", builder.build());
        return out;
    }();
    return input;
}

// Lines until the stream holds `stream_bytes`, as a replay of 8 KiB blocks
// and as line text.
template <typename Line>
Input lines_input(const std::string& name, std::size_t stream_bytes, Line line) {
    Input out;
    std::string stream = fx::stream_of({"VEKC|target=12|noitem=0|version=2.1"});
    std::string text;
    for (std::size_t i = 0; stream.size() < stream_bytes; ++i) {
        const std::string l = line(i);
        stream += l;
        stream.push_back('\0');
        text += l;
        text.push_back('\n');
    }
    out.stream_size = stream.size();
    out.replay = files().write(name + ".w3g", fx::ReplayBuilder().stream(stream).build());
    out.text = files().write(name + ".txt", text);
    return out;
}

const Input& dense_input() {
    static const Input input = lines_input(
        "dense", 16 << 20, [](std::size_t i) { return fx::status_line(dense_status(i)); });
    return input;
}

const Input& crafted_input() {
    static const Input input = lines_input("crafted", vek::MAX_DECOMPRESSED, crafted_line);
    return input;
}

std::string read_file(const fs::path& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    out.resize(static_cast<std::size_t>(fs::file_size(path)));
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    return out;
}

// The whole file in an uninitialised buffer, as a C program reads it.
std::unique_ptr<char[]> read_raw(const fs::path& path, std::size_t& size) {
    size = static_cast<std::size_t>(fs::file_size(path));
    std::unique_ptr<char[]> out(new char[size]);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return nullptr;
    size = std::fread(out.get(), 1, size, f);
    std::fclose(f);
    return out;
}

// The floor: read the file, inflate each block (12-byte headers) into one
// reused buffer. Returns the stream length.
std::size_t floor_replay(const fs::path& path) {
    std::size_t size = 0;
    const std::unique_ptr<char[]> raw = read_raw(path, size);
    const std::string_view data(raw.get(), size);
    const std::unique_ptr<unsigned char[]> out(new unsigned char[vek::MAX_BLOCK_OUT]);
    z_stream zs{};
    inflateInit(&zs);
    std::size_t total = 0;
    std::size_t off = vek::read_u32le(data, 28);
    while (off + 12 <= data.size()) {
        const std::size_t size = vek::read_u32le(data, off);
        inflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + off + 12));
        zs.avail_in = static_cast<uInt>(std::min(size, data.size() - off - 12));
        zs.next_out = out.get();
        zs.avail_out = static_cast<uInt>(vek::MAX_BLOCK_OUT);
        inflate(&zs, Z_FINISH);
        total += zs.total_out;
        off += 12 + size;
    }
    inflateEnd(&zs);
    return total;
}

std::size_t floor_text(const fs::path& path) {
    std::size_t size = 0;
    benchmark::DoNotOptimize(read_raw(path, size).get());
    return size;
}

// `threads`: 1 as the uploader parses, vek::ALL_CORES as the tools do.
bool parse_replay_path(const fs::path& path, unsigned threads) {
    std::string error;
    const std::optional<vek::GameResult> r = vek::parse_replay_file(path, error, threads);
    return r && r->ok;
}

bool parse_text_path(const fs::path& path, unsigned) {
    return vek::parse_vek(read_file(path), 1'800'000).ok;
}

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work) {
    const Clock::time_point t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

using vek::bench::status_kib;

// Runs `work` in a child process and returns the growth of its resident set
// at the peak, in KiB (negative when the child failed).
long child_peak_kib(const std::function<bool()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        malloc_trim(0);
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = status_kib("VmRSS");
        const long peak = work() ? status_kib("VmHWM") - before : -1;
        const ssize_t written = write(fds[1], &peak, sizeof peak);
        _exit(written == sizeof peak ? 0 : 1);
    }
    close(fds[1]);
    long peak = -1;
    if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return peak;
}

enum class Kind { replay, text };

void run_file(benchmark::State& state, const Input& input, Kind kind) {
    const fs::path& path = kind == Kind::replay ? input.replay : input.text;
    const auto threads = static_cast<unsigned>(state.range(0));
    const auto parse = kind == Kind::replay ? parse_replay_path : parse_text_path;
    const auto floor = kind == Kind::replay ? floor_replay : floor_text;
    double parse_s = 0;
    double floor_s = 0;
    for (auto _ : state) {
        bool ok = false;
        const double p = seconds_of([&] { ok = parse(path, threads); });
        floor_s += seconds_of([&] { benchmark::DoNotOptimize(floor(path)); });
        parse_s += p;
        state.SetIterationTime(p);
        if (!ok) state.SkipWithError("parse failed");
    }
    const double runs = static_cast<double>(state.iterations());
    const double mib = 1024.0 * 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.stream_size));
    state.counters["x_floor"] = parse_s / floor_s;
    state.counters["floor_MBps"] = static_cast<double>(input.stream_size) / 1e6 / (floor_s / runs);
    state.counters["stream_MiB"] = static_cast<double>(input.stream_size) / mib;
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / mib;
    state.counters["growth_MiB"] =
        static_cast<double>(child_peak_kib([&] { return parse(path, threads); })) / 1024;
    state.counters["floor_growth_MiB"] =
        static_cast<double>(child_peak_kib([&] { return floor(path) > 0; })) / 1024;
}

void BM_LargeReplay(benchmark::State& state) {
    run_file(state, large_input(), Kind::replay);
}
void BM_DenseReplay(benchmark::State& state) {
    run_file(state, dense_input(), Kind::replay);
}
void BM_DenseText(benchmark::State& state) {
    run_file(state, dense_input(), Kind::text);
}
void BM_CraftedReplay(benchmark::State& state) {
    run_file(state, crafted_input(), Kind::replay);
}
void BM_CraftedText(benchmark::State& state) {
    run_file(state, crafted_input(), Kind::text);
}

}  // namespace

// Argument: threads of the parse (1, or 0 for every core).
BENCHMARK(BM_LargeReplay)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseReplay)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseText)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CraftedReplay)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CraftedText)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
