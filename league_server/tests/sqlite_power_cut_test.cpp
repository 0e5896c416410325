// Power cuts and failing disks under the SQLite store. A recording VFS,
// registered over the default one and wrapping it, sees every write and
// sync the store makes to the database and its log. From that record the
// test builds the files a power cut could leave at many moments (what was
// synced, plus none, all, a prefix or random pages of what was not; the
// shared-memory index lost) and checks that each opens whole with every
// acknowledged upload in it, at least as complete as acknowledged. The same
// VFS fails a sync or a write on demand.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_store.h"
#include "store.h"
#include "test_support.h"

namespace vek::league {
namespace {

namespace fs = std::filesystem;
using vek::testing::TempDir;

constexpr std::size_t PAGE = 4096;

// One write, truncation or sync (or failed sync) of a recorded file, in the
// order the disk was asked for them, or a copy of one file to another.
struct Event {
    enum Kind { write, truncate, sync, failed_sync, copy } kind;
    int file;
    sqlite3_int64 offset;  // the new size for a truncation; the source of a copy
    std::string data;
};

// An upload acknowledged as stored, and how many events had happened by
// then: a power cut at any later event must keep it.
struct Acknowledged {
    std::string game_key;
    std::uint64_t snapshot_count;
    std::size_t position;
};

// What the recording VFS saw, and the faults it is to inject.
class Recorder {
  public:
    // Records the database and log files under `folder`, from now on.
    void start(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        folder_ = folder.string();
        files_.clear();
        events_.clear();
        acknowledged_.clear();
        failing_syncs_ = 0;
        full_marker_.clear();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        folder_.clear();
    }

    // The file's number, or -1 for one not recorded.
    int file_of(const char* path) {
        std::lock_guard lock(mutex_);
        return file_of_unlocked(path);
    }

    // Copies the database and its log from `from` to `to` (folders under the
    // recorded one) as a crash leaves them: what the page cache holds, the
    // shared-memory index left behind.
    void copy(const fs::path& from, const fs::path& to) {
        std::lock_guard lock(mutex_);
        for (const char* name : {"league.db", "league.db-wal"}) {
            fs::copy_file(from / name, to / name);
            const int source = file_of_unlocked((from / name).c_str());
            events_.push_back({Event::copy, file_of_unlocked((to / name).c_str()), source, {}});
        }
    }

  private:
    int file_of_unlocked(const char* path) {
        if (folder_.empty() || path == nullptr || std::string_view(path).find(folder_) != 0)
            return -1;
        const auto found = std::find(files_.begin(), files_.end(), path);
        if (found != files_.end()) return static_cast<int>(found - files_.begin());
        files_.emplace_back(path);
        return static_cast<int>(files_.size() - 1);
    }

  public:
    // Runs the real operation `real` and records it if it succeeds: under
    // one lock, so that the record's order is the disk's.
    template <typename F>
    int write(int file, const void* data, int size, sqlite3_int64 offset, F&& real) {
        std::lock_guard lock(mutex_);
        if (file < 0 || folder_.empty()) return real();
        const std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
        if (!full_marker_.empty() && is_log(file) && bytes.find(full_marker_) != std::string::npos)
            return SQLITE_FULL;
        const int code = real();
        if (code == SQLITE_OK) events_.push_back({Event::write, file, offset, bytes});
        return code;
    }
    template <typename F>
    int truncate(int file, sqlite3_int64 size, F&& real) {
        std::lock_guard lock(mutex_);
        const int code = real();
        if (file >= 0 && !folder_.empty() && code == SQLITE_OK)
            events_.push_back({Event::truncate, file, size, {}});
        return code;
    }
    template <typename F>
    int sync(int file, F&& real) {
        std::lock_guard lock(mutex_);
        if (file < 0 || folder_.empty()) return real();
        if (failing_syncs_ > 0 && is_log(file)) {
            --failing_syncs_;
            events_.push_back({Event::failed_sync, file, 0, {}});
            return SQLITE_IOERR_FSYNC;  // as fdatasync failing with EIO
        }
        const int code = real();
        if (code == SQLITE_OK) events_.push_back({Event::sync, file, 0, {}});
        return code;
    }

    void acknowledge(const std::string& game_key, std::uint64_t snapshot_count) {
        std::lock_guard lock(mutex_);
        acknowledged_.push_back({game_key, snapshot_count, events_.size()});
    }

