#include "sqlite_log_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vek::league {

namespace {

constexpr const char* NAME = "vek-log";
constexpr int FRAME_HEADER = 24;
// Gathered bytes are written once they reach this size, even before the
// commit frame: the system VFS writes less than 128 KiB in one call, and
// this plus one page (64 KiB at most) stays below.
constexpr std::size_t MAX_GATHERED = 64u << 10;

sqlite3_vfs* system_vfs = nullptr;

// Our part of an open file; the system VFS's file follows it in memory.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    // Log files only (`gathered` is set for them alone): the end of the
    // last write, the bytes gathered (which end there) and where they
    // begin, whether the next write is the page of a commit frame, and
    // whether a commit frame has been written since the transaction's first
    // frame (what follows it, frames that pad the log to a sector with
    // synchronous=FULL, is written as it comes).
    sqlite3_int64 end;
    sqlite3_int64 gathered_at;
    std::string* gathered;
    bool commit_page_next;
    bool after_commit;
    // The database's file for its log, and the log's file for its database
    // (while open): the log's gathered bytes are written before the write
    // lock, which is the database's, is let go.
    File* database;
    File* log;
};

File& file_of(sqlite3_file* file) {
    return *reinterpret_cast<File*>(file);
}

const sqlite3_io_methods& real_methods(File& f) {
    return *f.real->pMethods;
}

int write_gathered(File& f) {
    if (f.gathered == nullptr || f.gathered->empty()) return SQLITE_OK;
    const int rc = real_methods(f).xWrite(f.real, f.gathered->data(),
                                          static_cast<int>(f.gathered->size()), f.gathered_at);
    f.gathered->clear();
    return rc;
}

// A frame header's commit field: the database's size in pages after a
// commit, zero in the frames before.
bool is_commit_frame_header(const void* data, int amount) {
    if (amount != FRAME_HEADER) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int log_write(File& f, const void* data, int amount, sqlite3_int64 offset) {
    const bool commit_page = f.commit_page_next;
    const bool frame_header = amount == FRAME_HEADER;
    f.commit_page_next = is_commit_frame_header(data, amount);
    // The log's header (written when the log starts over) or a frame that
    // does not end a transaction begins a new transaction's run.
    if (offset == 0 || (frame_header && !f.commit_page_next)) f.after_commit = false;
    if (offset == 0) {
        if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
        f.end = 0;
    }
    if (f.after_commit || offset != f.end) {
        // Past the commit, or not an append (a frame written again in
        // place, a log another process extended): write it as it comes.
        if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
        f.end = offset + amount;
        if (commit_page) f.after_commit = true;
        return real_methods(f).xWrite(f.real, data, amount, offset);
    }
    if (f.gathered->empty()) f.gathered_at = offset;
    f.gathered->append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
    f.end = offset + amount;
    if (commit_page) {
        f.after_commit = true;
        return write_gathered(f);
    }
    if (f.gathered->size() >= MAX_GATHERED) return write_gathered(f);
    return SQLITE_OK;
}

int x_close(sqlite3_file* file) {
    File& f = file_of(file);
    const int written = write_gathered(f);
    if (f.database != nullptr && f.database->log == &f) f.database->log = nullptr;
    delete f.gathered;
    f.gathered = nullptr;
    const int rc = real_methods(f).xClose(f.real);
    return written != SQLITE_OK ? written : rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    File& f = file_of(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return real_methods(f).xRead(f.real, data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File& f = file_of(file);
    if (f.gathered != nullptr) return log_write(f, data, amount, offset);
    return real_methods(f).xWrite(f.real, data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    File& f = file_of(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    f.end = std::min(f.end, size);
    return real_methods(f).xTruncate(f.real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    File& f = file_of(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return real_methods(f).xSync(f.real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    File& f = file_of(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return real_methods(f).xFileSize(f.real, size);
}

int x_lock(sqlite3_file* file, int lock) {
    File& f = file_of(file);
    return real_methods(f).xLock(f.real, lock);
}

int x_unlock(sqlite3_file* file, int lock) {
    File& f = file_of(file);
    return real_methods(f).xUnlock(f.real, lock);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    File& f = file_of(file);
    return real_methods(f).xCheckReservedLock(f.real, out);
}

int x_file_control(sqlite3_file* file, int op, void* argument) {
    File& f = file_of(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return real_methods(f).xFileControl(f.real, op, argument);
}

int x_sector_size(sqlite3_file* file) {
    File& f = file_of(file);
    return real_methods(f).xSectorSize(f.real);
}

int x_device_characteristics(sqlite3_file* file) {
    File& f = file_of(file);
    return real_methods(f).xDeviceCharacteristics(f.real);
}

int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    File& f = file_of(file);
    return real_methods(f).xShmMap(f.real, page, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    File& f = file_of(file);
    // Bytes still gathered when a lock is let go (frames of work rolled back
    // after the cache spilled it) are written while it is held: later they
    // could land on frames another process has committed since.
    if ((flags & SQLITE_SHM_UNLOCK) != 0 && f.log != nullptr) write_gathered(*f.log);
    return real_methods(f).xShmLock(f.real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
    File& f = file_of(file);
    real_methods(f).xShmBarrier(f.real);
}

int x_shm_unmap(sqlite3_file* file, int remove) {
    File& f = file_of(file);
    return real_methods(f).xShmUnmap(f.real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    File& f = file_of(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return real_methods(f).xFetch(f.real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    File& f = file_of(file);
    return real_methods(f).xUnfetch(f.real, offset, page);
}

const sqlite3_io_methods METHODS = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File& f = file_of(file);
    std::memset(&f, 0, sizeof f);
    f.real = reinterpret_cast<sqlite3_file*>(&f + 1);
    const int rc = system_vfs->xOpen(system_vfs, name, f.real, flags, out_flags);
    if (f.real->pMethods == nullptr) return rc;
    // The system's files answer every method of version 3 (memory maps,
    // shared memory); this VFS sits only over such files.
    if (f.real->pMethods->iVersion < 3) {
        f.real->pMethods->xClose(f.real);
        return SQLITE_CANTOPEN;
    }
    // Set even when the open failed: SQLite then closes the file through it.
    f.base.pMethods = &METHODS;
    if ((flags & SQLITE_OPEN_WAL) != 0 && rc == SQLITE_OK) {
        f.gathered = new std::string();
        // The database was opened through this VFS, so its file is ours.
        f.database = &file_of(sqlite3_database_file_object(name));
        f.database->log = &f;
    }
    return rc;
}

}  // namespace

const char* sqlite_log_vfs() {
    static std::once_flag once;
    static sqlite3_vfs vfs;
    std::call_once(once, [] {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (system_vfs == nullptr) throw std::runtime_error("SQLite has no VFS");
        vfs = *system_vfs;
        vfs.szOsFile = static_cast<int>(sizeof(File)) + system_vfs->szOsFile;
        vfs.zName = NAME;
        vfs.pNext = nullptr;
        vfs.xOpen = x_open;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            throw std::runtime_error("SQLite: cannot register its VFS");
    });
    return NAME;
}

}  // namespace vek::league
