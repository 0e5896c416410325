/*
 * Runs the league server executable as a child process and finds out which port it chose. The
 * server's stderr and stdout go to files in the test's folder, named by a per-process tag, and its
 * config JSON is written beside them before it starts. The constructor reads the stderr file until
 * a "listening on" line shows the port, so url() is only meaningful once construction has
 * succeeded. The free functions build the uploader's submit form from a replay or a game spec and
 * send it, or a GET, to a base URL, each with a fixed timeout.
 */
#include "server_process.h"

#include <signal.h>

#include <regex>
#include <stdexcept>

#include "submission.h"
#include "vek/parse.h"

namespace vek::league::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json unlimited_config() {
    // A rate of 100,000,000 a minute and a burst of 1,000,000 are far beyond what any test sends,
    // so the limit never rejects a request.
    return {{"limits", {{"rate_per_minute", 100'000'000}, {"burst", 1'000'000}}}};
}

namespace {

std::vector<std::string> arguments(const std::string& db, const fs::path& config) {
    // Port 0 makes the system pick a free port, so servers in parallel tests never collide; the
    // constructor reads the real port back from the log.
    return {"--listen", "127.0.0.1:0", "--db", db, "--config", config.string()};
}

fs::path written(const fs::path& path, const nlohmann::json& config) {
    vek::testing::write_file(path, config.dump());
    return path;
}

// Every ServerProcess in the test binary shares this counter, so two servers in one folder get
// server0 and server1 and never write over each other's files.
int counter = 0;  // tells apart the processes a test starts in one folder

std::string tag() {
    return "server" + std::to_string(counter++);
}

}  // namespace

// err_ is declared before child_, so it is set first and child_'s arguments can be derived from
// it: dir/server0.err gives dir/server0.json and dir/server0.out. written() runs while child_'s
// arguments are evaluated, so the config exists on disk before the child starts.
ServerProcess::ServerProcess(const std::string& db, const fs::path& dir,
                             const nlohmann::json& config)
    : err_(dir / (tag() + ".err")),
      child_(VEK_LEAGUE_SERVER_EXE,
             arguments(db, written(fs::path(err_).replace_extension(".json"), config)),
             fs::path(err_).replace_extension(".out"), err_) {
    static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    // Each try rereads the whole log and, on a match, sets port_ from the first capture group; a
    // child that never started skips the 20-second wait.
    const bool up = child_.started() && vek::testing::eventually(
                                            [&] {
                                                const std::string text = log();
                                                if (!std::regex_search(text, match, listening))
                                                    return false;
                                                port_ = std::stoi(match[1]);
                                                return true;
                                            },
                                            20s);
    // The log goes into the message so a failed start shows the server's own reason.
    if (!up) throw std::runtime_error("the league server did not start: " + log());
}

std::string ServerProcess::log() const {
    // Until the child writes something the file may not exist, and an empty string then stands for
    // no output yet.
    return fs::exists(err_) ? vek::testing::read_file(err_) : std::string();
}

void ServerProcess::kill_hard() {
    ::kill(static_cast<pid_t>(child_.id()), SIGKILL);
    // SIGKILL cannot be caught, so no shutdown code runs in the server; the wait is capped at 10
    // seconds.
    child_.wait(10s);
}

std::optional<int> ServerProcess::terminate(std::chrono::milliseconds limit) {
    ::kill(static_cast<pid_t>(child_.id()), SIGTERM);
    // An empty result means the server was still running when `limit` passed; the signal is not
    // repeated.
    return child_.wait(limit);
}

Submit submit_of(const std::string& replay) {
    const auto record = vek::parse_replay(replay);
    if (!record.ok) throw std::invalid_argument("not a replay of a game");
    // Mirrors the uploader: the parsed record is turned into a payload and gzipped, and the
    // duration and seed come from the same record.
    return {vek::client::gzip_compress(vek::client::build_payload(record)), record.duration_ms,
            record.randomseed};
}

Submit submit_of(const GameSpec& spec) {
    return {payload(spec), full_duration_ms(spec, 1), spec.seed};
}

http::Response submit(const std::string& base, const Submit& form) {
    // The duration always comes first, the seed only when one is known, and then the gzip file
    // part named vek.gz.
    std::vector<http::FormPart> parts{{"duration_ms", std::to_string(form.duration_ms), {}, ""}};
    if (form.randomseed) parts.push_back({"randomseed", std::to_string(*form.randomseed), {}, ""});
    parts.push_back({"vek", form.vek, "vek.gz", "application/gzip"});
    return http::post_multipart(base + "/season2/submit", parts, 30s);
}

http::Response get(const std::string& base, const std::string& path) {
    return http::get(base + path, 10s);
}

nlohmann::json get_json(const std::string& base, const std::string& path) {
    const auto response = get(base, path);
    // A transport failure (ok false) or any status other than 200 throws with the path, status,
    // error and body, so the test output names the failing request.
    if (!response.ok || response.status != 200)
        throw std::runtime_error("GET " + path + ": " + std::to_string(response.status) + " " +
                                 response.error + " " + response.body);
    return nlohmann::json::parse(response.body);
}

}  // namespace vek::league::testing
