#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "admission.h"
#include "connection_front.h"
#include "downloads.h"
#include "json_text.h"
#include "metrics.h"
#include "pages.h"
#include "player_routes.h"
#include "rate_limit.h"
#include "standings_cache.h"
#include "submit.h"

namespace vek::league {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* SUBMIT_PATH = "/season2/submit";
constexpr int GAMES_DEFAULT = 50;
constexpr int GAMES_MAX = 500;
constexpr int RETRY_AFTER_SECONDS = 5;  // for the database and for a stop
// A chunked or compressed body over the limit is read and dropped up to
// this much before the connection is given up.
constexpr std::size_t DRAIN_BYTES = 64u << 20;
// The longest a submit waits to be inflated and parsed: well within the
// uploader's 30 s for the whole request.
constexpr std::chrono::milliseconds ADMISSION_WAIT{10000};

const char* TEXT_TYPE = "text/plain; charset=utf-8";

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether the client of the request this thread serves takes gzip. The
// library would compress every body on every request that offers it (with
// brotli at its slowest setting for a browser: milliseconds of processor
// time for a small page, seconds for the standings of 10,000 players, at
// the asking of anyone), so the server takes that choice away from it:
// Accept-Encoding is read here before routing and then removed. Only the
// standings, compressed once per change by the cache, go out compressed.
thread_local bool takes_gzip = false;

// The standings page or its JSON twin from the shared view: gzip-compressed
// for a client that takes gzip, as they are for any other.
void send_standings(const httplib::Request& req, httplib::Response& res, const StandingsView& view,
                    bool page) {
    res.set_header("Vary", "Accept-Encoding");
    if (not_modified(
            req, res,
            view_tag(view, "s", fmt::format("{}{}", page ? "" : ".json", takes_gzip ? ".gz" : ""))))
        return;
    const std::string& body =
        page ? (takes_gzip ? view.html_gz : view.html) : (takes_gzip ? view.json_gz : view.json);
    if (takes_gzip) res.set_header("Content-Encoding", "gzip");
    res.set_content(body, page ? HTML_TYPE : JSON_TYPE);
}

// Whether the request's transfer codings end with chunked, the one coding
// that tells where the body ends (RFC 9112 6.3).
bool chunked_last(const httplib::Request& req) {
    std::string codings;
    const auto count = req.get_header_value_count("Transfer-Encoding");
    for (std::size_t i = 0; i < count; ++i)
        codings += (i ? "," : "") + req.get_header_value("Transfer-Encoding", i);
    std::string last = codings.substr(codings.find_last_of(',') + 1);
    std::erase_if(last, [](char c) { return c == ' ' || c == '\t'; });
    std::ranges::transform(last, last.begin(), [](unsigned char c) { return std::tolower(c); });
    return last == "chunked";
}

// A temporary refusal: the client retries on its schedule.
void unavailable(httplib::Response& res, std::string_view message, long long retry_after) {
    res.status = 503;
    res.set_header("Retry-After", std::to_string(retry_after));
    res.set_content(std::string(message) + "\n", TEXT_TYPE);
}

void rejected(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content(Json{{"status", "rejected"}, {"error", error}}.dump(
                        -1, ' ', false, Json::error_handler_t::replace),
                    JSON_TYPE);
}

// A game's JSON: its stored record, exact as stored, with its state.
std::string game_json(const StoredGame& game) {
    return append_members(
        game.record_json,
        fmt::format(R"("is_valid":{},"registered_at":"{}","updated_at":"{}")",
                    game.is_valid ? "true" : "false", iso8601_utc(game.registered_at_us),
                    iso8601_utc(game.updated_at_us)));
}

// Control characters of a path shown as \xNN, so one request stays one log line.
std::string loggable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            out += fmt::format("\\x{:02x}", u);
        else
            out += c;
    }
    return out;
}

// The submit form as it arrives, kept within MAX_BODY_BYTES.
struct FormReader {
    std::optional<std::string> duration_ms;
    std::optional<std::string> randomseed;
    std::optional<std::string> vek;
    std::optional<std::string>* current = nullptr;
    std::size_t bytes = 0;
    bool over = false;

