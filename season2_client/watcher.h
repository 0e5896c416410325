// The folder watcher (the client's main loop) and the one-shot scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os.h"
#include "stop_signal.h"
#include "storage.h"

namespace vek::client {

inline constexpr int POLL_SEC = 5;

// A replay file's modification time and size: a file whose signature stays
// the same over one full interval has stopped changing.
struct FileSignature {
    double mtime = 0;
    std::uint64_t size = 0;
    bool operator==(const FileSignature&) const = default;
};

// The replay files (names ending in ".w3g", any case) directly inside
// `folder`, in listing order; nothing when the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_replays(const std::filesystem::path& folder);

// A replay file found by a listing, with the signature the listing read
// along with its name; nothing when the file vanished or could not be examined.
struct ListedReplay {
    std::string path;
    std::optional<FileSignature> signature;
    // The previous listing of the same `ReplayListing` had this very path at
    // this position.
    bool same_path_as_before = false;
};

// Reloads the settings (falling back to `fallback` when there are none),
// recomputes the folders to watch and lists each one's replay files with
// their signatures, folder by folder; folders that cannot be listed are
// passed over. The buffers are kept from one listing to the next: a watcher
// that lists thousands of files every few seconds reuses the same strings.
class ReplayListing {
  public:
    // Valid until the next call. Never throws.
    const std::vector<ListedReplay>& list(const Settings& fallback);

  private:
    std::vector<std::vector<os::DirEntry>> entries_;  // one per folder, in order
    std::vector<ListedReplay> found_;
};

// One watcher's tables and steps; `watch_loop` drives it between waits.
// The sets belong to the caller and outlive the watcher.
class Watcher {
  public:
    Watcher(const Settings& settings, std::set<std::string>& uploaded,
            std::set<std::string>& skipped);

    // Records every replay present now as seen, so it is not sent unless it changes.
    void baseline();
    // Notices new and changed files, and offers the ones whose signature held
    // since the previous pass; saves the upload state after an upload or a
    // duplicate. Never throws.
    void pass();

    bool is_pending(const std::filesystem::path& path) const;

  private:
    const Settings& settings_;
    std::set<std::string>& uploaded_;
    std::set<std::string>& skipped_;
    // Keyed by full path; hashed, since a pass looks up every listed file.
    std::unordered_map<std::string, FileSignature> seen_;
    std::unordered_map<std::string, FileSignature> pending_;
    ReplayListing listing_;
    // By listing position: the signature that equalled `seen_` of the path
    // there at the end of its last look, and `seen_`'s version at that time.
    // While neither the path, its signature nor `seen_` has changed since,
    // the file is still settled and the table look-ups can be skipped.
    struct Settled {
        FileSignature signature;
        std::uint64_t seen_version = 0;
        bool valid = false;
    };
    std::vector<Settled> settled_;
    std::uint64_t seen_version_ = 0;  // counts the changes to `seen_`
};

// Logs the folders, takes the baseline, then runs a pass every `poll` until
// `stop` is set (a set during a wait ends the wait at once). Never throws.
void watch_loop(const Settings& settings, std::set<std::string>& uploaded,
                std::set<std::string>& skipped, StopSignal& stop,
                std::chrono::milliseconds poll = std::chrono::seconds(POLL_SEC));

// Offers every replay once, folder by folder, each folder's files in byte
// order of their full paths; returns how many were uploaded. Saves the
// upload state once at the end and throws std::runtime_error when it cannot
// be written. With no folder to watch, logs an error and returns 0 unsaved.
int scan_once(const Settings& settings, std::set<std::string>& uploaded,
              std::set<std::string>& skipped);

}  // namespace vek::client
