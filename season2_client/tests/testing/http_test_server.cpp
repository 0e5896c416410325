// The loopback server of the HTTP tests, a program of its own so that both
// HTTP backends meet the same server: the curl one on this machine, and the
// WinHTTP one from a Windows test run under Wine, which starts this (a host
// program) as its child.
//
//   http_test_server PORT [TLS_PORT CERT KEY]...
//
// Serves plain HTTP on 127.0.0.1:PORT and, for each TLS_PORT given, HTTPS
// there with CERT and its KEY (the certificates of test_tls, made by
// tests/CMakeLists.txt). Besides the fixed replies of the HTTP contract it
// plays the league server: it records every other POST (the submits) and
// answers it, and serves the update manifest, both with replies the test
// sets through /control/... (see submit_server.h); and it serves proxy
// scripts that name it as the proxy. Ends on GET /quit, or by itself after
// two minutes, so a test that dies never leaves it behind.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace {

using vek::http::MAX_REPLY_BYTES;  // the client's reply cap

// One canned reply.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool trickle = false;  // the body one byte every 100 ms
};

// What the test set and what reached the server.
struct League {
    std::mutex mutex;
    Reply submit{200, R"({"status":"inserted","score":"12:8","is_valid":true})"};
    std::map<std::string, std::string> status_for_duration;  // duration_ms -> reply status
    Reply manifest{404, "", "text/plain"};
    nlohmann::json received = nlohmann::json::array();
};

League league;
std::atomic<bool> stopping{false};

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string field(const httplib::Request& req, const char* name, std::string fallback = "") {
    return req.has_file(name) ? req.get_file_value(name).content : fallback;
}

Reply reply_of(const httplib::Request& req) {
    return {std::stoi(field(req, "status", "200")), field(req, "body"),
            field(req, "content_type", "application/json"), field(req, "trickle") == "1"};
}

void send(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    if (!reply.trickle) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    res.set_chunked_content_provider(
        reply.content_type, [body = reply.body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size() || stopping) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write(body.data() + offset, 1);
        });
}

void contract_routes(httplib::Server& server) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
    });
    server.Get("/status/418", [](const httplib::Request&, httplib::Response& res) {
        res.status = 418;
        res.set_content("teapot", "text/plain");
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/ok");
        res.set_content("moved", "text/plain");
    });
    // Exactly at the cap, and one byte over it.
    server.Get("/size/cap", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(MAX_REPLY_BYTES, 'x'), "application/octet-stream");
    });
    server.Get("/size/over", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(MAX_REPLY_BYTES + 1, 'x'), "application/octet-stream");
    });
    // One byte every 100 ms for 20 s: every read succeeds, the whole never ends in time.
    server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        send({200, std::string(200, 'x'), "text/plain", true}, res);
    });
    // A request for another host that came through this server as its proxy.
    server.Get(R"(http://proxied\.invalid(:80)?/ok)",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("proxied", "text/plain");
               });
    // The form as the server read it: one line per field.
    server.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
        std::string text;
        for (const auto& [name, file] : req.files)
            text +=
                name + "|" + file.filename + "|" + file.content_type + "|" + file.content + "\n";
        res.set_content(text, "text/plain");
    });
}

// Proxy scripts for the Windows proxy test: one that sends proxied.invalid
// through this server (at `proxy`) as its proxy and all else directly, and
// one that sends everything directly.
void proxy_script_routes(httplib::Server& server, const std::string& proxy) {
    server.Get("/proxy.pac", [proxy](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "function FindProxyForURL(url, host) {\n"
            "  if (host == \"proxied.invalid\") return \"PROXY " +
                proxy +
                "\";\n"
                "  return \"DIRECT\";\n"
                "}\n",
            "application/x-ns-proxy-autoconfig");
    });
    server.Get("/direct.pac", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("function FindProxyForURL(url, host) { return \"DIRECT\"; }\n",
                        "application/x-ns-proxy-autoconfig");
    });
}

void league_routes(httplib::Server& server) {
    server.Post("/control/submit", [](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(league.mutex);
        league.submit = reply_of(req);
    });
    server.Post("/control/status_for", [](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(league.mutex);
        league.status_for_duration[field(req, "duration_ms")] = field(req, "status");
    });
    server.Post("/control/manifest", [](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(league.mutex);
        league.manifest = reply_of(req);
    });
    // Every recorded POST in arrival order: its path and its form's parts,
    // the contents in hexadecimal.
    server.Get("/control/received", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(league.mutex);
        res.set_content(
            league.received.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
            "application/json");
    });
    server.Get("/uploader/version.json", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(league.mutex);
        send(league.manifest, res);
    });
    server.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(league.mutex);
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& [name, part] : req.files)
            parts.push_back({{"name", part.name},
                             {"filename", part.filename},
                             {"content_type", part.content_type},
                             {"content", hex(part.content)}});
        league.received.push_back({{"path", req.path}, {"parts", parts}});
        const auto status = league.status_for_duration.find(field(req, "duration_ms"));
        if (status == league.status_for_duration.end()) {
            send(league.submit, res);
            return;
        }
        const nlohmann::json reply{
            {"status", status->second}, {"score", "12:8"}, {"is_valid", true}};
        send({200, reply.dump()}, res);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc - 2) % 3 != 0) return 2;
    // A client that gave up on a reply ends its connection, not this server.
    std::signal(SIGPIPE, SIG_IGN);
    httplib::Server plain;
    std::vector<std::unique_ptr<httplib::SSLServer>> tls;
    for (int i = 2; i < argc; i += 3) {
        tls.push_back(std::make_unique<httplib::SSLServer>(argv[i + 1], argv[i + 2]));
        if (!tls.back()->is_valid()) return 3;
        contract_routes(*tls.back());
    }
    contract_routes(plain);
    league_routes(plain);
    proxy_script_routes(plain, "127.0.0.1:" + std::string(argv[1]));
    plain.Get("/quit", [&](const httplib::Request&, httplib::Response&) {
        stopping = true;
        plain.stop();
        for (auto& server : tls)
            server->stop();
    });
    std::vector<std::thread> tls_threads;
    for (std::size_t i = 0; i < tls.size(); ++i)
        tls_threads.emplace_back(
            [&tls, i, argv] { tls[i]->listen("127.0.0.1", std::atoi(argv[2 + 3 * i])); });
    std::thread guard([] {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        std::_Exit(0);
    });
    guard.detach();
    const bool listened = plain.listen("127.0.0.1", std::atoi(argv[1]));
    stopping = true;
    for (auto& server : tls)
        server->stop();
    for (auto& thread : tls_threads)
        thread.join();
    return listened ? 0 : 4;
}
