#include "sqlite_writer.h"

#include <utility>

#include "sqlite_store.h"
#include "store.h"

namespace vek::league::sqlite {

namespace {

// The log is copied into the database by a thread of its own once it holds
// this many pages, so that commits never wait for the copy and its syncs.
constexpr int CHECKPOINT_PAGES = 1000;

void bump_generation(Connection& c) {
    c.run("UPDATE generation SET value = value + 1 WHERE id = 1");
}

bool is_io_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const IoError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string what(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

Writer::Writer(const std::string& path, std::unique_ptr<Connection> connection)
    : writer_(std::move(connection)) {
    auto checkpointer = std::make_unique<Connection>(path, SQLITE_OPEN_READWRITE);
    writer_->on_commit(&Writer::committed, this);
    thread_ = std::thread([this] { write_loop(); });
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
}

void Writer::write(std::function<bool(Connection&)> run) {
    const auto job = std::make_shared<WriteJob>(std::move(run), nullptr, false);
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(refusal());
    queue_.push_back(job);
    queued_.notify_one();
    job->finished.wait(lock, [&] { return job->done; });
    if (job->error) std::rethrow_exception(job->error);
}

std::optional<std::string> Writer::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::exception_ptr Writer::refusal() const {
    return std::make_exception_ptr(
        StoreUnavailable("SQLite: the store stopped after a failed write: " + *failure_));
}

void Writer::write_loop() {
    for (;;) {
        std::vector<Job> batch;
        bool failed = false;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            failed = failure_.has_value();
        }
        if (!failed) run_batch(batch);
        {
            std::lock_guard lock(mutex_);
            for (const Job& job : batch) {
                if (failure_ && !job->error) job->error = refusal();
                job->done = true;
            }
        }
        // Each caller alone, once the lock is free for it to take.
        for (const Job& job : batch)
            job->finished.notify_one();
    }
}

// One transaction for the whole batch. A job that throws is taken out with
// its error, the transaction is rolled back whole and the others run again
// in a new one: rolling back to a savepoint after pages were spilled to the
// log can leave a log whose recovery stops early at a power cut.
void Writer::run_batch(std::vector<Job> batch) {
    Connection& c = *writer_;
    while (!batch.empty()) {
        std::size_t running = batch.size();  // the job under way, if any
        try {
            c.run("BEGIN IMMEDIATE");
            bool changed = false;
            for (running = 0; running < batch.size(); ++running)
                changed = batch[running]->run(c) || changed;
            if (changed) bump_generation(c);
            c.run("COMMIT");
            return;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            roll_back();
            if (is_io_error(error)) fail_for_good(what(error));
            if (running == batch.size() || is_io_error(error)) {
                // The transaction itself failed: no job's work stays.
                for (const Job& job : batch)
                    job->error = error;
                return;
            }
            batch[running]->error = error;
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(running));
        }
    }
}

void Writer::roll_back() {
    if (!writer_->in_transaction()) return;
    try {
        writer_->run("ROLLBACK");
    } catch (const std::exception& e) {
        // The connection's state is unknown from here on.
        fail_for_good(e.what());
    }
}

void Writer::fail_for_good(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = why;
}

// After each commit of the writer, with the pages now in the log.
int Writer::committed(void* self, sqlite3*, const char*, int pages) {
    auto& writer = *static_cast<Writer*>(self);
    // Under a load that never pauses, the checkpoint thread never finds
    // the log wholly copied at the start of a commit, which is when the
    // log may start over: at its limit the writer copies the little left
    // itself, between commits.
    if (pages >= SQLITE_LOG_MAX_PAGES) {
        writer.checkpoint(*writer.writer_);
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
        checkpoint(c);
    }
}

// A checkpoint syncs the log and the database: a failed sync there may have
// cost pages of commits already acknowledged, so it fails the store too.
void Writer::checkpoint(Connection& c) {
    // One at a time: at the log's limit the writer waits for the thread's
    // copy to end rather than finding the log busy and letting it grow.
    std::lock_guard lock(checkpointing_);
    const int code = c.checkpoint();
    if ((code & 0xFF) == SQLITE_IOERR)
        fail_for_good(std::string("checkpoint: ") + sqlite3_errstr(code));
}

}  // namespace vek::league::sqlite