    bool header(const httplib::MultipartFormData& part) {
        current = nullptr;
        std::optional<std::string>* field = part.name == "duration_ms"  ? &duration_ms
                                            : part.name == "randomseed" ? &randomseed
                                            : part.name == "vek"        ? &vek
                                                                        : nullptr;
        if (field && !*field) {  // the first part of a name counts
            *field = std::string();
            current = field;
        }
        return true;
    }
    bool data(const char* data, std::size_t size) {
        bytes += size;
        if (bytes > MAX_BODY_BYTES) over = true;
        if (over) return bytes <= DRAIN_BYTES;
        if (current) (*current)->append(data, size);
        return true;
    }
};

thread_local std::optional<Clock::time_point> request_start;

// The settings and what follows from them, as a request sees them: a reload
// builds a new one and swaps it in whole, so each request reads one version
// from start to end and none waits for a reload.
struct Live {
    Live(const Settings& settings, Store& store, std::int64_t now)
        : settings(settings), current(current_season(settings.seasons, now).value_or(0)) {
        // What the pages show of the settings, in their ETags.
        Json shown = {settings.min_score, settings.min_games, settings.time_zone_minutes, current};
        for (const Season& s : settings.seasons)
            shown.push_back({s.name, s.start_us.value_or(-1), s.end_us.value_or(-1)});
        const std::string settings_tag = fmt::format(
            "{:x}",
            std::hash<std::string>{}(shown.dump(-1, ' ', false, Json::error_handler_t::replace)));
        if (settings.seasons.empty()) {
            SeasonPlace every;
            every.settings_tag = settings_tag;
            seasons.push_back(std::make_shared<StandingsCache>(
                store, std::nullopt, settings.min_score, settings.min_games,
                std::chrono::seconds(1), every));
        }
        for (std::size_t i = 0; i < settings.seasons.size(); ++i) {
            SeasonPlace where;
            where.settings_tag = settings_tag;
            where.number = static_cast<int>(i + 1);
            where.current = i == current;
            where.base = where.current ? "/season2/" : fmt::format("/season2/seasons/{}/", i + 1);
            seasons.push_back(std::make_shared<StandingsCache>(
                store, settings.seasons[i], settings.min_score, settings.min_games,
                std::chrono::seconds(1), where));
            const std::string& name = settings.seasons[i].name;
            nav.emplace_back(where.current ? name + " (현재)" : name, where.base);
        }
        if (current + 1 < settings.seasons.size())
            switch_at_us = settings.seasons[current + 1].start_us;
        if (settings.downloads) downloads = std::make_shared<Downloads>(*settings.downloads);
        const Json manifest = Json::parse(settings.manifest_json.empty() ? std::string("{}")
                                                                         : settings.manifest_json);
        if (manifest.contains("version") && manifest["version"].is_string())
            manifest_version = manifest["version"].get<std::string>();
        if (manifest.contains("notes") && manifest["notes"].is_string())
            manifest_notes = manifest["notes"].get<std::string>();
    }

    // The standings cache of the current season, or of the season whose
    // pages start with `prefix` ("seasons/N/"); none for no such season.
    std::shared_ptr<StandingsCache> season(const std::string& prefix) const {
        if (prefix.empty()) return seasons[current];
        std::size_t n = 0;
        const auto [end, error] =
            std::from_chars(prefix.data() + 8, prefix.data() + prefix.size(), n);
        if (error != std::errc() || n < 1 || n > settings.seasons.size()) return nullptr;
        return seasons[n - 1];
    }
    // The season whose window holds a game first registered at `us`.
    std::shared_ptr<StandingsCache> season_at(std::int64_t us) const {
        for (std::size_t i = 0; i < settings.seasons.size(); ++i) {
            const Season& s = settings.seasons[i];
            if ((!s.start_us || *s.start_us <= us) && (!s.end_us || us < *s.end_us))
                return seasons[i];
        }
        return settings.seasons.empty() ? seasons[0] : nullptr;
    }

