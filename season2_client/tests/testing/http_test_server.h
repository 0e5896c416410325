// The loopback server program of the HTTP tests (http_test_server.cpp),
// started for a test suite and asked to end afterwards. HTTP_TEST_SERVER,
// TEST_TLS_CERT and TEST_TLS_KEY name the program and its certificate.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http.h"
#include "test_support.h"

namespace vek::testing {

// Starts the loopback server program with `args` and waits until it
// answers at `port` (the first of them); returns an empty text, or why not.
inline std::string launch_test_server(int port, const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    std::string error;
    if (!start_host_program(HTTP_TEST_SERVER, args, error))
        return "cannot start the test server: " + error;
    const std::string ok = "http://127.0.0.1:" + std::to_string(port) + "/ok";
    if (!eventually([&ok] { return http::get(ok, 500ms).ok; }, 20s))
        return "the test server did not come up on port " + std::to_string(port);
    return {};
}

class HttpTestServer {
  public:
    // Fails the calling test (ASSERT) when the server does not come up.
    void start() {
        port_ = closed_port();
        tls_port_ = closed_port();
        started_ = true;
        ASSERT_EQ(launch_test_server(port_, {std::to_string(port_), std::to_string(tls_port_),
                                             TEST_TLS_CERT, TEST_TLS_KEY}),
                  "");
    }
    void stop() {
        if (started_) http::get(url("/quit"), std::chrono::seconds(2));
        started_ = false;
    }

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int port_ = 0;
    int tls_port_ = 0;
    bool started_ = false;
};

}  // namespace vek::testing
