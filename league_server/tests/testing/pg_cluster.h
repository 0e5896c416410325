// A private PostgreSQL cluster for tests: initdb into a temporary folder (as
// the `postgres` user when the tests run as root, since the server refuses
// to run as root), a Unix socket in that folder and, when asked, a free TCP
// port on 127.0.0.1. The cluster is stopped and its folder removed at the
// end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vek::testing {

class PgCluster {
  public:
    // Starts a cluster, or gives nothing with the reason in `why` when
    // PostgreSQL cannot be started here (no initdb, no postgres user, ...).
    // With `tcp`, addresses name 127.0.0.1 and a port the system chose free.
    static std::unique_ptr<PgCluster> start(std::string& why, bool tcp = false);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Creates the empty database `name` and gives its address.
    std::string create_database(const std::string& name);
    // The address of the database `name`:
    // postgresql:///name?host=FOLDER&user=postgres, or with TCP
    // postgresql://postgres@127.0.0.1:PORT/name.
    std::string url(const std::string& name) const;

    // Stops the server (the data stays), as a database that goes away;
    // start_again() brings it back. Both throw std::runtime_error on failure.
    void stop();
    void start_again();
    bool running() const { return running_; }
    // Stops the server's processes with SIGSTOP (the postmaster and every
    // child), as a host that stalls: connections stay open and nothing
    // answers. resume() sends them SIGCONT. Both throw std::runtime_error.
    void pause();
    void resume();

    // Holds the data, the socket and the server's log.
    const std::filesystem::path& folder() const { return folder_; }

  private:
    explicit PgCluster(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
    bool running_ = false;
    int port_ = 0;             // the TCP port; 0 without TCP
    std::vector<int> paused_;  // the processes pause() stopped
};

// The folder of PostgreSQL's programs: $VEK_PG_BIN, or the newest
// /usr/lib/postgresql/<version>/bin; empty when there is none.
std::filesystem::path pg_bin_folder();

}  // namespace vek::testing