    // The next `count` syncs of the log fail.
    void fail_log_syncs(int count) {
        std::lock_guard lock(mutex_);
        failing_syncs_ = count;
    }
    // Writes to the log of pages holding `marker` fail as on a full disk;
    // nothing when empty.
    void fill_disk_at(std::string marker) {
        std::lock_guard lock(mutex_);
        full_marker_ = std::move(marker);
    }

    std::vector<std::string> files() {
        std::lock_guard lock(mutex_);
        return files_;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Acknowledged> acknowledged() {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }
    std::size_t position() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    bool is_log(int file) const { return files_[static_cast<std::size_t>(file)].ends_with("-wal"); }

    std::mutex mutex_;
    std::string folder_;
    std::vector<std::string> files_;
    std::vector<Event> events_;
    std::vector<Acknowledged> acknowledged_;
    int failing_syncs_ = 0;
    std::string full_marker_;
};

Recorder recorder;

// The recording VFS: every call goes to the default "unix" VFS; writes,
// truncations and syncs of the database and log files are recorded. It
// offers no memory-mapped reads (version 2 of the file methods), so that
// every write goes through xWrite.
sqlite3_vfs* unix_vfs = nullptr;

struct RecordingFile {
    sqlite3_file base;
    int file;
    sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<RecordingFile*>(f)->real;
}
int number(sqlite3_file* f) {
    return reinterpret_cast<RecordingFile*>(f)->file;
}

const sqlite3_io_methods recording_methods = {
    2,
    [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
    [](sqlite3_file* f, void* out, int size, sqlite3_int64 offset) {
        return real(f)->pMethods->xRead(real(f), out, size, offset);
    },
    [](sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
        return recorder.write(number(f), data, size, offset, [&] {
            return real(f)->pMethods->xWrite(real(f), data, size, offset);
        });
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
        return recorder.truncate(number(f), size,
                                 [&] { return real(f)->pMethods->xTruncate(real(f), size); });
    },
    [](sqlite3_file* f, int flags) {
        return recorder.sync(number(f), [&] { return real(f)->pMethods->xSync(real(f), flags); });
    },
    [](sqlite3_file* f, sqlite3_int64* size) {
        return real(f)->pMethods->xFileSize(real(f), size);
    },
    [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
    [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
    [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
    },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
    nullptr,
    nullptr,
};

int recording_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                   int* out_flags) {
    auto* f = reinterpret_cast<RecordingFile*>(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int code = unix_vfs->xOpen(unix_vfs, name, f->real, flags, out_flags);
    if (code != SQLITE_OK) return code;
    f->file = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 ? recorder.file_of(name) : -1;
    f->base.pMethods = &recording_methods;
    return SQLITE_OK;
}

int recording_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    // A deleted log is as good as an empty one (its pages are in the
    // database, synced, by then).
    const int file = std::string_view(name).ends_with("-wal") ? recorder.file_of(name) : -1;
    return recorder.truncate(file, 0, [&] { return unix_vfs->xDelete(unix_vfs, name, sync_dir); });
}

sqlite3_vfs recording_vfs;

// Registers the recording VFS as the default once for the whole program.
void register_recording_vfs() {
    static const bool registered = [] {
        unix_vfs = sqlite3_vfs_find("unix");
        recording_vfs = *unix_vfs;
        recording_vfs.zName = "recording";
        recording_vfs.szOsFile = static_cast<int>(sizeof(RecordingFile)) + unix_vfs->szOsFile;
        recording_vfs.pNext = nullptr;
        recording_vfs.xOpen = recording_open;
        recording_vfs.xDelete = recording_delete;
        return sqlite3_vfs_register(&recording_vfs, 1) == SQLITE_OK;
    }();
    ASSERT_TRUE(registered);
}

// Replays the record and, at each of `moments` (a number of events), builds
// the files a power cut could leave and checks them. Returns the failures.
class PowerCuts {
  public:
    PowerCuts(const fs::path& scratch, const std::vector<std::string>& files)
        : scratch_(scratch), files_(files), durable_(files.size()), pending_(files.size()) {}

    std::vector<std::string> check(const std::vector<Event>& events,
                                   const std::vector<Acknowledged>& acknowledged,
                                   std::set<std::size_t> moments) {
        std::vector<std::string> failures;
        moments.insert(events.size());
        // A copy's files are the ones a restart opens from the copy on.
        live_.assign(files_.size(), true);
        for (const Event& e : events) {
            if (e.kind == Event::copy) live_[static_cast<std::size_t>(e.file)] = false;
        }
        auto moment = moments.begin();
        for (std::size_t i = 0; i <= events.size(); ++i) {
            while (moment != moments.end() && *moment == i) {
                check_moment(i, acknowledged, failures);
                ++moment;
            }
            if (i == events.size()) break;
            const Event& e = events[i];
            const auto file = static_cast<std::size_t>(e.file);
            auto& pending = pending_[file];
            if (e.kind == Event::copy) {
                const auto source = static_cast<std::size_t>(e.offset);
                durable_[file] = durable_[source];
                pending = pending_[source];
                live_[file] = true;
                live_[source] = false;
                continue;
            }
            if (e.kind == Event::failed_sync) {
                // Pages whose write-back failed may be lost for good: no
                // later sync makes them durable.
                pending.clear();
                continue;
            }
            if (e.kind != Event::sync) {
                pending.push_back(&e);
                continue;
            }
            for (const Event* p : pending)
                apply(durable_[static_cast<std::size_t>(e.file)], *p);
            pending.clear();
        }
        return failures;
    }

    std::size_t images_checked() const { return checked_; }

  private:
    static void apply(std::string& image, const Event& e, std::size_t from = 0,
                      std::size_t to = std::string::npos) {
        if (e.kind == Event::truncate) {
            image.resize(static_cast<std::size_t>(e.offset));
            return;
        }
        to = std::min(to, e.data.size());
        const std::size_t at = static_cast<std::size_t>(e.offset) + from;
        if (image.size() < at + (to - from)) image.resize(at + (to - from));
        std::memcpy(image.data() + at, e.data.data() + from, to - from);
    }

    enum class Unsynced { none, all, prefix, random_pages };

    void check_moment(std::size_t position, const std::vector<Acknowledged>& acknowledged,
                      std::vector<std::string>& failures) {
        for (const Unsynced kind : {Unsynced::none, Unsynced::all, Unsynced::prefix,
                                    Unsynced::random_pages, Unsynced::random_pages}) {
            std::vector<std::string> images = durable_;
            for (std::size_t f = 0; f < files_.size(); ++f)
                add_unsynced(images[f], pending_[f], kind);
            const std::string problem = examine(images, acknowledged, position);
            ++checked_;
            if (!problem.empty()) {
                failures.push_back("power cut after event " + std::to_string(position) + " with " +
                                   name(kind) + " of the unsynced writes: " + problem);
            }
        }
    }

    static std::string name(Unsynced kind) {
        switch (kind) {
            case Unsynced::none:
                return "none";
            case Unsynced::all:
                return "all";
            case Unsynced::prefix:
                return "a prefix";
            case Unsynced::random_pages:
                return "random pages";
        }
        return "";
    }

    void add_unsynced(std::string& image, const std::vector<const Event*>& pending, Unsynced kind) {
        if (kind == Unsynced::none) return;
        if (kind == Unsynced::all || kind == Unsynced::prefix) {
            const std::size_t count =
                kind == Unsynced::all
                    ? pending.size()
                    : std::uniform_int_distribution<std::size_t>(0, pending.size())(random_);
            for (std::size_t i = 0; i < count; ++i)
                apply(image, *pending[i]);
            return;
        }
        // Each page of each write reaches the disk or not, whole.
        std::bernoulli_distribution reaches(0.5);
        for (const Event* e : pending) {
            if (e->kind == Event::truncate) {
                if (reaches(random_)) apply(image, *e);
                continue;
            }
            std::size_t from = 0;
            while (from < e->data.size()) {
                const std::size_t at = static_cast<std::size_t>(e->offset) + from;
                const std::size_t to = from + (PAGE - at % PAGE);
                if (reaches(random_)) apply(image, *e, from, to);
                from = to;
            }
        }
    }

    // Writes the images as files (no shared-memory index), opens them as
    // SQLite would after a restart and checks them; "" when all is well.
    std::string examine(const std::vector<std::string>& images,
                        const std::vector<Acknowledged>& acknowledged, std::size_t position) {
        const fs::path database = scratch_ / "league.db";
        fs::remove(database);
        fs::remove(scratch_ / "league.db-wal");
        fs::remove(scratch_ / "league.db-shm");
        for (std::size_t f = 0; f < files_.size(); ++f) {
            if (!live_[f] ||
                (!files_[f].ends_with("league.db") && !files_[f].ends_with("league.db-wal")))
                continue;
            const fs::path path =
                files_[f].ends_with("-wal") ? scratch_ / "league.db-wal" : database;
            std::ofstream(path, std::ios::binary).write(images[f].data(), images[f].size());
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
            sqlite3_close(db);
            return "it does not open";
        }
        std::string problem;
        const std::vector<std::string> integrity = rows(db, "PRAGMA integrity_check");
        if (integrity != std::vector<std::string>{"ok"}) {
            problem = "integrity_check: " + (integrity.empty() ? "" : integrity.front());
        }
        std::map<std::string, std::uint64_t> stored;
        sqlite3_stmt* q = nullptr;
        if (problem.empty() && sqlite3_prepare_v2(db, "SELECT game_key, snapshot_count FROM games",
                                                  -1, &q, nullptr) == SQLITE_OK) {
            while (sqlite3_step(q) == SQLITE_ROW) {
                stored[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] =
                    static_cast<std::uint64_t>(sqlite3_column_int64(q, 1));
            }
        }
        sqlite3_finalize(q);
        sqlite3_close(db);
        if (!problem.empty()) return problem;
        for (const Acknowledged& a : acknowledged) {
            if (a.position > position) continue;
            const auto found = stored.find(a.game_key);
            if (found == stored.end()) return "acknowledged " + a.game_key + " is missing";
            if (found->second < a.snapshot_count) {
                return "acknowledged " + a.game_key + " with " + std::to_string(a.snapshot_count) +
                       " snapshots has only " + std::to_string(found->second);
            }
        }
        return "";
    }

    static std::vector<std::string> rows(sqlite3* db, const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK)
            return {std::string("cannot run: ") + sqlite3_errmsg(db)};
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(q)) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        if (code != SQLITE_DONE) out.push_back(std::string("failed: ") + sqlite3_errmsg(db));
        sqlite3_finalize(q);
        return out;
    }

    fs::path scratch_;
    std::vector<std::string> files_;
    std::vector<std::string> durable_;
    std::vector<std::vector<const Event*>> pending_;
    std::vector<bool> live_;
    std::mt19937_64 random_{20};
    std::size_t checked_ = 0;
};

Upload upload(const std::string& game_key, const std::string& digest, std::uint64_t snapshots,
              std::size_t payload_bytes, char fill) {
    Upload u;
    u.game_key = game_key;
    u.content_sha256 = digest;
    u.record_json = R"({"game_key":")" + game_key + R"("})";
    u.payload_gz = std::string(payload_bytes, fill) + digest;
    u.completeness = {0, snapshots, snapshots * 1000};
    u.score = "12:4";
    u.is_valid = true;
    u.winner_team = 1;
    u.players = {GamePlayer{"Alpha#1", 1, 5, 2, 1, false}};
    return u;
}

// Submits `u` and records it as acknowledged when the store says so.
void submit(Store& store, const Upload& u) {
    const SubmitResult result = store.submit(u, 1);
    if (result.verdict == Verdict::inserted || result.verdict == Verdict::updated ||
        result.verdict == Verdict::duplicate_game || result.verdict == Verdict::duplicate_file) {
        recorder.acknowledge(u.game_key, u.completeness.snapshot_count);
    }
}

// A submit whose game and digest begin so rewrites its game twice (pages
// written to the log while its job runs are written again), then is
// refused by a trigger: its job throws in the middle of a batch.
constexpr const char* REFUSED = "refused-";

void add_refusing_triggers(const fs::path& database) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    const std::string like = std::string(" LIKE '") + REFUSED + "%'";
    const std::string sql =
        "CREATE TRIGGER rewrite AFTER INSERT ON games WHEN NEW.game_key" + like +
        " BEGIN UPDATE games SET payload_gz = payload_gz || x'00' WHERE game_key = "
        "NEW.game_key; UPDATE games SET payload_gz = payload_gz || x'00' WHERE game_key = "
        "NEW.game_key; END; CREATE TRIGGER refuse AFTER INSERT ON digests WHEN "
        "NEW.content_sha256" +
        like + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class SqlitePowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        register_recording_vfs();
        fs::create_directories(dir_.path() / "data");
        fs::create_directories(dir_.path() / "scratch");
        recorder.start(dir_.path() / "data");
    }
    void TearDown() override { recorder.stop(); }

