// A lean HTTP/1.1 client for the benchmarks that load the league server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vek::bench {

// A kept-alive HTTP/1.1 connection that sends requests written out in full
// beforehand and reads each reply's status and body: a load generator
// should spend as little of the shared processors as it can, and a general
// client (cpp-httplib's) costs twice the processor time of this one per
// request. It reconnects when the server ends the connection.
class Connection {
  public:
    explicit Connection(int port) : port_(port) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `request` and reads the reply; false when there was none.
    bool exchange(std::string_view request, int& status, std::string& body) {
        if (fd_ < 0 && !connect()) return false;
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return fail();
            sent += static_cast<std::size_t>(n);
        }
        std::size_t head_end;
        while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return fail();
        const std::string_view head = std::string_view(in_).substr(0, head_end);
        status = std::atoi(in_.c_str() + head.find(' ') + 1);
        const auto length_at = head.find("Content-Length: ");
        const std::size_t length = length_at == std::string_view::npos
                                       ? 0
                                       : std::strtoull(in_.c_str() + length_at + 16, nullptr, 10);
        const bool closing = head.find("Connection: close") != std::string_view::npos;
        const std::size_t end = head_end + 4 + length;
        while (in_.size() < end)
            if (!receive()) return fail();
        body.assign(in_, head_end + 4, length);
        in_.erase(0, end);
        if (closing) close();
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_.clear();
    }

  private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return fail();
        return true;
    }
    bool receive() {
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        in_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    bool fail() {
        close();
        return false;
    }

    int port_;
    int fd_ = -1;
    std::string in_;  // received, not yet read
};

}  // namespace vek::bench
