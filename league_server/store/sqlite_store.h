// The store in one SQLite file, for a league on one machine.
//
// WAL mode. One writer thread takes every submit waiting at that moment,
// runs each in its own savepoint of one transaction and commits them at
// once (a submit that fails rolls back only its savepoint). A submit returns
// only once its commit is on disk: after the commit, sync threads sync the
// log (several syncs may be under way at once, so that the writer never
// waits for the disk). A thread of its own copies the log into the database
// (a checkpoint, which SQLite syncs: synchronous=NORMAL keeps the file whole
// whatever happens), so that commits never wait for the copy either. Reads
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

// The log holds at most about this many pages (of 4 KiB) before it starts
// over, even under a load that never pauses.
inline constexpr int SQLITE_LOG_MAX_PAGES = 8000;

// Opens or creates the database at `path` and migrates its schema forward.
// Throws std::runtime_error with one line when it cannot.
std::unique_ptr<Store> open_sqlite_store(const std::string& path);

}  // namespace vek::league
