// Handling one replay file: judge, parse, send, record.
#include "submission.h"

#include "json_read.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "log.h"
#include "notify.h"
#include "platform/http.h"
#include "platform/os.h"
#include "update_check.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace vek::client {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view REPLAY_SIGNATURE = "Warcraft III recorded game";
constexpr std::string_view INVALID_SUFFIX = " [무효-12점미달]";
// How much of a reply that is not JSON the log shows.
constexpr std::size_t EXCERPT_BYTES = 80;

struct RetryEntry {
    int n = 0;        // failed attempts so far
    double next = 0;  // no new attempt before this time (seconds since the epoch)
};

// Keyed by content digest. Only the one loop of the process (watcher or
// scan) calls process_file, so this has a single user.
std::map<std::string, RetryEntry> _retry;

std::atomic<std::chrono::milliseconds::rep> _submit_timeout_ms{SUBMIT_TIMEOUT.count()};

std::string file_name(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}

// A fault inside the parser counts as a parse that found no data.
GameResult safe_parse(std::string_view bytes) {
    try {
        return parse_replay(bytes);
    } catch (...) {
        return GameResult{};
    }
}

std::string submit_url(std::string server_url) {
    while (!server_url.empty() && server_url.back() == '/')
        server_url.pop_back();
    return server_url + std::string(SUBMIT_PATH);
}

std::vector<http::FormPart> form_parts(const GameResult& result, std::string compressed) {
    std::vector<http::FormPart> parts;
    parts.push_back({"duration_ms", std::to_string(result.duration_ms), std::nullopt, ""});
    // A replay without a seed sends no randomseed part at all: absent is the
    // one form every reader of the form takes as "no seed" (an empty value
    // would read as a malformed number to a strict reader).
    if (result.randomseed)
        parts.push_back({"randomseed", std::to_string(*result.randomseed), std::nullopt, ""});
    parts.push_back({"vek", std::move(compressed), std::string("vek.gz"), "application/gzip"});
    return parts;
}

// Truth of a reply value as the server means it: false, 0, null, an empty
// text, array or object, or a missing member do not hold.
bool holds(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return value.get<double>() != 0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

// A reply that is not JSON (a proxy's error page, a plain-text 503), named
// by its status and the start of its body on one line, cut between
// characters.
std::string describe_reply(long status, std::string_view body) {
    std::string text;
    bool gap = false;
    for (const char c : body) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            gap = !text.empty();
            continue;
        }
        if (gap) text += ' ';
        gap = false;
        text += c;
        if (text.size() > EXCERPT_BYTES) break;
    }
    if (text.size() > EXCERPT_BYTES) {
        std::size_t cut = EXCERPT_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        text += "…";
    }
    const std::string head = "HTTP " + std::to_string(status);
    return text.empty() ? head + " with an empty body" : head + ": " + text;
}

json member(const json& reply, const char* key) {
    const auto it = reply.find(key);
    return it == reply.end() ? json() : *it;
}

// Steps after the send; the reply is valid JSON.
Outcome record_reply(const json& reply, const std::string& sha, const std::string& file,
                     std::size_t bytes, std::set<std::string>& uploaded) {
    const json status = reply.is_object() ? member(reply, "status") : json();
    const std::string status_text = status.is_string() ? status.get<std::string>() : "";
    if (status_text == "inserted" || status_text == "updated") {
        uploaded.insert(sha);
        const std::string tag = status_text == "inserted" ? "등록됨" : "갱신됨(더 완전한 리플)";
        const std::string score = _value_text(member(reply, "score"));
        const json is_valid = member(reply, "is_valid");
        log_info(tag + " " + file + " score=" + score + " valid=" + _value_text(is_valid) + " (" +
                 std::to_string(bytes) + "B 전송)");
        std::string message = "게임 " + tag + ": " + score;
        if (!holds(is_valid)) message += INVALID_SUFFIX;
        _notify(message);
        return Outcome::uploaded;
    }
    if (status_text == "duplicate_file" || status_text == "duplicate_game") {
        uploaded.insert(sha);
        log_info("중복 " + file + " (" + status_text + ")");
        return Outcome::duplicate;
    }
    log_warning("서버 거부 " + file + ": " +
                reply.dump(-1, ' ', false, json::error_handler_t::replace));
    return Outcome::error;
}

