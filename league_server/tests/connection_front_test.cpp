// The server's bounds on connections, against a real server on a loopback
// port with short times: clients that trickle, crowd or go idle, driven by
// raw sockets (several from 127.0.0.2 and up, all loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "server.h"
#include "store.h"
#include "test_support.h"

namespace vek::league {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client connection; `from` is its loopback source address.
class RawClient {
  public:
    RawClient(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        connected_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view data) const {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }
    // The next reply's head and body ("" when the connection ends first).
    std::string reply(std::chrono::milliseconds wait = 5s) {
        const auto deadline = Clock::now() + wait;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!receive(deadline)) return "";
        const auto at = in_.find("Content-Length: ");
        const std::size_t length =
            at < end ? std::stoull(in_.substr(at + 16, end - at - 16)) : std::size_t{0};
        while (in_.size() < end + 4 + length)
            if (!receive(deadline)) return "";
        std::string out = in_.substr(0, end + 4 + length);
        in_.erase(0, out.size());
        return out;
    }
    // Whether the server ended the connection within `wait` (nothing more
    // to read, or a reset).
    bool ended(std::chrono::milliseconds wait = 5s) {
        const auto deadline = Clock::now() + wait;
        while (receive(deadline)) {
        }
        return closed_;
    }

  private:
    bool receive(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        in_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string in_;
};

std::string status_of(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

const std::string HEALTHZ = "GET /healthz HTTP/1.1\r\nHost: league\r\n\r\n";

class ConnectionFrontTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (!server_) return;
        server_->stop();
        thread_.join();
    }
    void start(ConnectionLimits limits) {
        store_ = open_store("sqlite:" + (dir_.path() / "league.db").string());
        server_ = std::make_unique<LeagueServer>(Settings{}, *store_, limits);
        port_ = server_->bind({"127.0.0.1", 0});
        thread_ = std::thread([this] { server_->run(); });
    }
    // /healthz on a new connection from `from`: its status line.
    std::string healthz(const char* from = "127.0.0.1") const {
        RawClient client(port_, from);
        if (!client.send(HEALTHZ)) return "not sent";
        return status_of(client.reply());
    }

    vek::testing::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LeagueServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// A head sent a byte at a time is cut at the head's deadline, not at a
// time-out between bytes; others are answered meanwhile.
TEST_F(ConnectionFrontTest, ATrickledHeadIsCutAtItsDeadline) {
    ConnectionLimits limits;
    limits.head_time = 1s;
    start(limits);
    RawClient slow(port_);
    const std::string head =
        "GET /healthz HTTP/1.1\r\nHost: league\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
    std::size_t sent = 0;
    while (sent < head.size() && slow.send(head.substr(sent, 1)) && !slow.ended(100ms)) {
        ++sent;
        if (sent % 10 == 0) {
            EXPECT_EQ(healthz(), "HTTP/1.1 200 OK");
        }
    }
    EXPECT_LT(sent, head.size());
    EXPECT_TRUE(slow.ended());
}

TEST_F(ConnectionFrontTest, ABodyBelowTheMinimumRateIsCut) {
    ConnectionLimits limits;
    limits.body_time = 500ms;
    limits.min_rate = 64u << 10;  // 100,000 bytes: about 2 s in all
    start(limits);
    RawClient slow(port_);
    ASSERT_TRUE(slow.send(
        "POST /season2/submit HTTP/1.1\r\nHost: league\r\nContent-Type: multipart/form-data; "
        "boundary=b\r\nContent-Length: 100000\r\n\r\n--b\r\n"));
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && slow.send(std::string(100, 'x')) && !slow.ended(100ms)) {
    }
    EXPECT_TRUE(slow.ended(0ms));
    EXPECT_EQ(healthz(), "HTTP/1.1 200 OK");
}

// The head alone decides: no byte of the body is sent, and the answer comes
// without waiting for one.
TEST_F(ConnectionFrontTest, ADeclaredLengthOverTheLimitGets413AtOnce) {
    start({});
    for (const std::string path : {"/season2/submit", "/healthz"}) {
        SCOPED_TRACE(path);
        RawClient client(port_);
        ASSERT_TRUE(client.send("POST " + path +
                                " HTTP/1.1\r\nHost: league\r\nContent-Type: multipart/form-data; "
                                "boundary=b\r\nContent-Length: 1000000000\r\n\r\n"));
        const std::string reply = client.reply(3s);
        EXPECT_EQ(status_of(reply), "HTTP/1.1 413 Payload Too Large");
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_TRUE(client.ended());
    }
}

// A request that declares no body has none: answered at once, not after the
// body's time-out.
TEST_F(ConnectionFrontTest, ARequestWithoutALengthHasNoBody) {
    start({});
    for (const std::string method : {"POST /season2/submit", "PUT /season2/", "DELETE /healthz"}) {
        SCOPED_TRACE(method);
        RawClient client(port_);
        const auto sent = Clock::now();
        ASSERT_TRUE(client.send(method + " HTTP/1.1\r\nHost: league\r\n\r\n"));
        const std::string reply = client.reply(3s);
        EXPECT_FALSE(reply.empty());
        EXPECT_LT(Clock::now() - sent, 2s);
        if (method.starts_with("POST")) {
            EXPECT_NE(reply.find("expected multipart/form-data"), std::string::npos) << reply;
        }
        // The connection goes on.
        ASSERT_TRUE(client.send(HEALTHZ));
        EXPECT_EQ(status_of(client.reply()), "HTTP/1.1 200 OK");
    }
    // A coding other than chunked last: refused at once, the connection closed.
    for (const std::string coding : {"identity", "gzip", "chunked, gzip"}) {
        SCOPED_TRACE(coding);
        RawClient client(port_);
        const auto sent = Clock::now();
        ASSERT_TRUE(
            client.send("POST /season2/submit HTTP/1.1\r\nHost: league\r\n"
                        "Transfer-Encoding: " +
                        coding + "\r\n\r\n"));
        EXPECT_EQ(status_of(client.reply(3s)), "HTTP/1.1 400 Bad Request");
        EXPECT_LT(Clock::now() - sent, 2s);
        EXPECT_TRUE(client.ended());
    }
}

