// The store's one writer on SQLite: a thread that takes every write waiting
// at that moment and commits them in one transaction. SQLite syncs the log
// at each commit (synchronous=FULL), so a write returns only once its commit
// is on disk. A thread of its own copies the log into the database (a
// checkpoint), so that commits never wait for the copy and its syncs.
//
// A failed sync or commit of the log leaves the store failed for good:
// every write from then on is refused, since nothing after it can be
// acknowledged honestly, and the program is expected to exit and restart
// (SQLite recovers the database from its log when it opens it again).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_connection.h"

namespace vek::league::sqlite {

class Writer {
  public:
    // `connection` is the writer's, its database in WAL mode and migrated;
    // `path` opens the checkpointer's own connection.
    Writer(const std::string& path, std::unique_ptr<Connection> connection);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Runs `run` in the writer's transaction and returns once its commit is
    // durable, or throws what it threw or what failed the transaction.
    // `run` says whether it changed a game (and so the generation); it may
    // be run more than once (when another write of its batch throws), so it
    // sets its results afresh each time.
    void write(std::function<bool(Connection&)> run);

    // Why the writer failed for good, once it has.
    std::optional<std::string> failure();

  private:
    // A write waiting for the writer thread.
    struct WriteJob {
        std::function<bool(Connection&)> run;
        std::exception_ptr error;
        bool done = false;
        std::condition_variable finished;  // its caller alone waits here
    };

    // Shared with the thread that ends it, which may still be waking its
    // caller when the caller, already awake, returns.
    using Job = std::shared_ptr<WriteJob>;

    void write_loop();
    static int committed(void* self, sqlite3*, const char*, int pages);
    void checkpoint_loop(Connection& c);
    void checkpoint(Connection& c);
    void run_batch(std::vector<Job> batch);
    void roll_back();
    void fail_for_good(const std::string& why);
    std::exception_ptr refusal() const;

    std::unique_ptr<Connection> writer_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::optional<std::string> failure_;
    std::thread thread_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_wanted_;
    bool checkpoint_due_ = false;
    bool checkpoint_stopping_ = false;
    std::thread checkpointer_;
    std::mutex checkpointing_;  // held while a checkpoint runs
};

}  // namespace vek::league::sqlite
