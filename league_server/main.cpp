// vek_league_server: the league server program. Serves the league's HTTP
// interface until SIGTERM or SIGINT (SIGHUP reloads its settings), or runs
// one maintenance job (--delete-game, --restore-game, --list-removed,
// --reanalyse, --backup, --copy-to) and exits. Logs go to standard error.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "maintenance.h"
#include "server.h"
#include "store.h"
#include "submit.h"

namespace {

using namespace vek::league;

constexpr std::string_view SQLITE_URL_PREFIX = "sqlite:";

int fail(const std::string& line) {
    std::fprintf(stderr, "vek_league_server: %s\n", line.c_str());
    return 1;
}

// The upload of a stored game rebuilt from its payload with today's parser.
std::optional<Upload> rebuild(const Store::StoredPayload& stored, long long min_score) {
    const auto record = nlohmann::json::parse(stored.record_json, nullptr, false);
    if (!record.is_object() || !record.contains("duration_ms")) {
        spdlog::warn("reanalyse {}: no duration_ms in its record, left as it is", stored.game_key);
        return std::nullopt;
    }
    const std::string duration_ms = record["duration_ms"].dump();
    std::optional<std::string> randomseed;
    if (record.contains("randomseed") && !record["randomseed"].is_null())
        randomseed = record["randomseed"].dump();
    SubmitForm form;
    form.duration_ms = duration_ms;
    if (randomseed) form.randomseed = *randomseed;
    form.vek = stored.payload_gz;
    auto prepared = prepare_upload(form, min_score);
    if (const auto* refusal = std::get_if<Rejection>(&prepared)) {
        spdlog::warn("reanalyse {}: {}, left as it is", stored.game_key, refusal->error);
        return std::nullopt;
    }
    return std::get<Upload>(std::move(prepared));
}

// SIGTERM and SIGINT, waited for on a thread of their own from before the
// store opens (blocked everywhere else since the start of main), so that a
// stop is ordinary code and none is lost. The first stops the server
// gracefully, or the program at once while there is no server yet (nothing
// has been acknowledged before it serves); the
// second, or a graceful stop still running after STOP_GRACE, ends it at once.
class StopSignals {
  public:
    // The longest a graceful stop may take: requests still in progress after
    // it are dropped unanswered (and so never acknowledged).
    static constexpr auto STOP_GRACE = std::chrono::seconds(4);

    // `config`: the settings file a SIGHUP reads again.
    explicit StopSignals(std::optional<std::filesystem::path> config) : config_(std::move(config)) {
        std::thread([this] { _wait(); }).detach();
    }
    // The server to stop; nullptr once it is gone.
    void serve(LeagueServer* server) {
        std::lock_guard lock(mutex_);
        server_ = server;
    }

