// The league server's connections: an httplib server whose accepted sockets
// wait in one epoll thread (the front) until a whole request head has come,
// within the bounds of ConnectionLimits, and then go to a bounded pool of
// threads for one request each, through the library's own request parsing
// and routes. Idle kept-alive connections wait in the front, not on a thread.
#pragma once

#include <httplib.h>

#include <memory>

#include "connection_limits.h"

namespace vek::league {

class ConnectionFront;

class FrontServer : public httplib::Server {
  public:
    // `per_address` false leaves connections per address unbounded (a
    // trusted proxy in front of the server is then the one client).
    explicit FrontServer(const ConnectionLimits& limits, bool per_address = true);
    ~FrontServer() override;

  private:
    // The library calls this on its accepting thread for each new socket
    // (its task queue runs the call at once); the front takes the socket.
    bool process_and_close_socket(socket_t sock) override;

    friend class ConnectionFront;
    ConnectionLimits limits_;
    bool per_address_;
    std::unique_ptr<ConnectionFront> front_;
};

}  // namespace vek::league
