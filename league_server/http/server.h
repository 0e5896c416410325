// The league's HTTP interface: the update manifest and download page for
// the uploader, the submit route, the standings and game pages with their
// JSON twins, /healthz and /metrics. It knows the store only through its
// interface and the league only through prepare_upload and the standings.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "connection_limits.h"
#include "store.h"

namespace vek::league {

class LeagueServer {
  public:
    LeagueServer(const Settings& settings, Store& store, const ConnectionLimits& limits = {});
    ~LeagueServer();
    LeagueServer(const LeagueServer&) = delete;
    LeagueServer& operator=(const LeagueServer&) = delete;

    // Binds the address for this process alone (no shared port) and returns
    // the bound port (a free one when the address asks for port 0). Throws
    // std::runtime_error with one line when it cannot.
    int bind(const ListenAddress& address);

    // Serves until stop(); returns once the requests in progress are answered.
    void run();

    // From any thread: the settings for every request from now on; requests
    // in progress finish with the ones they began with. The listening
    // address and the store stay.
    void reload(const Settings& settings);

    // From any thread (not a signal handler): new requests get 503, the
    // listening socket closes, and run() returns when the requests in
    // progress are done. Before run(), it makes run() return at once.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vek::league
