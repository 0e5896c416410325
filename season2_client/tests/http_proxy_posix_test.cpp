// On Linux the HTTP client (libcurl) follows the proxy the environment
// names: http_proxy (https_proxy for https) and its exceptions in no_proxy.
// The desktop's own proxy settings are not read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "platform/http.h"
#include "test_support_platform.h"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentProxy, ProxyAndItsExceptionsAreFollowed) {
    testing::HttpTestServer server;
    server.start();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string what;
        std::optional<std::string> no_proxy;
        bool proxied;  // proxied.invalid, which does not exist, reached through the proxy
    };
    const std::vector<Case> cases = {
        {"through the proxy", std::nullopt, true},
        {"an exception: asked for directly, and not found", "proxied.invalid", false},
    };
    for (const auto& c : cases) {
        testing::set_env("http_proxy", proxy);
        testing::set_env("no_proxy", c.no_proxy);
        const Response r = get("http://proxied.invalid/ok", 5s);
        EXPECT_EQ(r.ok, c.proxied) << c.what << ": " << r.error;
        if (c.proxied) {
            EXPECT_EQ(r.body, "proxied") << c.what;
        }
    }
    testing::set_env("http_proxy", std::nullopt);
    testing::set_env("no_proxy", std::nullopt);
    server.stop();
}

}  // namespace
}  // namespace vek::http
