// Slow clients for the benchmarks that load the league server: connections
// that send a request head a byte at a time and never finish it, from many
// loopback addresses (127.0.0.10 and up), each opened again when the server
// ends it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vek::bench {

// Keeps one background thread that walks every slot about each 10 ms; a slot that is due sends the
// next byte of `head` and then 'a' forever, so no request head is ever closed by a blank line and
// the server can only end the connection itself. Construct with `addresses` above zero, since slot
// addresses are taken modulo it.
class TrickleLoad {
  public:
    // `connections` spread over `addresses` source addresses, each sending
    // one byte every `interval`.
    TrickleLoad(int port, int connections, int addresses, std::chrono::milliseconds interval)
        : port_(port), interval_(interval), slots_(static_cast<std::size_t>(connections)) {
        // Each slot holds one socket, so the soft open-file limit is raised to the hard one; if
        // that fails, the later sockets fail to open and count as refused.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].address =
                htonl(INADDR_LOOPBACK + 10 +
                      static_cast<std::uint32_t>(i % static_cast<std::size_t>(addresses)));
            // Spread over the interval, so that the bytes come evenly.
            slots_[i].next = Clock::now() + interval * i / slots_.size();
        }
        // Started only after every slot is set, because `run` reads `slots_` at once.
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~TrickleLoad() {
        // The thread is stopped and joined before the sockets close, since `run` uses each `fd`.
        thread_.request_stop();
        thread_.join();
        for (auto& slot : slots_)
            if (slot.fd >= 0) ::close(slot.fd);
    }
    TrickleLoad(const TrickleLoad&) = delete;
    TrickleLoad& operator=(const TrickleLoad&) = delete;

    // Atomic because the benchmark reads these while the thread updates them.
    long ended() const { return ended_; }      // connections the server ended
    long open() const { return open_; }        // connections open now
    long refused() const { return refused_; }  // connections that could not be opened

  private:
    using Clock = std::chrono::steady_clock;
    // `fd` is -1 while closed; `sent` indexes into `head` and restarts at 0 on each new
    // connection.
    struct Slot {
        int fd = -1;
        std::uint32_t address = 0;
        std::size_t sent = 0;
        Clock::time_point next;
    };

    void run(const std::stop_token& stop) {
        static const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            for (auto& slot : slots_) {
                if (now < slot.next) continue;
                // Rescheduled from now rather than from the old `next`, so a late tick never sends
                // a burst of catch-up bytes.
                slot.next = now + interval_;
                if (slot.fd >= 0) {
                    char byte;
                    // A non-blocking one-byte read: 0 means the server closed, EAGAIN means still
                    // open, any other error counts as ended too.
                    const ssize_t n = ::recv(slot.fd, &byte, 1, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ::close(slot.fd);
                        slot.fd = -1;
                        --open_;
                        ++ended_;
                    }
                }
                // A closed slot reconnects in the same tick; a failure retries one interval later.
                if (slot.fd < 0 && !connect(slot)) continue;
                const char byte = slot.sent < head.size() ? head[slot.sent] : 'a';
                // `sent` advances only on a successful send, so a full send buffer repeats the
                // same byte next time.
                if (::send(slot.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++slot.sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Binds the slot's loopback address with port 0 before connecting, so the server sees that
    // source address; the connect itself blocks.
    bool connect(Slot& slot) {
        slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = slot.address;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port_));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (slot.fd < 0 || ::bind(slot.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) ||
            ::connect(slot.fd, reinterpret_cast<sockaddr*>(&server), sizeof server)) {
            if (slot.fd >= 0) ::close(slot.fd);
            slot.fd = -1;
            ++refused_;
            return false;
        }
        slot.sent = 0;
        ++open_;
        return true;
    }

    int port_;
    std::chrono::milliseconds interval_;
    std::vector<Slot> slots_;
    std::atomic<long> ended_ = 0, open_ = 0, refused_ = 0;
    std::jthread thread_;
};

}  // namespace vek::bench