TEST_F(ConnectionFrontTest, PipelinedRequestsAreAnsweredInOrder) {
    start({});
    RawClient client(port_);
    ASSERT_TRUE(client.send(HEALTHZ + "GET /season2/games.json HTTP/1.1\r\nHost: league\r\n\r\n" +
                            "GET /nowhere.json HTTP/1.1\r\nHost: league\r\n\r\n" + HEALTHZ));
    const std::string first = client.reply();
    EXPECT_EQ(status_of(first), "HTTP/1.1 200 OK");
    EXPECT_TRUE(first.ends_with("\r\n\r\nok\n")) << first;
    EXPECT_TRUE(client.reply().ends_with(R"({"games":[]})"));
    EXPECT_EQ(status_of(client.reply()), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(client.reply().ends_with("\r\n\r\nok\n"));
}

// Twelve kept-alive connections wait idle while two threads answer others.
TEST_F(ConnectionFrontTest, IdleKeptAliveConnectionsHoldNoThread) {
    ConnectionLimits limits;
    limits.threads = 2;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(idle.back()->send(HEALTHZ));
        ASSERT_EQ(status_of(idle.back()->reply()), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(healthz(), "HTTP/1.1 200 OK");
    for (auto& client : idle) {  // and each is still open for its next request
        ASSERT_TRUE(client->send(HEALTHZ));
        EXPECT_EQ(status_of(client->reply()), "HTTP/1.1 200 OK");
    }
}

TEST_F(ConnectionFrontTest, OneAddressIsCappedWhileAnotherIsServed) {
    ConnectionLimits limits;
    limits.per_address = 4;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port_, "127.0.0.3"));
        ASSERT_TRUE(crowd.back()->send("GET /healthz HTTP/1.1\r\n"));  // and no more
    }
    EXPECT_EQ(healthz("127.0.0.3"), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(healthz("127.0.0.4"), "HTTP/1.1 200 OK");
    crowd.pop_back();  // a place comes free once the server sees it closed
    std::string status;
    for (int i = 0; i < 50 && status != "HTTP/1.1 200 OK"; ++i) {
        std::this_thread::sleep_for(20ms);
        status = healthz("127.0.0.3");
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// One thread, busy with a body that comes slowly; one whole request waits
// for it, and the next is refused at once rather than queued.
TEST_F(ConnectionFrontTest, RequestsBeyondTheQueueGet503) {
    ConnectionLimits limits;
    limits.threads = 1;
    limits.queue = 1;
    start(limits);
    RawClient busy(port_, "127.0.0.9");
    ASSERT_TRUE(busy.send(
        "POST /season2/submit HTTP/1.1\r\nHost: league\r\nContent-Type: multipart/form-data; "
        "boundary=b\r\nContent-Length: 7\r\n\r\n--b"));
    std::this_thread::sleep_for(200ms);
    RawClient waiting(port_, "127.0.0.10");
    ASSERT_TRUE(waiting.send(HEALTHZ));
    std::this_thread::sleep_for(200ms);
    RawClient refused(port_, "127.0.0.11");
    ASSERT_TRUE(refused.send(HEALTHZ));
    const std::string reply = refused.reply();
    EXPECT_EQ(status_of(reply), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(reply.find("Retry-After: 5"), std::string::npos) << reply;
    ASSERT_TRUE(busy.send("--\r\n"));  // an empty form, refused
    EXPECT_EQ(status_of(busy.reply()).substr(0, 10), "HTTP/1.1 4");
    EXPECT_EQ(status_of(waiting.reply()), "HTTP/1.1 200 OK");
}

// At the total, the kept-alive connection idle longest is closed for a new
// one; when none is idle, the new one is refused.
TEST_F(ConnectionFrontTest, TheTotalShedsIdleConnectionsThenRefuses) {
    ConnectionLimits limits;
    limits.total = 4;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawClient>(port_, i < 2 ? "127.0.0.5" : "127.0.0.6"));
        if (i < 2) {  // two idle after a request, two in the middle of a head
            ASSERT_TRUE(open.back()->send(HEALTHZ));
            ASSERT_EQ(status_of(open.back()->reply()), "HTTP/1.1 200 OK");
            // A connection is back with the front a moment after its
            // reply is out: the first is idle longer than the second.
            std::this_thread::sleep_for(300ms);
        } else {
            ASSERT_TRUE(open.back()->send("GET / HTTP/1.1\r\n"));
        }
    }
    RawClient first(port_, "127.0.0.7");
    ASSERT_TRUE(first.send(HEALTHZ));
    EXPECT_EQ(status_of(first.reply()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(open[0]->ended(1s));
    std::this_thread::sleep_for(300ms);
    RawClient second(port_, "127.0.0.7");
    ASSERT_TRUE(second.send(HEALTHZ));
    EXPECT_EQ(status_of(second.reply()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(open[1]->ended(1s));
    // No connection idle now: each holds part of a head.
    ASSERT_TRUE(first.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(second.send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(healthz("127.0.0.8"), "HTTP/1.1 503 Service Unavailable");
    EXPECT_FALSE(open[2]->ended(0ms));
}

}  // namespace
}  // namespace vek::league
