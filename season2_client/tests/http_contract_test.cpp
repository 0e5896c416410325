// What the uploader asks of its HTTP client, checked the same way against
// each backend (curl here, WinHTTP in the Windows build) and one loopback
// server program (testing/http_test_server.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "platform/http.h"
#include "test_support.h"
#include "test_support_platform.h"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

class HttpContract : public ::testing::Test {
  protected:
    // The test authority is trusted before the first request: WinHTTP (under
    // Wine) reads the trusted certificates once per process.
    static void SetUpTestSuite() {
        trusted_ = testing::trust_test_authority(testing::HttpTestServer::tls_file("ca", ".crt"),
                                                 trust_error_);
        server_.start();
    }
    static void TearDownTestSuite() { server_.stop(); }
    static std::string url(const std::string& path) { return server_.url(path); }

    static inline testing::HttpTestServer server_;
    static inline bool trusted_ = false;
    static inline std::string trust_error_;
};

TEST_F(HttpContract, AnyStatusIsAReplyAndRedirectsAreNotFollowed) {
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/ok", 200, "hello"},
        {"/status/418", 418, "teapot"},
        {"/redirect", 302, "moved"},
    };
    for (const auto& c : cases) {
        const Response r = get(url(c.path), 5s);
        EXPECT_TRUE(r.ok) << c.path << ": " << r.error;
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_F(HttpContract, ReplyIsCappedAtEightMebibytes) {
    const Response at_cap = get(url("/size/cap"), 20s);
    ASSERT_TRUE(at_cap.ok) << at_cap.error;
    EXPECT_EQ(at_cap.body.size(), MAX_REPLY_BYTES);

    const Response over = get(url("/size/over"), 20s);
    EXPECT_FALSE(over.ok);
    EXPECT_NE(over.error.find("reply larger than"), std::string::npos) << over.error;
}

TEST_F(HttpContract, DeadlineCoversTheWholeExchangeOfATricklingServer) {
    // Every byte arrives well within any per-read limit; the 20 s reply
    // must still be cut off by the total deadline.
    const auto start = std::chrono::steady_clock::now();
    const Response r = get(url("/trickle"), 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_LT(took, 10s);
}

TEST_F(HttpContract, MultipartFormReachesTheServerAsSent) {
    const std::vector<FormPart> parts = {
        {"duration_ms", "6500", std::nullopt, ""},
        {"file", "VEK1|a\nVEK1|b\n", "리플 \"1\".txt", "text/plain"},
    };
    const Response r = post_multipart(url("/form"), parts, 5s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("duration_ms|||6500\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("|text/plain|VEK1|a\nVEK1|b\n\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("file|리플 "), std::string::npos) << r.body;
}

TEST_F(HttpContract, UntrustedCertificateIsRefused) {
    // A DNS name in the certificate, so that only trust can fail.
    const Response r = get("https://localhost:" + std::to_string(server_.tls_port()) + "/ok", 5s);
    EXPECT_FALSE(r.ok) << r.status << " " << r.body;
    EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpContract, CertificateForAnotherNameIsRefused) {
    if (!trusted_) GTEST_SKIP() << "the test authority cannot be trusted here: " << trust_error_;
    // Both certificates come from the trusted test authority; only the
    // second one's name differs from the host asked for.
    const Response right =
        get("https://localhost:" + std::to_string(server_.trusted_tls_port()) + "/ok", 5s);
    EXPECT_TRUE(right.ok) << right.error;
    EXPECT_EQ(right.body, "hello");

    const Response other =
        get("https://localhost:" + std::to_string(server_.elsewhere_tls_port()) + "/ok", 5s);
    EXPECT_FALSE(other.ok) << other.status << " " << other.body;
    EXPECT_FALSE(other.error.empty());
}

TEST_F(HttpContract, FailuresAreValuesNotExceptions) {
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/ok",
        "ftp://127.0.0.1/ok",
        "not a url",
    };
    for (const auto& u : urls) {
        const Response r = get(u, 2s);
        EXPECT_FALSE(r.ok) << u;
        EXPECT_FALSE(r.error.empty()) << u;
    }
}

}  // namespace
}  // namespace vek::http
