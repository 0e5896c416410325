// A real loopback league server for the watcher and program tests: answers
// the submit endpoint and remembers which games reached it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vek::testing {

class SubmitServer {
  public:
    // Listens on 127.0.0.1 at `port` (any free port when 0).
    explicit SubmitServer(int port = 0) {
        server_.Post(
            "/season2/submit", [this](const httplib::Request& req, httplib::Response& res) {
                long long duration = -1;
                if (req.has_file("duration_ms"))
                    duration = std::stoll(req.get_file_value("duration_ms").content);
                std::string status = "inserted";
                {
                    std::lock_guard lock(mutex_);
                    durations_.push_back(duration);
                    if (auto it = replies_.find(duration); it != replies_.end())
                        status = it->second;
                }
                nlohmann::json reply{{"status", status}, {"score", "12:8"}, {"is_valid", true}};
                res.set_content(reply.dump(), "application/json");
            });
        if (port == 0) {
            port_ = server_.bind_to_any_port("127.0.0.1");
        } else if (server_.bind_to_port("127.0.0.1", port)) {
            port_ = port;
        }
        if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the listening starts would be lost.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SubmitServer() {
        server_.stop();
        thread_.join();
    }
    SubmitServer(const SubmitServer&) = delete;
    SubmitServer& operator=(const SubmitServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The reply status for the game of this length (default "inserted").
    void reply_for(long long duration_ms, std::string status) {
        std::lock_guard lock(mutex_);
        replies_[duration_ms] = std::move(status);
    }
    // The duration_ms of every submit received, in arrival order.
    std::vector<long long> durations() const {
        std::lock_guard lock(mutex_);
        return durations_;
    }
    std::size_t count() const { return durations().size(); }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<long long> durations_;
    std::map<long long, std::string> replies_;
};

}  // namespace vek::testing
