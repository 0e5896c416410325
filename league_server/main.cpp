// vek_league_server: the league server program. Serves the league's HTTP
// interface until SIGTERM or SIGINT (SIGHUP reloads its settings), or runs
// one maintenance job (--delete-game, --reanalyse) and exits. Logs go to
// standard error.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "server.h"
#include "store.h"
#include "submit.h"

namespace {

using namespace vek::league;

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

// SIGHUP: the settings file read again; a bad one leaves the settings in use.
void reload(LeagueServer& server, const CommandLine& command) {
    if (!command.config) {
        spdlog::warn("SIGHUP: no --config, nothing to reload");
        return;
    }
    try {
        server.reload(read_settings(*command.config));
        spdlog::info(
            "SIGHUP: settings reloaded from {} (--listen and --db change only with a restart)",
            command.config->string());
    } catch (const std::exception& e) {
        spdlog::error("SIGHUP: {}; the settings in use stay", e.what());
    }
}

int serve(const CommandLine& command, const Settings& settings, Store& store) {
    const ListenAddress& listen = command.listen;
    LeagueServer server(settings, store);
    const int port = server.bind(listen);
    const std::string host =
        listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
    spdlog::info("listening on {}:{}", host, port);

    // The stop signals wait on a thread of their own (blocked everywhere
    // else since the start of main), so stopping is ordinary code.
    std::thread signals([&server, &command] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        int signal = 0;
        while (sigwait(&set, &signal) == 0 && signal == SIGHUP)
            reload(server, command);
        spdlog::info("{}: finishing the requests in progress",
                     signal == SIGTERM ? "SIGTERM" : "SIGINT");
        server.stop();
    });
    signals.detach();
    server.run();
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

    std::unique_ptr<Store> store;
    try {
        store = open_store(command.db);
    } catch (const std::exception& e) {
        return fail(std::string("database: ") + e.what());
    }

    try {
        if (command.delete_game) {
            if (!store->delete_game(*command.delete_game))
                return fail("no game " + *command.delete_game);
            spdlog::info("deleted game {}", *command.delete_game);
            return 0;
        }
        if (command.reanalyse) {
            const std::size_t rebuilt = store->reanalyse([&](const Store::StoredPayload& stored) {
                return rebuild(stored, settings.min_score);
            });
            spdlog::info("reanalysed {} games", rebuilt);
            return 0;
        }
        return serve(command, settings, *store);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
