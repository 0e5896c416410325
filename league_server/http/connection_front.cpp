/*
 * Holds every accepted connection between requests. One front thread watches the sockets with
 * epoll and collects each request head up to head_bytes. When a head is whole, the connection goes
 * to a pool of worker threads, which run the library's process_request through ConnectionStream.
 * That stream serves the bytes the front already buffered, then reads the socket within deadlines
 * scaled to the body. Workers hand connections back through an inbox and an eventfd wake, and the
 * front keeps, lingers or closes them. The front writes refusals itself, and FrontServer plugs all
 * this in through the library's task-queue and socket hooks.
 */
#include "connection_front.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "rate_limit.h"

namespace vek::league {

namespace {

using Clock = std::chrono::steady_clock;

const std::string BUSY_TEXT = "server busy, try again later\n";
// Written by the front with one non-blocking send. It says Connection: close because the socket is
// closed or set to linger right after.
const std::string BUSY_REPLY =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
    std::to_string(BUSY_TEXT.size()) + "\r\nConnection: close\r\n\r\n" + BUSY_TEXT;
const std::string HEAD_TOO_LARGE_REPLY =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
// After a reply that ends a connection, what the client still sends is read
// and dropped for this long, so that it reads the reply rather than a reset.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
// How often the front looks for connections past their deadlines.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(50);
// Caps each read, on the front and in workers alike; a read during the head stops earlier, at
// head_bytes.
constexpr std::size_t READ_CHUNK = 16u << 10;
// Descriptors kept for the store, logs and the listener beyond the total.
constexpr rlim_t SPARE_FILES = 128;

// How long `bytes` take at `rate` bytes per second: 1,000,000 bytes at 100,000 per second gives 10
// s. The product is taken in double, so large sizes cannot overflow it.
Clock::duration at_rate(std::size_t bytes, std::size_t rate) {
    return std::chrono::microseconds(static_cast<long long>(bytes * 1'000'000.0 / rate));
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is recomputed each round, so an interrupted poll does not extend the
        // deadline. Rounding up makes under a millisecond still wait 1 ms instead of spinning with
        // 0, and the cap keeps the value within poll's int. An error or hang-up counts as ready,
        // leaving the next recv or send to report it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

void send_now(int fd, std::string_view reply) {
    // One attempt, without blocking and without SIGPIPE. A refusal may reach the client only in
    // part or not at all, and the result is ignored because the connection is being dropped.
    [[maybe_unused]] const ssize_t n =
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool same_name(std::string_view a, std::string_view b) {
    // Header names compare without regard to ASCII case, as HTTP requires.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string numeric_host(const sockaddr_storage& address, socklen_t length, int& port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    // Numeric only, so no name lookup can block the front thread. On failure the result is empty
    // and `port` is left untouched.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                      service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(service);
    return host;
}

// The client a connection counts against, as the rate limit keys it: an
// IPv4 address, or the /64 of an IPv6 one (a single host is given a whole /64).
std::string client_key(const sockaddr_storage& address) {
    // Any family other than AF_INET is read as IPv6.
    if (address.ss_family == AF_INET)
        return RateLimit::client_key(reinterpret_cast<const unsigned char*>(
                                         &reinterpret_cast<const sockaddr_in&>(address).sin_addr),
                                     false);
    return RateLimit::client_key(reinterpret_cast<const unsigned char*>(
                                     &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr),
                                 true);
}

struct Connection {
    // head: the front is collecting the request head; worker: a worker thread owns it; linger: the
    // write side is shut. Only the owning thread touches a Connection, and ownership passes by
    // moving its unique_ptr between held_, jobs_ and returned_.
    enum class State { head, worker, linger };
    int fd = -1;
    std::string ip;  // as the library shows it
    int port = 0;
    std::string client;
    std::string in;  // received and not yet read by a request
    State state = State::head;
    // The connection's start or the end of its last reply: the head's
    // deadline counts from here.
    Clock::time_point start;
    Clock::time_point linger_until;
    // Requests served so far; shed_idle only considers connections that have served at least one.
    std::size_t requests = 0;
    // The request head waiting in `in`, as the front read it.
    std::size_t head_length = 0;
    // Set by read_head for the worker. chunked is set for any Transfer-Encoding, and over_limit
    // for a length past max_body or out of range.
    std::size_t body_length = 0;
    bool chunked = false;
    bool over_limit = false;
    bool keep = false;  // after a request: whether the connection may take another
};

// One request on a connection for the library: reads from what the front
// already received and then from the socket, each within the request's
// deadlines; remembers what the next request needs.
class ConnectionStream final : public httplib::Stream {
  public:
    // The read deadline covers the whole body at min_rate plus body_time, using max_body for
    // chunked bodies of unknown size. For example, 1 MiB declared at 64 KiB/s gives body_time plus
    // 16 s.
    ConnectionStream(Connection& c, const ConnectionLimits& limits)
        : c_(c),
          limits_(limits),
          read_deadline_(Clock::now() + limits.body_time +
                         at_rate(c.chunked ? limits.max_body : c.body_length, limits.min_rate)) {}

    bool is_readable() const override {
        // Bytes already buffered count as readable without touching the socket.
        return pos_ < c_.in.size() || wait_for(c_.fd, POLLIN, read_deadline_);
    }
    bool is_writable() const override { return wait_for(c_.fd, POLLOUT, write_deadline(0)); }

    ssize_t read(char* ptr, size_t size) override {
        // Serves the buffer first; only when it is used up does receive replace it with fresh
        // socket data.
        if (pos_ == c_.in.size()) {
            if (c_.over_limit) return 0;  // its 413 goes out without reading the body
            const ssize_t n = receive();
            if (n <= 0) return n;
        }
        const std::size_t n = std::min(size, c_.in.size() - pos_);
        std::memcpy(ptr, c_.in.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        // The write deadline counts from this request's first write, not from each call.
        if (!writing_) write_start_ = Clock::now();
        writing_ = true;
        const std::string_view data(ptr, size);
        // A reply head that ends the connection (a refusal of a body, a stop).
        if (data.starts_with("HTTP/1.")) {
            const auto head = data.substr(0, data.find("\r\n\r\n"));
            if (head.find("\r\nConnection: close") != std::string_view::npos) closes_ = true;
        }
        // Sends without blocking and waits between partial sends. Each wait is bounded by a
        // deadline that grows with the bytes sent plus those still pending. Any failure marks the
        // stream, so the connection is not kept.
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(c_.fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                written_ += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                       wait_for(c_.fd, POLLOUT, write_deadline(size - sent))) {
                continue;
            } else {
                failed_ = true;
                return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.ip;
        port = c_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // If getsockname fails, ip and port stay as the caller passed them.
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = numeric_host(address, length, port);
    }
    socket_t socket() const override { return c_.fd; }

    // Drops what the request read from the buffer; whether the connection
    // can take another request: the body read whole and the reply sent
    // without closing it.
    bool finish() {
        // consumed_ plus pos_ is everything this request took from the connection. Only when it
        // equals head plus body exactly is the rest of `in` known to start the next request;
        // erasing pos_ bytes leaves that rest for dispatch_if_complete.
        const std::size_t read = consumed_ + pos_;
        c_.in.erase(0, pos_);
        // A chunked body is never followed by another request on the same connection, since its
        // end is not tracked here.
        return !failed_ && !closes_ && !c_.chunked && !c_.over_limit &&
               read == c_.head_length + c_.body_length;
    }

  private:
    ssize_t receive() {
        // Called only when the buffer has been read entirely, so the buffer is dropped and
        // refilled with at most READ_CHUNK bytes, waiting up to read_deadline_. A return of 0 is
        // the peer's end of stream and is passed on as such.
        consumed_ += pos_;
        c_.in.clear();
        pos_ = 0;
        c_.in.resize(READ_CHUNK);
        for (;;) {
            const ssize_t n = ::recv(c_.fd, c_.in.data(), READ_CHUNK, MSG_DONTWAIT);
            if (n >= 0) {
                c_.in.resize(static_cast<std::size_t>(n));
                return n;
            }
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                wait_for(c_.fd, POLLIN, read_deadline_))
                continue;
            c_.in.clear();
            failed_ = true;
            return -1;
        }
    }
    Clock::time_point write_deadline(std::size_t pending) const {
        // Before any write the clock starts now. After 2 MiB written at a min_rate of 1 MiB/s, the
        // next wait may last until write_start_ plus body_time plus 2 s plus the pending bytes'
        // share.
        const auto start = writing_ ? write_start_ : Clock::now();
        return start + limits_.body_time + at_rate(written_ + pending, limits_.min_rate);
    }

    Connection& c_;
    const ConnectionLimits& limits_;
    Clock::time_point read_deadline_;
    std::size_t pos_ = 0;       // read from c_.in
    std::size_t consumed_ = 0;  // read by this request before c_.in's start
    bool writing_ = false;
    Clock::time_point write_start_;
    std::size_t written_ = 0;
    bool closes_ = false;
    bool failed_ = false;
};

// The library's task queue made to run each accepted socket's task on the
// accepting thread at once, so that the front takes the socket.
class InlineQueue final : public httplib::TaskQueue {
  public:
    explicit InlineQueue(std::function<void()> on_shutdown)
        : on_shutdown_(std::move(on_shutdown)) {}
    // Runs the task on the accepting thread at once; that task only hands the socket to the front,
    // so accepting is not held up.
    void enqueue(std::function<void()> fn) override { fn(); }
    // The library's stop reaches the front's shutdown, which answers pending requests before it
    // returns.
    void shutdown() override { on_shutdown_(); }

  private:
    std::function<void()> on_shutdown_;
};

}  // namespace

class ConnectionFront {
  public:
    ConnectionFront(FrontServer& server, const ConnectionLimits& limits, bool per_address)
        : server_(server), limits_(limits), per_address_(per_address) {
        // Connections beyond the descriptors this process may open would
        // fail to be accepted rather than be refused.
        rlimit files{};
        // Keeps SPARE_FILES descriptors below the open-file limit, or half the limit when the
        // limit is small. A limit of 1024 allows 896 connections, one of 200 allows 100, and no
        // limit leaves total as configured.
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            total_ = std::min<std::size_t>(total_, files.rlim_cur > 2 * SPARE_FILES
                                                       ? files.rlim_cur - SPARE_FILES
                                                       : files.rlim_cur / 2);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot create the connection front");
        epoll_event event{};
        event.events = EPOLLIN;
        // The eventfd sits in the epoll set so that adopt and returning workers, on other threads,
        // can wake the front.
        event.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        // Threads start last, once epoll and the eventfd exist.
        front_ = std::thread([this] { run(); });
        for (std::size_t i = 0; i < limits_.threads; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~ConnectionFront() {
        // Threads are stopped before the descriptors they use are closed.
        shutdown();
        ::close(epoll_);
        ::close(wake_);
    }

    // From the accepting thread.
    void adopt(int fd) {
        {
            // Any thread may add; the front takes the list in take_inbox after the wake.
            std::lock_guard lock(inbox_mutex_);
            accepted_.push_back(fd);
        }
        wake();
    }

    // Closes the connections that wait, answers the requests in progress
    // and those complete and waiting for a thread, and returns when done.
    void shutdown() {
        // Returns at once when already stopped, so the destructor does nothing after an explicit
        // shutdown. The front is joined first: it closes every held connection and returns only
        // when no connection is left with the workers, so every queued and running request gets
        // answered. Only then are the idle workers told to end.
        if (!front_.joinable()) return;
        stopping_ = true;
        wake();
        front_.join();
        {
            std::lock_guard lock(work_mutex_);
            work_done_ = true;
        }
        work_ready_.notify_all();
        for (auto& worker : workers_)
            worker.join();
        workers_.clear();
    }

  private:
    void wake() {
        const std::uint64_t one = 1;
        // Adds one to the eventfd counter. A failed write can only mean the counter is already
        // nonzero and the front is due to wake, so it is ignored.
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    void run() {
        // At most 256 events per wait; the rest stay ready for the next wait, as the registrations
        // are level-triggered.
        std::vector<epoll_event> events(256);
        auto next_sweep = Clock::now();
        for (;;) {
            // The timeout wakes the loop at least every SWEEP_INTERVAL, so deadlines are checked
            // even without traffic. An interrupted wait gives n = -1 and goes straight to the
            // sweep.
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(SWEEP_INTERVAL.count()));
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake_) {
                    std::uint64_t count;
                    [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
                    take_inbox();
                } else if (const auto it = held_.find(fd); it != held_.end()) {
                    readable(*it->second);
                }
            }
            const auto now = Clock::now();
            if (now >= next_sweep) {
                sweep(now);
                next_sweep = now + SWEEP_INTERVAL;
            }
            // While stopping, each round closes every held connection, lingering ones included,
            // and connections that come back later are closed in the next round. The loop ends
            // only when no worker still holds a connection.
            if (stopping_) {
                take_inbox();
                while (!held_.empty())
                    close(*held_.begin()->second);
                if (in_workers_ == 0) return;
            }
        }
    }

    void take_inbox() {
        std::vector<int> accepted;
        std::vector<std::unique_ptr<Connection>> returned;
        {
            std::lock_guard lock(inbox_mutex_);
            // Swapped out so the lock covers only the swap, not admitting or dispatching.
            accepted.swap(accepted_);
            returned.swap(returned_);
        }
        for (const int fd : accepted)
            admit(fd);
        for (auto& c : returned) {
            --in_workers_;
            // A connection comes back out of the epoll set; hold adds it again before it lingers
            // or waits for its next head.
            Connection& held = hold(std::move(c));
            if (!held.keep || stopping_) {
                linger(held);
                continue;
            }
            held.state = Connection::State::head;
            held.start = Clock::now();
            dispatch_if_complete(held);  // a request sent behind the last one
        }
    }

    void admit(int fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // A peer already gone by the time it is adopted is closed without a reply.
        if (stopping_ || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::string client = client_key(address);
        const auto count = per_client_.find(client);
        // Refused with 503 when the client already holds limits_.per_address connections (checked
        // only when per_address_ is set), or when the total is reached and no idle kept-alive
        // connection can be closed to make room.
        if ((per_address_ && count != per_client_.end() && count->second >= limits_.per_address) ||
            (open_ >= total_ && !shed_idle())) {
            send_now(fd, BUSY_REPLY);
            ::close(fd);
            return;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->ip = numeric_host(address, length, c->port);
        c->client = std::move(client);
        c->start = Clock::now();
        ++open_;
        // Both counters go back down in close.
        ++per_client_[c->client];
        hold(std::move(c));
    }

    Connection& hold(std::unique_ptr<Connection> c) {
        // Level-triggered read interest only. The returned reference stays valid while the
        // connection sits in held_.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = c->fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event);
        Connection& held = *c;
        held_[c->fd] = std::move(c);
        return held;
    }

    // At the total: the kept-alive connection idle longest makes room.
    bool shed_idle() {
        // Only kept-alive connections with nothing buffered qualify. A new connection, one partway
        // through its head, or one lingering is never shed.
        Connection* oldest = nullptr;
        for (const auto& [fd, c] : held_)
            if (c->state == Connection::State::head && c->requests > 0 && c->in.empty() &&
                (!oldest || c->start < oldest->start))
                oldest = c.get();
        if (!oldest) return false;
        close(*oldest);
        return true;
    }

    void close(Connection& c) {
        ::close(c.fd);  // also leaves the epoll set
        --open_;
        if (const auto it = per_client_.find(c.client);
            it != per_client_.end() && --it->second == 0)
            per_client_.erase(it);
        // Erased last: c lives in held_, so erasing the entry destroys the Connection that c
        // refers to.
        held_.erase(c.fd);
    }

    void linger(Connection& c) {
        ::shutdown(c.fd, SHUT_WR);
        // The client sees the reply end, while the connection stays held and counted. Anything
        // more it sends is read and dropped until sweep closes it at linger_until.
        c.state = Connection::State::linger;
        c.linger_until = Clock::now() + LINGER_TIME;
    }

    void readable(Connection& c) {
        char scratch[READ_CHUNK];
        for (;;) {
            const bool head = c.state == Connection::State::head;
            // During the head, reading stops at head_bytes: with 8192 allowed and 8000 buffered,
            // room is 192. At 0 the full buffer is left for dispatch_if_complete to refuse. In
            // other states reads go to scratch and are dropped.
            const std::size_t room =
                head ? std::min(READ_CHUNK,
                                limits_.head_bytes - std::min(limits_.head_bytes, c.in.size()))
                     : READ_CHUNK;
            if (room == 0) break;
            const ssize_t n = ::recv(c.fd, scratch, room, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // 0 is the peer's end of stream, and any other error also closes. Returning close(c)
            // ends the function right after c is destroyed.
            if (n <= 0) return close(c);
            if (head) c.in.append(scratch, static_cast<std::size_t>(n));
        }
        if (c.state == Connection::State::head) dispatch_if_complete(c);
    }

    void dispatch_if_complete(Connection& c) {
        // Empty lines before a request are allowed, as the protocol allows them.
        const auto first = c.in.find_first_not_of("\r\n");
        c.in.erase(0, first == std::string::npos ? c.in.size() : first);
        const auto end = c.in.find("\r\n\r\n");
        // Without a whole head within head_bytes, a full buffer gets 431 and lingers, while a
        // shorter one waits for more data.
        if (end == std::string::npos || end + 4 > limits_.head_bytes) {
            if (c.in.size() >= limits_.head_bytes) {
                send_now(c.fd, HEAD_TOO_LARGE_REPLY);
                linger(c);
            }
            return;
        }
        read_head(c, std::string_view(c.in).substr(0, end + 4));
        {
            std::lock_guard lock(work_mutex_);
            // A full queue is answered with 503 here instead of holding the connection.
            if (jobs_.size() >= limits_.queue) {
                send_now(c.fd, BUSY_REPLY);
                return linger(c);
            }
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            // With the socket out of the epoll set, the front never reads while a worker owns it.
            // The unique_ptr moves into jobs_ before held_ drops its entry, and c must not be used
            // after the erase.
            c.state = Connection::State::worker;
            const auto it = held_.find(c.fd);
            jobs_.push_back(std::move(it->second));
            held_.erase(it);
        }
        // Counted so that shutdown waits for this connection to come back.
        ++in_workers_;
        work_ready_.notify_one();
    }

    // The body the head declares. A malformed length is left to the library.
    void read_head(Connection& c, std::string_view head) const {
        // Reset because a kept connection carries one request after another.
        c.head_length = head.size();
        c.body_length = 0;
        c.chunked = false;
        c.over_limit = false;
        // Walks the header lines after the request line; the final empty line has no colon and is
        // skipped. A Content-Length that does not parse leaves body_length 0, and a repeated one
        // takes the last value.
        for (auto at = head.find("\r\n"); at + 2 < head.size();) {
            const auto next = head.find("\r\n", at + 2);
            const auto line = head.substr(at + 2, next - at - 2);
            at = next;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const auto name = line.substr(0, colon);
            auto value = line.substr(colon + 1);
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            if (same_name(name, "Transfer-Encoding")) c.chunked = true;
            if (same_name(name, "Content-Length")) {
                std::uint64_t length = 0;
                const auto [ptr, error] =
                    std::from_chars(value.data(), value.data() + value.size(), length);
                if (error == std::errc::result_out_of_range || length > limits_.max_body)
                    c.over_limit = true;
                else if (error == std::errc())
                    c.body_length = static_cast<std::size_t>(length);
            }
        }
    }

    void sweep(Clock::time_point now) {
        // Collected first and closed afterwards, because close erases from held_ and would break
        // the loop over it.
        std::vector<Connection*> late;
        for (const auto& [fd, c] : held_) {
            // A connection not lingering closes when its head is unfinished head_time after start,
            // or when its buffer is empty past idle_time. With idle_time 5 s and head_time 30 s, a
            // silent kept-alive connection goes after 5 s and a slow sender after 30 s.
            const bool over = c->state == Connection::State::linger
                                  ? now >= c->linger_until
                                  : now >= c->start + limits_.head_time ||
                                        (c->in.empty() && now >= c->start + limits_.idle_time);
            if (over) late.push_back(c.get());
        }
        for (Connection* c : late)
            close(*c);
    }

    void work() {
        for (;;) {
            std::unique_ptr<Connection> c;
            {
                std::unique_lock lock(work_mutex_);
                // Wakes for a job or for the end; jobs still queued are served before a worker
                // returns.
                work_ready_.wait(lock, [this] { return work_done_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                c = std::move(jobs_.front());
                jobs_.pop_front();
            }
            ConnectionStream stream(*c, limits_);
            // Once stopping, or when this request reaches keep_alive_max_count_, the reply ends
            // the connection. With a count of 5, the fifth request (requests 4) is the last.
            const bool close_connection =
                stopping_ || c->requests + 1 >= server_.keep_alive_max_count_;
            bool closed = false;
            bool ok = false;
            try {
                ok = server_.process_request(stream, close_connection, closed, {});
            } catch (const std::exception& e) {
                spdlog::error("request: {}", e.what());
            }
            ++c->requests;
            // finish runs even after a failure, so the buffer still drops what the request read.
            c->keep = stream.finish() && ok && !close_connection && !closed;
            {
                std::lock_guard lock(inbox_mutex_);
                // Handed back rather than closed here: only the front closes, lingers or re-holds
                // connections.
                returned_.push_back(std::move(c));
            }
            wake();
        }
    }

    FrontServer& server_;
    const ConnectionLimits limits_;
    const bool per_address_;
    // Starts from limits_, declared above it, and may be lowered by the constructor.
    std::size_t total_ = limits_.total;
    int epoll_ = -1;
    int wake_ = -1;
    // Set by shutdown on one thread and read by the front and the workers.
    std::atomic<bool> stopping_{false};

    std::mutex inbox_mutex_;
    std::vector<int> accepted_;
    std::vector<std::unique_ptr<Connection>> returned_;

    // The front thread's own.
    std::unordered_map<int, std::unique_ptr<Connection>> held_;
    // Open connections per client key; an entry is removed when its count reaches zero.
    std::unordered_map<std::string, std::size_t> per_client_;
    std::size_t open_ = 0;
    // Connections queued or with a worker; the front does not stop while this is above zero.
    std::size_t in_workers_ = 0;

    std::mutex work_mutex_;
    std::condition_variable work_ready_;
    std::deque<std::unique_ptr<Connection>> jobs_;
    bool work_done_ = false;

    std::thread front_;
    std::vector<std::thread> workers_;
};

FrontServer::FrontServer(const ConnectionLimits& limits, bool per_address)
    : limits_(limits), per_address_(per_address) {
    // The front is created when the library asks for its task queue, and that queue's shutdown
    // stops the front.
    new_task_queue = [this] {
        // The library listens with a backlog of 5, which drops the SYNs of
        // many clients connecting at once (a second each to retry).
        ::listen(svr_sock_, SOMAXCONN);
        front_ = std::make_unique<ConnectionFront>(*this, limits_, per_address_);
        return new InlineQueue([this] { front_->shutdown(); });
    };
}

FrontServer::~FrontServer() = default;

bool FrontServer::process_and_close_socket(socket_t sock) {
    // Replaces the library's per-connection handling: the socket is handed over, and the front
    // closes it later.
    front_->adopt(sock);
    return true;
}

}  // namespace vek::league