    const Settings settings;
    const std::size_t current;  // into seasons
    // One cache per season of the settings (one of every game without any).
    std::vector<std::shared_ptr<StandingsCache>> seasons;
    // The header's list of seasons: {name, href}.
    std::vector<std::pair<std::string, std::string>> nav;
    // When the next season starts, making it the current one.
    std::optional<std::int64_t> switch_at_us;
    std::shared_ptr<Downloads> downloads;  // none without a downloads folder
    std::optional<std::string> manifest_version;
    std::optional<std::string> manifest_notes;
};

// The seasons of the settings, for a client that lists them.
std::string seasons_json(const Live& live) {
    Json list = Json::array();
    for (std::size_t i = 0; i < live.settings.seasons.size(); ++i) {
        const Season& s = live.settings.seasons[i];
        list.push_back({{"number", i + 1},
                        {"name", s.name},
                        {"start", s.start_us ? Json(iso8601_utc(*s.start_us)) : Json()},
                        {"end", s.end_us ? Json(iso8601_utc(*s.end_us)) : Json()},
                        {"current", i == live.current},
                        {"href", live.nav[i].second}});
    }
    return Json{{"seasons", list}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct LeagueServer::Impl {
    Impl(const Settings& settings, Store& store, const ConnectionLimits& connections)
        : store(store),
          limit(settings.limits.rate_per_minute, settings.limits.burst),
          live(std::make_shared<const Live>(settings, store, now_us())),
          // Behind a trusted proxy the proxy is the one client it sees.
          server(connections, !settings.trust_forwarded_for) {
        set_time_zone(settings.time_zone_minutes);
        set_seasons(live.load()->nav);
        routes();
    }

    // The settings in use; when the next season has started since they were
    // read, they are read again so that it becomes the current season.
    std::shared_ptr<const Live> live_now() {
        auto now = live.load();
        if (!now->switch_at_us || now_us() < *now->switch_at_us) return now;
        std::lock_guard lock(reload_mutex);
        now = live.load();
        if (now->switch_at_us && now_us() >= *now->switch_at_us) {
            auto next = std::make_shared<const Live>(now->settings, store, now_us());
            set_seasons(next->nav);
            live.store(next);
            now = std::move(next);
        }
        return now;
    }

    // The newest games, or those after `before` (a game key) when given;
    // nothing when `before` is no stored game.
    std::optional<std::vector<StoredGame>> games_page_of(const std::string& before, int limit) {
        if (before.empty()) return store.recent_games(limit);
        return store.games_before(before, limit);
    }

    // `battletag`'s games that count, in every season, newest first: the
    // games of its player pages. From after `before` when given; nothing
    // when `before` is none of them.
    std::optional<std::vector<StoredGame>> player_games(const Live& now,
                                                        const std::string& battletag,
                                                        const std::string& before, int limit) {
        std::vector<std::string> keys;
        bool started = before.empty();
        for (std::size_t s = now.seasons.size(); s-- > 0 && keys.size() < std::size_t(limit);) {
            const auto view = now.seasons[s]->get();
            const auto player = view->season->find_player(battletag);
            if (!player) continue;
            const auto& changes = view->season->player_changes[*player];
            for (std::size_t i = changes.size(); i-- > 0 && keys.size() < std::size_t(limit);) {
                const std::string& key =
                    view->season->games[view->season->changes[changes[i]].game].game_key;
                if (started) keys.push_back(key);
                started = started || key == before;
            }
        }
        if (!started) return std::nullopt;
        std::vector<StoredGame> games;
        for (const std::string& key : keys)
            if (auto game = store.game(key)) games.push_back(std::move(*game));
        return games;
    }

    std::string client_address(const httplib::Request& req, const Settings& settings) const {
        if (settings.trust_forwarded_for && req.has_header("X-Forwarded-For")) {
            const std::string chain = req.get_header_value("X-Forwarded-For");
            std::string last = chain.substr(chain.find_last_of(',') + 1);
            const auto first = last.find_first_not_of(" \t");
            const auto end = last.find_last_not_of(" \t");
            if (first != std::string::npos) return last.substr(first, end - first + 1);
        }
        return req.remote_addr;
    }

    void submit(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
        const auto start = Clock::now();
        const SubmitStatus status = _submit(req, res, reader);
        metrics.count_submit(status, std::chrono::duration<double>(Clock::now() - start).count());
    }

    SubmitStatus _submit(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
        FormReader form;
        bool read = false;
        if (req.is_multipart_form_data())
            read =
                reader([&](const httplib::MultipartFormData& part) { return form.header(part); },
                       [&](const char* data, std::size_t size) { return form.data(data, size); });
        else
            read = reader([&](const char* data, std::size_t size) {
                form.current = nullptr;
                return form.data(data, size);
            });
        if (!read || form.over) res.set_header("Connection", "close");

        const auto settings = live_now();
        long long retry_after = 0;
        if (!limit.take(client_address(req, settings->settings), retry_after)) {
            unavailable(res, "too many submits from this address, try again later", retry_after);
            return SubmitStatus::rate_limited;
        }
        if (res.status == 413 || form.over) {
            rejected(res, 413, fmt::format("request body over {} bytes", MAX_BODY_BYTES));
            return SubmitStatus::rejected;
        }
        if (!read || !req.is_multipart_form_data()) {
            rejected(res, 400, "malformed form: expected multipart/form-data");
            return SubmitStatus::rejected;
        }

        SubmitForm fields;
        if (form.duration_ms) fields.duration_ms = *form.duration_ms;
        if (form.randomseed) fields.randomseed = *form.randomseed;
        if (form.vek) fields.vek = *form.vek;
        std::variant<Upload, Rejection> prepared;
        {
            const std::optional<Admission::Slot> slot =
                uploads.enter(ADMISSION_WAIT, fields.vek ? fields.vek->size() : 0);
            if (!slot) {
                unavailable(res, "server busy, try again later", RETRY_AFTER_SECONDS);
                return SubmitStatus::unavailable;
            }
            try {
                prepared = prepare_upload(fields, settings->settings.min_score);
            } catch (const std::bad_alloc&) {
                unavailable(res, "server out of memory, try again later", RETRY_AFTER_SECONDS);
                return SubmitStatus::unavailable;
            }
        }
        if (const auto* refusal = std::get_if<Rejection>(&prepared)) {
            rejected(res, refusal->http_status, refusal->error);
            return SubmitStatus::rejected;
        }
        SubmitResult result;
        try {
            result = store.submit(std::get<Upload>(prepared), now_us());
        } catch (const StoreUnavailable& e) {
            spdlog::warn("submit: database unavailable: {}", e.what());
            unavailable(res, "database unavailable, try again later", RETRY_AFTER_SECONDS);
            return SubmitStatus::unavailable;
        } catch (const std::exception& e) {
            spdlog::error("submit: {}", e.what());
            res.status = 500;
            res.set_content("internal error\n", TEXT_TYPE);
            return SubmitStatus::error;
        }
        if (result.verdict == Verdict::removed) {
            rejected(res, 403, result.reason);
            return SubmitStatus::rejected;
        }
        res.status = 200;
        res.set_content(Json{{"status", std::string(verdict_name(result.verdict))},
                             {"score", result.score},
                             {"is_valid", result.is_valid},
                             {"game_key", result.game_key}}
                            .dump(-1, ' ', false, Json::error_handler_t::replace),
                        JSON_TYPE);
        return submit_status(result.verdict);
    }

    void routes() {
        server.set_payload_max_length(MAX_BODY_BYTES);
        server.set_keep_alive_timeout(2);
        // A reply goes out in two writes (head, body): without TCP_NODELAY
        // the second waits for the client's delayed ACK, 40 ms on Linux.
        server.set_tcp_nodelay(true);
        // The library's default closes a connection after 5 requests, and its
        // listen backlog of 5 drops the SYNs of many clients reconnecting at
        // once (a second each to retry).
        server.set_keep_alive_max_count(1000);
        // SO_REUSEADDR only: without SO_REUSEPORT a second copy cannot bind.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            request_start = Clock::now();
            // The request is the library's own object, handed over as const.
            auto& headers = const_cast<httplib::Request&>(req).headers;
            takes_gzip = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
            headers.erase("Accept-Encoding");
            const bool is_submit = req.path == SUBMIT_PATH;
            if (stopping) {
                res.set_header("Connection", "close");
                unavailable(res, "server is shutting down", RETRY_AFTER_SECONDS);
                if (is_submit) metrics.count_submit(SubmitStatus::unavailable, 0);
                return httplib::Server::HandlerResponse::Handled;
            }
            // A request with neither a length nor chunks has no body (RFC 9112
            // 6.3); the library would read one until the connection's time-out.
            if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
                headers.emplace("Content-Length", "0");
            // A body in another coding has no length this server can know.
            if (req.has_header("Transfer-Encoding") && !chunked_last(req)) {
                res.set_header("Connection", "close");
                res.status = 400;
                res.set_content("only the chunked transfer coding is understood\n", TEXT_TYPE);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Only the submit route reads a body; the library would read any
            // other one whole into memory.
            const std::string length = req.get_header_value("Content-Length");
            const bool has_body =
                req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
            if (!is_submit && has_body) {
                res.set_header("Connection", "close");
                res.status = 413;
                res.set_content("this address takes no request body\n", TEXT_TYPE);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            if (request_start)
                spdlog::info(
                    "{} {} {} {:.1f}ms", req.method, loggable(req.path), res.status,
                    std::chrono::duration<double, std::milli>(Clock::now() - *request_start)
                        .count());
            else
                spdlog::info("{} {} {} -", req.method, loggable(req.path), res.status);
            request_start.reset();
        });
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const StoreUnavailable& e) {
                    spdlog::warn("database unavailable: {}", e.what());
                    unavailable(res, "database unavailable, try again later", RETRY_AFTER_SECONDS);
                } catch (const std::exception& e) {
                    spdlog::error("{}", e.what());
                    res.status = 500;
                    res.set_content("internal error\n", TEXT_TYPE);
                }
            });

        server.Post(SUBMIT_PATH,
                    [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { submit(req, res, reader); });

        server.Get(
            "/uploader/version.json", [this](const httplib::Request&, httplib::Response& res) {
                const auto& settings = live_now()->settings;
                res.set_content(settings.manifest_json.empty() ? "{}" : settings.manifest_json,
                                JSON_TYPE);
            });
        server.Get("/uploader", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/uploader/");
        });
        server.Get("/uploader/", [this](const httplib::Request&, httplib::Response& res) {
            const auto now = live_now();
            const auto files =
                now->downloads ? now->downloads->list() : std::vector<DownloadFile>();
            res.set_content(download_page(files, now->manifest_version, now->manifest_notes),
                            HTML_TYPE);
        });
        server.Get(
            R"(/uploader/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
                const auto downloads = live_now()->downloads;
                const auto path = downloads ? downloads->find(req.matches[1].str()) : std::nullopt;
                if (!path) return not_found(res, false);
                serve_file(*path, res);
            });

        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/season2/");
        });
        server.Get("/season2", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/season2/");
        });
        // The current season at /season2/, each season also at /season2/seasons/N/.
        server.Get(R"(/season2/seasons/(\d+))",
                   [](const httplib::Request& req, httplib::Response& res) {
                       res.set_redirect("/season2/seasons/" + req.matches[1].str() + "/");
                   });
        server.Get(R"(/season2/(seasons/\d+/)?)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       const auto standings = live_now()->season(req.matches[1].str());
                       if (!standings) return not_found(res, false);
                       const auto view = standings->get();
                       if (const int page = page_param(req); page > 1)
                           return res.set_content(standings_html(*view, page), HTML_TYPE);
                       send_standings(req, res, *view, true);
                   });
        server.Get(R"(/season2/(seasons/\d+/)?standings\.json)", [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "*");
            const auto standings = live_now()->season(req.matches[1].str());
            if (!standings) return not_found(res, true);
            const auto view = standings->get();
            const auto offset = count_param(req, "offset");
            const auto limit = count_param(req, "limit");
            if (offset || limit)
                return res.set_content(standings_json(*view, offset.value_or(0), limit), JSON_TYPE);
            send_standings(req, res, *view, false);
        });
        server.Get("/season2/seasons.json",
                   [this](const httplib::Request&, httplib::Response& res) {
                       res.set_header("Access-Control-Allow-Origin", "*");
                       res.set_content(seasons_json(*live_now()), JSON_TYPE);
                   });
        server.Get("/season2/games.json", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "*");
            int limit = GAMES_DEFAULT;
            if (req.has_param("limit")) {
                const std::string text = req.get_param_value("limit");
                const auto [end, error] =
                    std::from_chars(text.data(), text.data() + text.size(), limit);
                // Digits past the int range are a large limit, capped like any other.
                const bool huge = error == std::errc::result_out_of_range && text[0] != '-';
                if (huge) limit = GAMES_MAX;
                if ((error != std::errc() && !huge) || end != text.data() + text.size() ||
                    limit < 1) {
                    res.status = 400;
                    res.set_content(R"({"error":"limit must be a positive integer"})", JSON_TYPE);
                    return;
                }
                limit = std::min(limit, GAMES_MAX);
            }
            const std::string before = req.get_param_value("before");
            const auto player = req.has_param("player")
                                    ? std::optional(req.get_param_value("player"))
                                    : std::nullopt;
            // One more than asked, to know whether there is a next page.
            const auto games = player ? player_games(*live_now(), *player, before, limit + 1)
                                      : games_page_of(before, limit + 1);
            if (!games) {
                res.status = 400;
                res.set_content(R"({"error":"before must be the game_key of a listed game"})",
                                JSON_TYPE);
                return;
            }
            const std::size_t shown = std::min(games->size(), static_cast<std::size_t>(limit));
            std::string body = R"({"games":[)";
            for (std::size_t i = 0; i < shown; ++i)
                body += (i ? "," : "") + game_json((*games)[i]);
            body += "]";
            if (games->size() > shown)
                body += R"(,"next":)" +
                        Json(fmt::format("/season2/games.json?before={}{}&limit={}",
                                         url_segment((*games)[shown - 1].game_key),
                                         player ? "&player=" + url_segment(*player) : "", limit))
                            .dump(-1, ' ', false, Json::error_handler_t::replace);
            res.set_content(body + "}", JSON_TYPE);
        });
        server.Get("/season2/games/", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string before = req.get_param_value("before");
            auto games = games_page_of(before, GAMES_PAGE + 1);
            if (!games) return not_found(res, false);
            std::optional<std::string> older;
            if (games->size() > static_cast<std::size_t>(GAMES_PAGE)) {
                games->resize(GAMES_PAGE);
                older = games->back().game_key;
            }
            std::vector<GameLine> lines;
            for (const StoredGame& game : *games)
                lines.push_back(game_line(game, stored_record(game)));
            res.set_content(games_page(lines, before, older), HTML_TYPE);
        });
        server.Get(R"(/season2/games/([^/]+)\.json)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       res.set_header("Access-Control-Allow-Origin", "*");
                       const auto game = store.game(req.matches[1].str());
                       if (!game) return not_found(res, true);
                       res.set_content(game_json(*game), JSON_TYPE);
                   });
        server.Get(R"(/season2/games/([^/]+))", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
            const auto game = store.game(req.matches[1].str());
            if (!game) return not_found(res, false);
            const auto now = live_now();
            // The ratings and player pages of the season the game belongs to.
            const auto standings = now->season_at(game->registered_at_us);
            const auto view = standings ? standings->get() : nullptr;
            res.set_content(
                game_page(*game, stored_record(*game),
                          view ? game_ratings(*view, game->game_key)
                               : std::vector<std::optional<std::pair<double, double>>>(),
                          now->settings.min_score, view ? view->place.base : "/season2/"),
                HTML_TYPE);
        });
        add_player_routes(server,
                          [this](const std::string& prefix) { return live_now()->season(prefix); });

        server.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
            bool ok = false;
            try {
                ok = store.ping();
            } catch (const std::exception&) {
                ok = false;
            }
            if (ok)
                res.set_content("ok\n", TEXT_TYPE);
            else
                unavailable(res, "database unavailable", RETRY_AFTER_SECONDS);
        });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            const std::size_t players = live_now()->season("")->get()->season->ranked;
            res.set_content(metrics.render() + league_gauges(store.game_count(), players),
                            "text/plain; version=0.0.4; charset=utf-8");
        });

        server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (res.status == 404 && res.body.empty()) not_found(res, req.path.ends_with(".json"));
        });
    }

    static void serve_file(const std::filesystem::path& path, httplib::Response& res) {
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (!*in || error) return not_found(res, false);
        // The browser names the file after the URL's last segment.
        res.set_header("Content-Disposition", "attachment");
        res.set_content_provider(
            static_cast<std::size_t>(size), "application/octet-stream",
            [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::string buffer(std::min<std::size_t>(length, 1 << 16), '\0');
                in->seekg(static_cast<std::streamoff>(offset));
                in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto got = static_cast<std::size_t>(in->gcount());
                if (got == 0) return false;
                return sink.write(buffer.data(), got);
            });
    }

    Store& store;
    Metrics metrics;
    RateLimit limit;
    Admission uploads{Admission::default_slots()};
    std::atomic<std::shared_ptr<const Live>> live;
    std::mutex reload_mutex;  // one new Live at a time
    std::atomic<bool> stopping{false};
    // run() and stop() in either order, each once.
    std::mutex run_mutex;
    bool in_run = false;
    std::atomic<bool> run_done{false};
    FrontServer server;
};