    fs::path database() const { return dir_.path() / "data" / "league.db"; }

    // Checks the power cuts at `count` moments from event `from` on: the
    // acknowledgements' (some of them) and others spread over the record.
    void expect_every_power_cut_keeps_what_was_acknowledged(std::size_t count,
                                                            std::size_t from = 0) {
        const std::vector<Event> events = recorder.events();
        const std::vector<Acknowledged> acknowledged = recorder.acknowledged();
        std::vector<std::size_t> acknowledged_since;
        for (const Acknowledged& a : acknowledged) {
            if (a.position >= from) acknowledged_since.push_back(a.position);
        }
        ASSERT_FALSE(acknowledged_since.empty());
        ASSERT_LT(from, events.size());
        std::set<std::size_t> moments;
        std::mt19937_64 random(7);
        // Each moment gives five images (see PowerCuts).
        for (std::size_t i = 0; moments.size() < count / 5; ++i) {
            moments.insert(i % 2 == 0 ? acknowledged_since[random() % acknowledged_since.size()]
                                      : from + random() % (events.size() - from));
        }
        PowerCuts cuts(dir_.path() / "scratch", recorder.files());
        const std::vector<std::string> failures = cuts.check(events, acknowledged, moments);
        EXPECT_GE(cuts.images_checked(), count);
        EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cuts.images_checked()
                                      << " power cuts lose data; the first: " << failures.front();
    }

