// The loopback server program of the HTTP tests (http_test_server.cpp),
// started for a test suite and asked to end afterwards. HTTP_TEST_SERVER
// and TEST_TLS_DIR name the program and its certificates' folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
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
        std::vector<std::string> args = {std::to_string(port_)};
        using Served = std::pair<int*, const char*>;  // a port and its certificate
        for (const auto& [port, name] :
             {Served{&tls_port_, "localhost"}, Served{&trusted_tls_port_, "trusted_localhost"},
              Served{&elsewhere_tls_port_, "elsewhere"}}) {
            *port = closed_port();
            args.insert(args.end(),
                        {std::to_string(*port), tls_file(name, ".crt"), tls_file(name, ".key")});
        }
        started_ = true;
        ASSERT_EQ(launch_test_server(port_, args), "");
    }
    void stop() {
        if (started_) http::get(url("/quit"), std::chrono::seconds(2));
        started_ = false;
    }

    int port() const { return port_; }
    // HTTPS with a certificate for "localhost" that nobody trusts.
    int tls_port() const { return tls_port_; }
    // HTTPS with certificates signed by the test authority (see
    // trust_test_authority): for "localhost", and for another name.
    int trusted_tls_port() const { return trusted_tls_port_; }
    int elsewhere_tls_port() const { return elsewhere_tls_port_; }

    // A file of the certificates' folder, such as tls_file("ca", ".crt").
    static std::string tls_file(const std::string& name, const std::string& extension) {
        return std::string(TEST_TLS_DIR) + "/" + name + extension;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int port_ = 0;
    int tls_port_ = 0;
    int trusted_tls_port_ = 0;
    int elsewhere_tls_port_ = 0;
    bool started_ = false;
};

}  // namespace vek::testing
