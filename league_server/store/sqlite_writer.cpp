#include "sqlite_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sqlite_store.h"

namespace vek::league::sqlite {

namespace {

// Threads that sync the log: several syncs may run at once, each for the
// batches committed before it began.
constexpr int SYNC_THREADS = 4;
// The log is copied into the database by a thread of its own once it holds
// this many pages, so that commits never wait for the copy and its syncs.
constexpr int CHECKPOINT_PAGES = 1000;

}  // namespace

Writer::Writer(const std::string& path, std::unique_ptr<Connection> connection)
    : writer_(std::move(connection)) {
    auto checkpointer = std::make_unique<Connection>(path, SQLITE_OPEN_READWRITE);
    // The writer connection keeps the log in place while the store lives.
    wal_fd_ = ::open(writer_->wal_file().c_str(), O_RDONLY | O_CLOEXEC);
    if (wal_fd_ < 0 || ::fdatasync(wal_fd_) != 0) {
        const std::string error = std::strerror(errno);
        if (wal_fd_ >= 0) ::close(wal_fd_);
        throw std::runtime_error("SQLite: cannot sync " + writer_->wal_file() + ": " + error);
    }
    writer_->on_commit(&Writer::committed, this);
    thread_ = std::thread([this] { write_loop(); });
    for (int i = 0; i < SYNC_THREADS; ++i)
        syncers_.emplace_back([this] { sync_loop(); });
    checkpointer_ = std::thread([this, c = std::move(checkpointer)] { checkpoint_loop(*c); });
}

Writer::~Writer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
    {
        std::lock_guard lock(checkpoint_mutex_);
        checkpoint_stopping_ = true;
    }
    checkpoint_wanted_.notify_one();
    checkpointer_.join();
    {
        std::lock_guard lock(mutex_);
        syncers_stopping_ = true;
    }
    to_sync_.notify_all();
    for (std::thread& t : syncers_)
        t.join();
    ::close(wal_fd_);
}

void Writer::write(std::function<bool(Connection&)> run) {
    const auto job = std::make_shared<WriteJob>(std::move(run), nullptr, false);
    std::unique_lock lock(mutex_);
    queue_.push_back(job);
    queued_.notify_one();
    job->finished.wait(lock, [&] { return job->done; });
    if (job->error) std::rethrow_exception(job->error);
}

namespace {

void bump_generation(Connection& c) {
    c.run("UPDATE generation SET value = value + 1 WHERE id = 1");
}

}  // namespace

void Writer::write_loop() {
    for (;;) {
        std::vector<Job> batch;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
        }
        run_batch(batch);
        {
            std::lock_guard lock(mutex_);
            unsynced_.insert(unsynced_.end(), batch.begin(), batch.end());
        }
        to_sync_.notify_one();
    }
}

// Syncs the log for the jobs committed so far and lets their callers
// go: a job is answered only once its commit is on disk. While one
// thread waits for the disk, the writer commits the next batch and
// another thread syncs it.
void Writer::sync_loop() {
    for (;;) {
        std::vector<Job> jobs;
        {
            std::unique_lock lock(mutex_);
            to_sync_.wait(lock, [&] { return syncers_stopping_ || !unsynced_.empty(); });
            if (unsynced_.empty()) return;
            jobs.swap(unsynced_);
        }
        const bool synced = ::fdatasync(wal_fd_) == 0;
        const std::string error = synced ? "" : std::strerror(errno);
        {
            std::lock_guard lock(mutex_);
            for (const Job& job : jobs) {
                if (!synced && !job->error) {
                    job->error = std::make_exception_ptr(
                        StoreUnavailable("SQLite: cannot sync the log: " + error));
                }
                job->done = true;
            }
        }
        // Each caller alone, once the lock is free for it to take.
        for (const Job& job : jobs)
            job->finished.notify_one();
    }
}

// After each commit of the writer, with the pages now in the log.
int Writer::committed(void* self, sqlite3*, const char*, int pages) {
    auto& writer = *static_cast<Writer*>(self);
    // Under a load that never pauses, the checkpoint thread never finds
    // the log wholly copied at the start of a commit, which is when the
    // log may start over: at its limit the writer copies the little left
    // itself, between commits.
    if (pages >= SQLITE_LOG_MAX_PAGES) {
        writer.writer_->checkpoint();
    } else if (pages >= CHECKPOINT_PAGES) {
        {
            std::lock_guard lock(writer.checkpoint_mutex_);
            writer.checkpoint_due_ = true;
        }
        writer.checkpoint_wanted_.notify_one();
    }
    return SQLITE_OK;
}

void Writer::checkpoint_loop(Connection& c) {
    for (;;) {
        {
            std::unique_lock lock(checkpoint_mutex_);
            checkpoint_wanted_.wait(lock, [&] { return checkpoint_stopping_ || checkpoint_due_; });
            if (checkpoint_stopping_) return;
            checkpoint_due_ = false;
        }
        c.checkpoint();
    }
}

// One transaction for the whole batch, one savepoint per job, one commit.
void Writer::run_batch(const std::vector<Job>& batch) {
    Connection& c = *writer_;
    std::exception_ptr lost;  // the transaction failed: no job's work stays
    try {
        c.run("BEGIN IMMEDIATE");
    } catch (...) {
        lost = std::current_exception();
    }
    bool changed = false;
    for (const Job& job : batch) {
        if (lost) break;
        try {
            c.run("SAVEPOINT job");
            changed = job->run(c) || changed;
            c.run("RELEASE job");
        } catch (...) {
            job->error = std::current_exception();
            if (!c.in_transaction()) {
                lost = job->error;
                break;
            }
            try {
                c.run("ROLLBACK TO job");
                c.run("RELEASE job");
            } catch (...) {
                lost = std::current_exception();
            }
        }
    }
    if (!lost) {
        try {
            if (changed) bump_generation(c);
            c.run("COMMIT");
        } catch (...) {
            lost = std::current_exception();
        }
    }
    if (!lost) return;
    if (c.in_transaction()) {
        try {
            c.run("ROLLBACK");
        } catch (...) {
        }
    }
    for (const Job& job : batch) {
        if (!job->error) job->error = lost;
    }
}

}  // namespace vek::league::sqlite
