// The loopback server program of the HTTP tests (http_test_server.cpp),
// started for a test suite and asked to end afterwards. HTTP_TEST_SERVER,
// TEST_TLS_CERT and TEST_TLS_KEY name the program and its certificate.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http.h"
#include "test_support.h"

namespace vek::testing {

class HttpTestServer {
  public:
    // Fails the calling test (ASSERT) when the server does not come up.
    void start() {
        using namespace std::chrono_literals;
        port_ = closed_port();
        tls_port_ = closed_port();
        std::string error;
        started_ = start_host_program(
            HTTP_TEST_SERVER,
            {std::to_string(port_), std::to_string(tls_port_), TEST_TLS_CERT, TEST_TLS_KEY}, error);
        ASSERT_TRUE(started_) << error;
        ASSERT_TRUE(eventually([this] { return http::get(url("/ok"), 500ms).ok; }, 20s))
            << "the loopback server did not start";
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
