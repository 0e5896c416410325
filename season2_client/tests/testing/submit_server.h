// The league server of the client tests: the loopback server program
// (http_test_server.cpp, named by HTTP_TEST_SERVER) started for one test and
// driven over HTTP, so a test reads the same on Linux and, under Wine, on
// Windows. It records every submit and answers it, and serves the update
// manifest, with the replies the test sets.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_test_server.h"
#include "platform/http.h"
#include "test_support.h"

namespace vek::testing {

// One part of a form as the server read it.
struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

// One POST the server received.
struct Received {
    std::string path;
    std::vector<ReceivedPart> parts;
    const ReceivedPart* part(const std::string& name) const {
        for (const auto& p : parts)
            if (p.name == name) return &p;
        return nullptr;
    }
};

class SubmitServer {
  public:
    // Listens on 127.0.0.1 at `port` (a free port when 0); throws when the
    // server does not come up.
    explicit SubmitServer(int port = 0) : port_(port == 0 ? closed_port() : port) {
        const std::string error = launch_test_server(port_, {std::to_string(port_)});
        if (!error.empty()) throw std::runtime_error(error);
    }
    // Ends the server and waits until its port is closed.
    ~SubmitServer() {
        using namespace std::chrono_literals;
        http::get(url() + "/quit", 2s);
        eventually([this] { return !http::get(url() + "/ok", 500ms).ok; }, 5s);
    }
    SubmitServer(const SubmitServer&) = delete;
    SubmitServer& operator=(const SubmitServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The reply to every submit from now on (by default status 200 and
    // {"status":"inserted","score":"12:8","is_valid":true}); trickled, the
    // body goes out one byte every 100 ms.
    void reply(int status, const std::string& body,
               const std::string& content_type = "application/json", bool trickle = false) const {
        control("/control/submit", {{"status", std::to_string(status)},
                                    {"body", body},
                                    {"content_type", content_type},
                                    {"trickle", trickle ? "1" : "0"}});
    }
    // The reply status for the game of this length, in the default reply.
    void reply_for(long long duration_ms, const std::string& status) const {
        control("/control/status_for",
                {{"duration_ms", std::to_string(duration_ms)}, {"status", status}});
    }
    // The reply to GET of the update manifest (by default 404).
    void manifest(int status, const std::string& body, const std::string& content_type) const {
        control(
            "/control/manifest",
            {{"status", std::to_string(status)}, {"body", body}, {"content_type", content_type}});
    }

    // Every POST received, in arrival order.
    std::vector<Received> received() const {
        using namespace std::chrono_literals;
        const http::Response r = http::get(url() + "/control/received", 10s);
        if (!r.ok || r.status != 200)
            throw std::runtime_error("the test server did not answer: " + r.error);
        std::vector<Received> all;
        for (const auto& request : nlohmann::json::parse(r.body)) {
            Received got{request["path"].get<std::string>(), {}};
            for (const auto& part : request["parts"])
                got.parts.push_back({part["name"].get<std::string>(),
                                     part["filename"].get<std::string>(),
                                     part["content_type"].get<std::string>(),
                                     unhex(part["content"].get<std::string>())});
            all.push_back(std::move(got));
        }
        return all;
    }
    std::size_t requests() const { return received().size(); }
    // The duration_ms of every submit received (-1 without one), in arrival order.
    std::vector<long long> durations() const {
        std::vector<long long> out;
        for (const Received& got : received()) {
            if (got.path != "/season2/submit") continue;
            const ReceivedPart* duration = got.part("duration_ms");
            out.push_back(duration ? std::stoll(duration->content) : -1);
        }
        return out;
    }
    std::size_t count() const { return durations().size(); }

  private:
    void control(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& fields) const {
        using namespace std::chrono_literals;
        std::vector<http::FormPart> parts;
        for (const auto& [name, value] : fields)
            parts.push_back({name, value, std::nullopt, ""});
        const http::Response r = http::post_multipart(url() + path, parts, 10s);
        if (!r.ok || r.status != 200)
            throw std::runtime_error("the test server refused " + path + ": " + r.error);
    }
    static std::string unhex(const std::string& text) {
        auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        std::string bytes;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2)
            bytes += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
        return bytes;
    }

    int port_;
};

}  // namespace vek::testing
