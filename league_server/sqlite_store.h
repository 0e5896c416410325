// The store in one SQLite file, for a league on one machine.
//
// WAL mode. One writer thread takes every submit waiting at that moment,
// runs each in its own savepoint of one transaction and commits them at
// once (a submit that fails rolls back only its savepoint). A submit returns
// only once its commit is on disk: after the commit, sync threads sync the
// log (several syncs may be under way at once, so that the writer never
// waits for the disk); SQLite itself syncs at checkpoints
// (synchronous=NORMAL), which keeps the file whole whatever happens. Reads
// use connections of their own, which WAL lets run beside the writer.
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

// Opens or creates the database at `path` and migrates its schema forward.
// Throws std::runtime_error with one line when it cannot.
std::unique_ptr<Store> open_sqlite_store(const std::string& path);

}  // namespace vek::league