    TempDir dir_;
};

// Several threads submit small uploads, each game twice (the second more
// complete), some large ones that make batches larger than the page cache,
// and large ones that a trigger refuses after their pages were written, so
// that their batch is rolled back and run again without them.
TEST_F(SqlitePowerCut, EveryCutKeepsEveryAcknowledgedUpload) {
    {
        auto store = open_sqlite_store(database().string());
        add_refusing_triggers(database());
        constexpr int THREADS = 6;
        constexpr int ROUNDS = 18;
        std::atomic<int> refused = 0;
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < ROUNDS; ++i) {
                    const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i / 2);
                    const std::string digest = key + "-" + std::to_string(i);
                    if (t == 0 && i % 3 == 1) {
                        Upload u = upload(REFUSED + digest, REFUSED + digest, 1, 3'000'000, 'r');
                        EXPECT_THROW(store->submit(u, 1), std::runtime_error);
                        ++refused;
                    }
                    const std::size_t size = i % 6 == 5 ? 400'000 : 6'000;
                    submit(*store,
                           upload(key, digest, 1 + i % 2, size, static_cast<char>('a' + t)));
                }
            });
        }
        threads.clear();
        EXPECT_EQ(refused, ROUNDS / 3);
        EXPECT_FALSE(store->failure());
    }
    expect_every_power_cut_keeps_what_was_acknowledged(300);
}

