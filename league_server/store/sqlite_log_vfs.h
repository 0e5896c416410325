// An SQLite VFS over the system's own that writes a transaction's log in one
// go. SQLite appends a page to the write-ahead log in two writes (the
// frame's 24-byte header, then the page), so a commit of some tens of pages
// cost as many system calls, each paying the kernel's fixed cost: most of
// the writer's time under load. This VFS gathers writes to a log that
// follow one another and writes them at once, at the latest with the page
// of the commit frame, so that the commit, and its failure, happen as
// before: no reader learns of a frame (the log's index is updated after the
// commit frame is written) before it is in the file. What follows a commit
// frame in the same transaction is written as it comes. Any other use of
// the log file (a read, a sync, its size), and letting go of a lock on the
// database, write what was gathered first. The
// files on disk, their locks and shared memory are the system VFS's own, so
// other programs may share the database as before.
#pragma once

namespace vek::league {

// The VFS's name, registered at the first call.
const char* sqlite_log_vfs();

}  // namespace vek::league