LeagueServer::LeagueServer(const Settings& settings, Store& store, const ConnectionLimits& limits)
    : impl_(std::make_unique<Impl>(settings, store, limits)) {}

LeagueServer::~LeagueServer() = default;

int LeagueServer::bind(const ListenAddress& address) {
    const std::string shown = address.host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", address.host, address.port)
                                  : fmt::format("{}:{}", address.host, address.port);
    errno = 0;
    int port = address.port;
    if (address.port == 0) {
        port = impl_->server.bind_to_any_port(address.host);
        if (port < 0) port = 0;
    } else if (!impl_->server.bind_to_port(address.host, address.port)) {
        port = 0;
    }
    if (port <= 0) {
        const int error = errno;
        throw std::runtime_error(fmt::format(
            "cannot listen on {}: {}", shown,
            error == EADDRINUSE ? std::string("address in use (is another copy running?)")
            : error != 0        ? std::string(std::strerror(error))
                                : std::string("cannot bind")));
    }
    return port;
}

void LeagueServer::run() {
    {
        std::lock_guard lock(impl_->run_mutex);
        if (impl_->stopping) return;
        impl_->in_run = true;
    }
    impl_->server.listen_after_bind();
    impl_->run_done = true;
}

void LeagueServer::reload(const Settings& settings) {
    std::lock_guard lock(impl_->reload_mutex);
    auto next = std::make_shared<const Live>(settings, impl_->store, now_us());
    impl_->limit.set(settings.limits.rate_per_minute, settings.limits.burst);
    set_time_zone(settings.time_zone_minutes);
    set_seasons(next->nav);
    impl_->live.store(std::move(next));
}

void LeagueServer::stop() {
    {
        std::lock_guard lock(impl_->run_mutex);
        if (impl_->stopping.exchange(true) || !impl_->in_run) return;
    }
    // run() has begun: the library ignores a stop until its loop runs.
    while (!impl_->server.is_running() && !impl_->run_done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
}

}  // namespace vek::league
