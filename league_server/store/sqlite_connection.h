// One SQLite connection: opening it with the store's settings, its prepared
// statements, and the errors it throws (StoreUnavailable for failures that
// may pass, std::runtime_error for the rest).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store.h"

namespace vek::league::sqlite {

// A read, write or sync of the files failed (SQLITE_IOERR): what was
// written may not be on disk.
class IoError : public StoreUnavailable {
  public:
    using StoreUnavailable::StoreUnavailable;
};

// Throws the error for `code`, saying what was being done.
[[noreturn]] void fail(sqlite3* db, int code, std::string_view doing);

// One use of a prepared statement: bound, stepped, and reset when it ends
// (so that a reader holds no snapshot between uses). Bound texts must live
// as long as the query.
class Query {
  public:
    Query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    ~Query() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Query& bind(int index, std::string_view text) {
        check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC,
                                  SQLITE_UTF8));
        return *this;
    }
    Query& bind_blob(int index, std::string_view bytes) {
        check(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
        return *this;
    }
    Query& bind_null(int index) {
        check(sqlite3_bind_null(statement_, index));
        return *this;
    }
    // True with a row to read, false when the statement is done.
    bool step() {
        const int code = sqlite3_step(statement_);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        fail(db_, code, sqlite3_sql(statement_));
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // The bytes of a text or blob column.
    std::string bytes(int column) {
        const void* data = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
    }

  private:
    void check(int code) {
        if (code != SQLITE_OK) fail(db_, code, "binding a value");
    }
    sqlite3* db_;
    sqlite3_stmt* statement_;
};

// One connection with its prepared statements, used by one thread at a time.
class Connection {
  public:
    Connection(const std::string& path, int flags);
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `sql` is a literal: its address keys the statement cache.
    Query query(const char* sql);
    // Runs a statement that returns no rows (or whose rows do not matter).
    void run(const char* sql) {
        Query q = query(sql);
        while (q.step()) {
        }
    }
    // Runs a script of statements, unprepared.
    void script(std::string_view sql);
    int changes() const { return sqlite3_changes(db_); }
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    // Calls `hook` after each commit with the number of pages in the log;
    // this replaces SQLite's own copying of the log into the database.
    void on_commit(int (*hook)(void*, sqlite3*, const char*, int), void* argument) {
        sqlite3_wal_hook(db_, hook, argument);
    }
    // Copies what it can of the log into the database, without waiting for
    // readers or writers. Returns SQLite's result code: a busy database is
    // left for the next call.
    int checkpoint() {
        return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }

  private:
    void close();
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace vek::league::sqlite
