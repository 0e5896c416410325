// Copies of a whole league: a backup of a SQLite league while its servers
// run, and a SQLite league moved into PostgreSQL.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace vek::league {

// Writes a consistent copy of the SQLite league at `path` (one snapshot of
// it, taken with SQLite's online backup while other processes write) to the
// new file `to`. Refuses a missing league and an existing `to`; throws
// std::runtime_error with one line.
void backup_sqlite(const std::string& path, const std::filesystem::path& to);

// How many rows of each table a copy wrote.
struct CopiedRows {
    std::size_t games = 0;
    std::size_t digests = 0;
    std::size_t removed_games = 0;
    std::size_t removed_digests = 0;
};

class Store;

// Compares the two leagues once the copy is committed; throws when they differ.
using CopyCheck = std::function<void(const CopiedRows&, Store& sqlite, Store& postgresql)>;

// Copies the SQLite league at `path` (one snapshot of it) into the
// PostgreSQL league at `url`, both first migrated to this program's
// latest schema: games, digests and the moderation record, row for row, in
// one transaction, then runs `check` while the SQLite league's writers
// still wait. Refuses a missing SQLite league and a PostgreSQL league
// that holds any game; throws std::runtime_error with one line.
CopiedRows copy_sqlite_to_postgresql(const std::string& path, const std::string& url,
                                     const CopyCheck& check);

}  // namespace vek::league
