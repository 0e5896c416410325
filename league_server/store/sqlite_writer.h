// The store's one writer on SQLite: a thread that takes every write waiting
// at that moment, runs each in its own savepoint of one transaction and
// commits them at once (a write that fails rolls back only its savepoint).
// A write returns only once its commit is on disk: after the commit, sync
// threads sync the log (several syncs may be under way at once, so that the
// writer never waits for the disk). A thread of its own copies the log into
// the database (a checkpoint, which SQLite syncs: synchronous=NORMAL keeps
// the file whole whatever happens), so that commits never wait for the copy
// either.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
    // `run` says whether it changed a game (and so the generation).
    void write(std::function<bool(Connection&)> run);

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
    void sync_loop();
    static int committed(void* self, sqlite3*, const char*, int pages);
    void checkpoint_loop(Connection& c);
    void run_batch(const std::vector<Job>& batch);

    std::unique_ptr<Connection> writer_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
    int wal_fd_ = -1;
    std::vector<Job> unsynced_;  // committed, waiting for a sync
    std::condition_variable to_sync_;
    bool syncers_stopping_ = false;
    std::vector<std::thread> syncers_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_wanted_;
    bool checkpoint_due_ = false;
    bool checkpoint_stopping_ = false;
    std::thread checkpointer_;
};

}  // namespace vek::league::sqlite