// A sync of the log fails (EIO) under a batch: none of its uploads is
// acknowledged, and the store refuses every write from then on as
// unavailable, without a sync that could pretend the lost pages were saved.
TEST_F(SqlitePowerCut, AFailedSyncStopsEveryAcknowledgement) {
    auto store = open_sqlite_store(database().string());
    for (int i = 0; i < 10; ++i)
        submit(*store,
               upload("before-" + std::to_string(i), "b" + std::to_string(i), 1, 5000, 'b'));
    recorder.fail_log_syncs(1);
    std::atomic<int> refused = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    const std::string key = "after-" + std::to_string(t) + "-" + std::to_string(i);
                    try {
                        submit(*store, upload(key, key, 1, 5000, 'a'));
                    } catch (const StoreUnavailable&) {
                        ++refused;
                    }
                }
            });
        }
    }
    ASSERT_TRUE(store->failure());
    EXPECT_GT(refused, 0);
    // Nothing is acknowledged after the failed sync, even with the disk back.
    std::size_t acknowledged_before = recorder.acknowledged().size();
    EXPECT_THROW(submit(*store, upload("later", "later", 1, 10, 'l')), StoreUnavailable);
    EXPECT_EQ(recorder.acknowledged().size(), acknowledged_before);
    EXPECT_EQ(acknowledged_before + static_cast<std::size_t>(refused), 30u);
    EXPECT_TRUE(store->game("before-0"));  // reads still answer
    store.reset();
    expect_every_power_cut_keeps_what_was_acknowledged(60);

    // Restarted, the store recovers from the log and takes writes again.
    auto again = open_sqlite_store(database().string());
    EXPECT_FALSE(again->failure());
    for (const Acknowledged& a : recorder.acknowledged())
        EXPECT_TRUE(again->game(a.game_key)) << a.game_key;
    EXPECT_EQ(again->submit(upload("later", "later", 1, 10, 'l'), 1).verdict, Verdict::inserted);
}