  private:
    static sigset_t _set() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        return set;
    }
    static const char* _name(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

    // SIGHUP: the settings file read again; a bad one leaves the settings in
    // use. Called with mutex_ held, so the server cannot go meanwhile.
    void _reload() {
        if (!server_) return;
        if (!config_) {
            spdlog::warn("SIGHUP: no --config, nothing to reload");
            return;
        }
        try {
            server_->reload(read_settings(*config_));
            spdlog::info(
                "SIGHUP: settings reloaded from {} (--listen and --db change only with a restart)",
                config_->string());
        } catch (const std::exception& e) {
            spdlog::error("SIGHUP: {}; the settings in use stay", e.what());
        }
    }

    void _wait() {
        sigset_t with_reload = _set();
        sigaddset(&with_reload, SIGHUP);
        int first = 0;
        while (sigwait(&with_reload, &first) == 0 && first == SIGHUP) {
            std::lock_guard lock(mutex_);
            _reload();
        }
        const sigset_t set = _set();
        const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
        {
            std::lock_guard lock(mutex_);
            if (!server_) {
                spdlog::info("{}: stopped before serving", _name(first));
                std::_Exit(0);
            }
            spdlog::info("{}: finishing the requests in progress", _name(first));
            server_->stop();
        }
        const timespec tick{0, 100'000'000};
        for (;;) {
            const int second = sigtimedwait(&set, nullptr, &tick);
            if (second > 0) {
                spdlog::info("{} again: stopping at once", _name(second));
                // Ends by the signal itself, as if it had never been caught.
                std::signal(second, SIG_DFL);
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                ::raise(second);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                spdlog::warn("still stopping after {} s: ending without the requests in progress",
                             STOP_GRACE.count());
                std::_Exit(0);
            }
        }
    }

    const std::optional<std::filesystem::path> config_;
    std::mutex mutex_;
    LeagueServer* server_ = nullptr;
};

int serve(const ListenAddress& listen, const Settings& settings, Store& store,
          StopSignals& signals) {
    // A connection is a descriptor: take all the system allows (a service's
    // soft limit is often 1024, below the server's own cap on connections).
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    LeagueServer server(settings, store);
    const int port = server.bind(listen);
    const std::string host =
        listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
    spdlog::info("listening on {}:{}", host, port);
    signals.serve(&server);
    // A store that fails for good (a write or sync of its files failed) can
    // acknowledge nothing more: the program stops and exits with a failure
    // status, to be restarted on a database recovered from its log.
    std::atomic<bool> served = false;
    std::optional<std::string> failure;
    std::thread watch([&] {
        while (!served && !(failure = store.failure()))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (failure) server.stop();
    });
    server.run();
    signals.serve(nullptr);
    served = true;
    watch.join();
    if (failure) return fail("database: " + *failure);
    spdlog::info("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is the library's error, not ours
    // Buffers of a MiB and more (request bodies, inflated uploads) are mapped
    // on their own and so unmapped when freed; by default glibc raises this
    // threshold to 32 MiB after such a buffer is freed and keeps them.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    auto logger = spdlog::stderr_logger_mt("league");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);

    CommandLine command;
    Settings settings;
    try {
        command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (command.help) {
            std::cout << usage();
            return 0;
        }
        if (command.version) {
            std::cout << "vek_league_server " << VEK_VERSION << "\n";
            return 0;
        }
        if (command.config) settings = read_settings(*command.config);
    } catch (const SettingsError& e) {
        return fail(e.what());
    }

    // Opening a SQLite file creates it: a maintenance run on a mistyped or
    // missing path would work on an empty league and report success.
    const bool on_store =
        command.delete_game || command.reanalyse || command.restore_game || command.list_removed;
    if (on_store && command.db.starts_with(SQLITE_URL_PREFIX)) {
        const std::string path = command.db.substr(SQLITE_URL_PREFIX.size());
        std::error_code error;
        if (!std::filesystem::exists(path, error)) return fail("database: no such file " + path);
    }
    // A maintenance job stops on a signal as any program does; a server
    // from here on, before its store opens, which may wait on a lock.
    // Its thread lives as long as the process, so it is never destroyed.
    StopSignals* signals = nullptr;
    if (on_store || command.backup || command.copy_to)
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    else
        signals = new StopSignals(command.config);
    // Copies read the SQLite league as it is, never creating one.
    try {
        if (command.backup) {
            backup_league(command.db, *command.backup);
            return 0;
        }
        if (command.copy_to) {
            copy_league(command.db, *command.copy_to, settings.seasons, settings.min_score);
            return 0;
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::unique_ptr<Store> store;
    try {
        store = open_store(command.db);
    } catch (const std::exception& e) {
        return fail(std::string("database: ") + e.what());
    }

    try {
        if (command.delete_game) {
            const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            if (!store->remove_game(*command.delete_game, now_us, operating_system_user(),
                                    *command.reason))
                return fail("no game " + *command.delete_game);
            spdlog::info("deleted game {}: {}", *command.delete_game, *command.reason);
            return 0;
        }
        if (command.restore_game) {
            if (!store->restore_game(*command.restore_game))
                return fail("no removed game " + *command.restore_game);
            spdlog::info("restored game {}", *command.restore_game);
            return 0;
        }
        if (command.list_removed) {
            for (const Removal& removal : store->removals())
                std::cout << removal_line(removal) << '\n';
            std::cout.flush();
            return 0;
        }
        if (command.reanalyse) {
            const std::size_t rebuilt = store->reanalyse([&](const Store::StoredPayload& stored) {
                return rebuild(stored, settings.min_score);
            });
            spdlog::info("reanalysed {} games", rebuilt);
            return 0;
        }
        return serve(command.listen, settings, *store, *signals);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
