// One watcher pass over 5 account folders of 2,000 replays each: the
// settings reload with folder discovery, the listings and every file's
// signature. At the 5-second poll, the idle load of the watcher is the CPU
// time of one pass divided by 5 s ("cpu_pct_at_poll", percent of one core).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "discovery.h"
#include "platform/os.h"
#include "storage.h"
#include "watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::client;

constexpr int FOLDERS = 5;
constexpr int FILES_PER_FOLDER = 2000;

// The process's CPU time so far, and the part of it spent in the kernel
// (the system calls; sampled by the kernel, so only a close estimate).
struct CpuMark {
    double total = 0;
    double system = 0;
    static CpuMark now() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9,
                static_cast<double>(usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_stime.tv_usec) * 1e-6};
    }
};

// A temporary home holding the account folders and a settings file;
// HOME points at it for the whole run.
struct Home {
    fs::path root;
    std::vector<fs::path> folders;

    Home() {
        std::string pattern = (fs::temp_directory_path() / "vek-watcher-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        setenv("HOME", root.c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("APPDATA");
        for (int f = 0; f < FOLDERS; ++f) {
            auto folder = root / "Documents" / "Warcraft III" / "BattleNet" /
                          ("account" + std::to_string(f)) / "Replays";
            fs::create_directories(folder);
            for (int i = 0; i < FILES_PER_FOLDER; ++i) {
                std::ofstream(folder / ("Replay_" + std::to_string(i) + ".w3g")) << "replay " << i;
            }
            folders.push_back(folder);
        }
        std::ofstream(app_dir() / "config.json")
            << R"({"server_url": "http://127.0.0.1:9", "replay_dir": ")" << folders[0].string()
            << "\"}";
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Home& _home() {
    static Home home;
    return home;
}

void _report(benchmark::State& state, const CpuMark& start, std::size_t files) {
    const CpuMark end = CpuMark::now();
    const double passes = static_cast<double>(state.iterations());
    const double per_pass = (end.total - start.total) / passes;
    state.counters["files"] = static_cast<double>(files);
    state.counters["cpu_ms_per_pass"] = per_pass * 1e3;
    state.counters["sys_ms_per_pass"] = (end.system - start.system) / passes * 1e3;
    state.counters["cpu_pct_at_poll"] = per_pass / POLL_SEC * 100.0;
}

// What a pass reads before it compares: settings, folders, listings, signatures.
void BM_WatcherPassListing(benchmark::State& state) {
    const Settings fallback{"http://127.0.0.1:9", _home().folders[0].string()};
    ReplayListing listing;
    std::size_t files = 0;
    const CpuMark start = CpuMark::now();
    for (auto _ : state) {
        const auto& found = listing.list(fallback);
        benchmark::DoNotOptimize(found.data());
        files = found.size();
    }
    _report(state, start, files);
}
BENCHMARK(BM_WatcherPassListing)->Unit(benchmark::kMillisecond);

// A whole pass with nothing new: the same listing plus the table look-ups.
void BM_WatcherIdlePass(benchmark::State& state) {
    const Settings fallback{"http://127.0.0.1:9", _home().folders[0].string()};
    std::set<std::string> uploaded, skipped;
    Watcher watcher(fallback, uploaded, skipped);
    watcher.baseline();
    const CpuMark start = CpuMark::now();
    for (auto _ : state)
        watcher.pass();
    _report(state, start, FOLDERS * FILES_PER_FOLDER);
}
BENCHMARK(BM_WatcherIdlePass)->Unit(benchmark::kMillisecond);

// The settings reload with folder discovery alone.
void BM_SettingsReload(benchmark::State& state) {
    _home();
    std::size_t folders = 0;
    const CpuMark start = CpuMark::now();
    for (auto _ : state) {
        auto settings = load_config();
        folders = dirs_to_watch(settings ? &*settings : nullptr).size();
    }
    _report(state, start, FOLDERS * FILES_PER_FOLDER);
    state.counters["folders"] = static_cast<double>(folders);
}
BENCHMARK(BM_SettingsReload)->Unit(benchmark::kMillisecond);

// A Linux player's home with 20 Wine prefixes (Lutris, Bottles and Steam's
// compatibility layer), each with two users and their Documents folders,
// one of them holding an account with replays.
constexpr int WINE_PREFIXES = 20;

struct WineHome {
    fs::path root;

    WineHome() {
        std::string pattern = (fs::temp_directory_path() / "vek-wine-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        for (int p = 0; p < WINE_PREFIXES; ++p) {
            const std::string n = std::to_string(p);
            fs::path prefix = p < 5 ? root / "Games" / ("game" + n)
                              : p < 10
                                  ? root / ".local/share/bottles/bottles" / ("bottle" + n)
                                  : root / ".local/share/Steam/steamapps/compatdata" / n / "pfx";
            for (const char* user : {"steamuser", "Public"})
                fs::create_directories(prefix / "drive_c/users" / user / "Documents");
            if (p == WINE_PREFIXES - 1) {
                auto folder = prefix / "drive_c/users/steamuser/Documents/Warcraft III/BattleNet" /
                              "account" / "Replays";
                fs::create_directories(folder);
                for (int i = 0; i < 100; ++i)
                    std::ofstream(folder / ("Replay_" + std::to_string(i) + ".w3g")) << i;
            }
        }
        fs::create_directories(root / "VornEK_Uploader");
        std::ofstream(root / "VornEK_Uploader" / "config.json")
            << R"({"server_url": "http://127.0.0.1:9", "replay_dir": ""})";
    }
    ~WineHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The settings reload with folder discovery in a home with 20 Wine prefixes
// (the configured folder left empty, so the representative folder is looked
// for too, as on a first start).
void BM_SettingsReloadWinePrefixes(benchmark::State& state) {
    _home();
    static WineHome wine;
    const std::string saved_home = getenv("HOME");
    setenv("HOME", wine.root.c_str(), 1);
    unsetenv("WINEPREFIX");
    std::size_t folders = 0;
    const CpuMark start = CpuMark::now();
    for (auto _ : state) {
        auto settings = load_config();
        folders = dirs_to_watch(settings ? &*settings : nullptr).size();
    }
    _report(state, start, 100);
    state.counters["folders"] = static_cast<double>(folders);
    state.counters["prefixes"] = WINE_PREFIXES;
    setenv("HOME", saved_home.c_str(), 1);
}
BENCHMARK(BM_SettingsReloadWinePrefixes)->Unit(benchmark::kMillisecond);

// The folder listings and signatures alone, without the settings reload.
void BM_ListingOnly(benchmark::State& state) {
    std::vector<vek::os::DirEntry> entries;
    std::size_t files = 0;
    const CpuMark start = CpuMark::now();
    for (auto _ : state) {
        files = 0;
        for (const auto& folder : _home().folders) {
            vek::os::list_folder(folder, entries);
            files += entries.size();
        }
    }
    _report(state, start, files);
}
BENCHMARK(BM_ListingOnly)->Unit(benchmark::kMillisecond);

// The floor of any pass that lists every folder and reads every file's time
// and size by polling: the bare system calls, nothing kept. Argument 0 reads
// the folders' names only; 1 adds one fstatat per name, relative to the open
// folder, as the listing does.
void BM_SystemCallFloor(benchmark::State& state) {
    const bool with_stat = state.range(0) != 0;
    std::size_t files = 0;
    const CpuMark start = CpuMark::now();
    for (auto _ : state) {
        files = 0;
        for (const auto& folder : _home().folders) {
            DIR* dir = opendir(folder.c_str());
            if (!dir) continue;
            while (const dirent* entry = readdir(dir)) {
                if (entry->d_name[0] == '.') continue;
                if (with_stat) {
                    struct stat st {};
                    benchmark::DoNotOptimize(fstatat(dirfd(dir), entry->d_name, &st, 0));
                }
                ++files;
            }
            closedir(dir);
        }
    }
    _report(state, start, files);
}
BENCHMARK(BM_SystemCallFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
