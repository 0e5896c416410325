// The league server program (vek_league_server) as a child process on an
// ephemeral loopback port, and the HTTP requests the end-to-end tests send
// it with the client's own HTTP layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "platform/http.h"
#include "test_support.h"

namespace vek::league::testing {

// Settings for a test: no rate limit worth the name, since every test
// client shares the one loopback address.
nlohmann::json unlimited_config();

class ServerProcess {
  public:
    // Starts the server on `db` ("sqlite:PATH" or a PostgreSQL address) with
    // `config` written beside its output in `dir`, and waits until it names
    // its port; throws when it does not.
    ServerProcess(const std::string& db, const std::filesystem::path& dir,
                  const nlohmann::json& config = unlimited_config());
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    long id() const { return child_.id(); }
    // Its standard error: one line per request.
    std::string log() const;
    // kill -9, and waits for the end.
    void kill_hard();
    // SIGTERM; the exit status once it ended within `limit`.
    std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::filesystem::path err_;
    vek::testing::ChildProgram child_;
    int port_ = 0;
};

// A submit as the uploader sends it.
struct Submit {
    std::string vek;  // the gzip payload
    std::uint64_t duration_ms = 0;
    std::optional<std::uint32_t> randomseed;
};

// The submit the uploader makes of a replay (parsed, lines gzipped).
Submit submit_of(const std::string& replay);
// The form of a whole game as its first player's uploader sends it.
Submit submit_of(const GameSpec& spec);

http::Response submit(const std::string& base, const Submit& form);
// GET of base + path.
http::Response get(const std::string& base, const std::string& path);
// The JSON body of a GET that answers 200; throws otherwise.
nlohmann::json get_json(const std::string& base, const std::string& path);

}  // namespace vek::league::testing