Outcome process(const std::filesystem::path& path, const Settings& settings,
                std::set<std::string>& uploaded, std::set<std::string>& skipped) {
    // 1. Written today.
    const auto info = os::file_info(path);
    if (!info) return Outcome::busy;
    if (info->mtime < _today_start_ts()) return Outcome::skip;

    // 2. Read whole.
    const std::optional<std::string> bytes = os::read_regular_file(path);
    if (!bytes) return Outcome::busy;

    // 3. A replay at all.
    if (!bytes->starts_with(REPLAY_SIGNATURE)) return Outcome::skip;

    // 4. Content not handled before.
    const std::string sha = sha256_hex(*bytes);
    if (uploaded.contains(sha) || skipped.contains(sha)) return Outcome::unchanged;

    // 5. Client current.
    if (OUTDATED.load()) {
        log_warning("구버전 — 리플 전송 보류 (업데이트 필요)");
        return Outcome::outdated;
    }

    // 6. Parse.
    const GameResult result = safe_parse(*bytes);
    if (!result.ok) {
        skipped.insert(sha);
        return Outcome::skip;
    }

    // 7. Payload and address.
    std::string compressed = gzip_compress(build_payload(result));
    if (compressed.empty()) return Outcome::busy;  // out of memory: try again next pass
    const std::size_t compressed_size = compressed.size();
    const std::string url = submit_url(settings.server_url);
    const std::string file = file_name(path);

    // 8. Retry time.
    const auto pending = _retry.find(sha);
    if (pending != _retry.end() && now_seconds() < pending->second.next) return Outcome::retry;

    // 9. Send.
    const http::Response response =
        http::post_multipart(url, form_parts(result, std::move(compressed)),
                             std::chrono::milliseconds(_submit_timeout_ms.load()));
    std::string error = response.ok              ? ""
                        : response.error.empty() ? "request failed"
                                                 : response.error;
    json reply;
    if (response.ok) {
        std::string parse_error;
        if (auto parsed = parse_json_limited(response.body, parse_error))
            reply = std::move(*parsed);
        else
            error = describe_reply(response.status, response.body);
    }
    if (!error.empty()) {
        const int n = (pending == _retry.end() ? 0 : pending->second.n) + 1;
        const std::string max = std::to_string(MAX_RETRY);
        if (n > MAX_RETRY) {
            log_warning("전송 최종 실패(" + max + "회) " + file + ": " + error + " — 포기");
            skipped.insert(sha);
            _retry.erase(sha);
            return Outcome::error;
        }
        const int delay = RETRY_DELAYS[static_cast<std::size_t>(
            std::min<int>(n - 1, static_cast<int>(RETRY_DELAYS.size()) - 1))];
        _retry[sha] = RetryEntry{n, now_seconds() + delay};
        log_warning("전송 실패(" + std::to_string(n) + "/" + max + ") " + file + ": " + error +
                    " — " + std::to_string(delay) + "초 후 재시도");
        return Outcome::retry;
    }

    // 10. A reply came: the schedule is over.
    _retry.erase(sha);

    // 11. The verdict.
    return record_reply(reply, sha, file, compressed_size, uploaded);
}

}  // namespace

std::string_view to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::skip:
            return "skip";
        case Outcome::busy:
            return "busy";
        case Outcome::unchanged:
            return "unchanged";
        case Outcome::outdated:
            return "outdated";
        case Outcome::retry:
            return "retry";
        case Outcome::uploaded:
            return "uploaded";
        case Outcome::duplicate:
            return "duplicate";
        case Outcome::error:
            return "error";
    }
    return "error";
}

double _today_start_ts() {
    const double now = now_seconds();
    const auto seconds = static_cast<std::time_t>(std::floor(now));
    std::tm local = local_time(seconds);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // whatever is in force at midnight
    return static_cast<double>(std::mktime(&local));
}

std::string build_payload(const GameResult& result) {
    std::vector<std::string_view> lines(result.raw_lines.begin(), result.raw_lines.end());
    if (result.config_line && !result.config_line->empty()) lines.push_back(*result.config_line);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string gzip_compress(std::string_view data) {
    try {
        z_stream zs{};
        // 15 window bits + 16: gzip framing (RFC 1952).
        if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
        std::string out;
        const char* next = data.data();
        std::size_t left = data.size();
        char chunk[16384];
        int rc = Z_OK;
        do {
            const auto take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
            zs.avail_in = take;
            next += take;
            left -= take;
            const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
            do {
                zs.next_out = reinterpret_cast<Bytef*>(chunk);
                zs.avail_out = sizeof chunk;
                rc = deflate(&zs, flush);
                if (rc == Z_STREAM_ERROR) {
                    deflateEnd(&zs);
                    return {};
                }
                out.append(chunk, sizeof chunk - zs.avail_out);
            } while (zs.avail_out == 0);
        } while (left > 0);
        deflateEnd(&zs);
        return rc == Z_STREAM_END ? out : std::string();
    } catch (...) {
        return {};
    }
}

Outcome process_file(const std::filesystem::path& path, const Settings& settings,
                     std::set<std::string>& uploaded, std::set<std::string>& skipped) {
    try {
        return process(path, settings, uploaded, skipped);
    } catch (const std::exception& e) {
        // Nothing escapes: the file is looked at again next pass.
        try {
            log_error(file_name(path) + ": " + e.what());
        } catch (...) {
        }
        return Outcome::busy;
    } catch (...) {
        return Outcome::busy;
    }
}

void reset_retry_state() {
    _retry.clear();
}

void set_submit_timeout_for_testing(std::chrono::milliseconds timeout) {
    _submit_timeout_ms.store(timeout.count() > 0 ? timeout.count() : SUBMIT_TIMEOUT.count());
}

}  // namespace vek::client