// A sync of the log fails and the server dies before closing its store:
// its files, as the crash leaves them, hold the refused batch in the log as
// the page cache has it, never written to the disk. A store restarted on
// them answers for the refused upload and acknowledges more, and no power
// cut of its life loses an upload acknowledged in either life.
TEST_F(SqlitePowerCut, ARestartAfterAFailedSyncKeepsBothLivesAcknowledgements) {
    auto store = open_sqlite_store(database().string());
    for (int i = 0; i < 10; ++i)
        submit(*store,
               upload("before-" + std::to_string(i), "b" + std::to_string(i), 1, 5000, 'b'));
    recorder.fail_log_syncs(1);
    const Upload refused = upload("refused", "refused", 1, 5000, 'r');
    EXPECT_THROW(submit(*store, refused), StoreUnavailable);
    ASSERT_TRUE(store->failure());
    const fs::path copy = dir_.path() / "data" / "copy";
    fs::create_directories(copy);
    recorder.copy(dir_.path() / "data", copy);
    const std::size_t restart = recorder.position();
    store.reset();

    auto again = open_sqlite_store((copy / "league.db").string());
    submit(*again, refused);
    for (int i = 0; i < 10; ++i)
        submit(*again, upload("again-" + std::to_string(i), "a" + std::to_string(i), 1, 5000, 'a'));
    EXPECT_FALSE(again->failure());
    again.reset();
    expect_every_power_cut_keeps_what_was_acknowledged(100, restart);
}

// The disk fills while one upload of a batch is written: that upload gets
// the store's unavailable error, the batch's other uploads are stored or
// refused the same way, nothing acknowledged is lost, and the store goes
// on once there is room. The large upload is written while its job runs
// (larger than the page cache); the small one only at the commit.
TEST_F(SqlitePowerCut, AFullDiskInTheMiddleOfABatchLosesNothingAcknowledged) {
    struct Case {
        const char* name;
        std::size_t bytes;
        int others_refused;  // of the batch's four other uploads
    };
    auto store = open_sqlite_store(database().string());
    int round = 0;
    for (const Case& c :
         {Case{"larger than the page cache: the others are run again", 3'000'000, 0},
          Case{"written at the commit: the batch is refused", 200'000, 4}}) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "c" + std::to_string(round++) + "-";
        recorder.fill_disk_at(std::string(512, 'F'));
        // Another connection holds the write lock: a first upload waits for
        // it alone, while the full one and four others gather in one batch.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::atomic<int> refused = 0;
        {
            std::vector<std::jthread> threads;
            threads.emplace_back(
                [&] { submit(*store, upload(prefix + "first", prefix + "first", 1, 10, 'o')); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            threads.emplace_back([&] {
                EXPECT_THROW(
                    store->submit(upload(prefix + "full", prefix + "full", 1, c.bytes, 'F'), 1),
                    StoreUnavailable);
            });
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    const std::string key = prefix + std::to_string(t);
                    try {
                        submit(*store, upload(key, key, 2, 5000, 'o'));
                    } catch (const StoreUnavailable&) {
                        ++refused;
                    }
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        }
        EXPECT_EQ(refused, c.others_refused);
        recorder.fill_disk_at("");
        EXPECT_FALSE(store->failure());
        EXPECT_FALSE(store->game(prefix + "full"));
        // Once there is room, the store takes writes again.
        for (int t = 0; t < 4; ++t) {
            const std::string key = prefix + std::to_string(t);
            EXPECT_NO_THROW(submit(*store, upload(key, key, 2, 5000, 'o')));
        }
    }
    store.reset();
    expect_every_power_cut_keeps_what_was_acknowledged(60);
}

}  // namespace
}  // namespace vek::league
