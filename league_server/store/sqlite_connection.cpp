#include "sqlite_connection.h"

#include "sqlite_store.h"

namespace vek::league::sqlite {

namespace {

// Failures that may pass: another process holds the lock, the disk is full
// or failing, the file cannot be opened right now.
bool is_temporary(int code) {
    // Extended codes carry the primary code in the low byte, so SQLITE_IOERR_FSYNC masks to
    // SQLITE_IOERR.
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

}  // namespace

void fail(sqlite3* db, int code, std::string_view doing) {
    std::string message = "SQLite: " + std::string(doing) + ": " +
                          (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    // Checked before is_temporary, which also accepts SQLITE_IOERR, so I/O failures get the
    // narrower IoError.
    if ((code & 0xFF) == SQLITE_IOERR) throw IoError(message);
    if (is_temporary(code)) throw StoreUnavailable(message);
    throw std::runtime_error(message);
}

Connection::Connection(const std::string& path, int flags) {
    const int code = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        // sqlite3_open_v2 may hand back a handle even when it fails, and that handle still needs
        // closing.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StoreUnavailable("SQLite: cannot open " + path + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, SQLITE_BUSY_TIMEOUT_MS);
    try {
        // In WAL mode, FULL syncs the log at every commit: a commit that
        // returns is durable.
        run("PRAGMA synchronous = FULL");
        run("PRAGMA foreign_keys = ON");
    } catch (...) {
        // The destructor does not run when a constructor throws, so cached statements and the
        // handle are released here.
        close();
        throw;
    }
}

Query Connection::query(const char* sql) {
    // operator[] inserts a null entry on first use, so a failed prepare must erase it, or later
    // calls would get a null statement.
    sqlite3_stmt*& statement = statements_[sql];
    if (statement == nullptr) {
        const int code =
            sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK) {
            statements_.erase(sql);
            fail(db_, code, sql);
        }
    }
    return Query(db_, statement);
}

void Connection::script(std::string_view sql) {
    const std::string text(sql);
    const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) fail(db_, code, "running the schema");
}

void Connection::close() {
    for (auto& [sql, statement] : statements_)
        sqlite3_finalize(statement);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

}  // namespace vek::league::sqlite
