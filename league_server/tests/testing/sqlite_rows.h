// Reading a league's SQLite file beside the store, as another process would.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vek::testing {

// The first column of each row of `sql`.
inline std::vector<std::string> sqlite_rows(const std::filesystem::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    std::vector<std::string> rows;
    while (sqlite3_step(q) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
}

}  // namespace vek::testing
