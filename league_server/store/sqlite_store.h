// The store in one SQLite file, for a league on one machine.
//
// WAL mode. Writes go through one writer thread that commits them in
// batches (sqlite_writer.h); a submit returns only once its commit is on
// disk. Reads use connections of their own, which WAL lets run beside the
// writer.
// Several processes may share the file: a writer takes the file's write
// lock first (BEGIN IMMEDIATE) and waits for it at most a few seconds, then
// refuses with StoreUnavailable.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace vek::league {

// How long a writer waits for another process's write lock.
inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;

// The log holds at most about this many pages (of 4 KiB) before it starts
// over, even under a load that never pauses.
inline constexpr int SQLITE_LOG_MAX_PAGES = 8000;

// Opens or creates the database at `path` and migrates its schema forward.
// Throws std::runtime_error with one line when it cannot.
std::unique_ptr<Store> open_sqlite_store(const std::string& path);

}  // namespace vek::league
