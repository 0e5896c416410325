#include "watcher.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "discovery.h"
#include "log.h"
#include "path_text.h"
#include "platform/os.h"
#include "submission.h"

namespace vek::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MSG_STOP = "자동 업로드 중지";
constexpr std::string_view MSG_NO_FOLDER = "리플 폴더를 찾을 수 없습니다.";
constexpr std::string_view MSG_SAVE_FAILED = "state.json 저장 실패: ";
constexpr std::string_view MSG_PASS_FAILED = "감시 중 오류: ";

// A failure that escapes a step of the loop is logged and the loop goes on:
// on the tray's background thread nothing else would see it, and an escaped
// exception would end the whole process.
template <class Step>
void _guarded(Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        log_error(std::string(MSG_PASS_FAILED) + e.what());
    } catch (...) {
        log_error(std::string(MSG_PASS_FAILED) + "unknown error");
    }
}

std::vector<std::string> _folders_of(const Settings& settings) {
    try {
        return dirs_to_watch(&settings);
    } catch (const std::exception& e) {
        log_error(std::string("폴더 확인 실패: ") + e.what());
        return {};
    }
}

Settings _current_settings(const Settings& fallback) {
    try {
        if (auto loaded = load_config()) return *loaded;
    } catch (const std::exception&) {
        // A settings file that cannot be read counts as none for this pass.
    }
    return fallback;
}

// What `folder` / name gives for any plain file name is this text followed by
// the name: the folder, and a separator unless it already ends in one.
std::string _prefix_of(const std::string& folder) {
    std::string prefix = text_of(path_of(folder) / "x");
    prefix.pop_back();
    return prefix;
}

}  // namespace

std::optional<std::vector<fs::path>> list_replays(const fs::path& folder) {
    std::vector<os::DirEntry> entries;
    // A listing cut short by an error still yields the entries read so far.
    if (os::list_folder(folder, entries) == os::ListResult::failed) return std::nullopt;
    std::vector<fs::path> found;
    for (const auto& entry : entries) {
        if (is_replay_name(entry.name)) found.push_back(folder / path_of(entry.name));
    }
    return found;
}

const std::vector<ListedReplay>& ReplayListing::list(const Settings& fallback) {
    const std::size_t previous = found_.size();
    std::size_t count = 0;
    try {
        const auto folders = _folders_of(_current_settings(fallback));
        if (entries_.size() < folders.size()) entries_.resize(folders.size());
        for (std::size_t f = 0; f < folders.size(); ++f) {
            // One buffer per folder position: with the same folders pass after
            // pass, each buffer keeps its names' storage.
            auto& entries = entries_[f];
            // A listing cut short by an error still yields the entries read so far.
            if (os::list_folder(path_of(folders[f]), entries) == os::ListResult::failed) continue;
            const std::string prefix = _prefix_of(folders[f]);
            for (const auto& entry : entries) {
                if (!is_replay_name(entry.name)) continue;
                if (count == found_.size()) found_.emplace_back();
                ListedReplay& replay = found_[count];
                const std::string& path = replay.path;
                // Unchanged listings are the rule: comparing in place also
                // spares the copy.
                replay.same_path_as_before =
                    count < previous && path.size() == prefix.size() + entry.name.size() &&
                    path.compare(0, prefix.size(), prefix) == 0 &&
                    path.compare(prefix.size(), path.npos, entry.name) == 0;
                if (!replay.same_path_as_before) {
                    replay.path.assign(prefix);
                    replay.path += entry.name;
                }
                replay.signature = std::nullopt;
                if (entry.has_info)
                    replay.signature = FileSignature{entry.info.mtime, entry.info.size};
                ++count;
            }
        }
    } catch (const std::exception&) {
        // Out of memory while listing: this pass sees what was collected.
    }
    found_.resize(count);
    return found_;
}

Watcher::Watcher(const Settings& settings, std::set<std::string>& uploaded,
                 std::set<std::string>& skipped)
    : settings_(settings), uploaded_(uploaded), skipped_(skipped) {}

void Watcher::baseline() {
    for (const auto& replay : listing_.list(settings_)) {
        if (replay.signature) seen_[replay.path] = *replay.signature;
    }
    ++seen_version_;
}

bool Watcher::is_pending(const fs::path& path) const {
    return pending_.contains(text_of(path));
}

void Watcher::pass() {
    const auto& found = listing_.list(settings_);
    if (settled_.size() < found.size()) settled_.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const ListedReplay& replay = found[i];
        Settled& settled = settled_[i];
        // A file that vanished or could not be examined is passed over this time.
        const auto& sig = replay.signature;
        if (!sig) {
            settled.valid = false;
            continue;
        }
        if (settled.valid && replay.same_path_as_before && settled.seen_version == seen_version_ &&
            settled.signature == *sig)
            continue;  // seen_[path] still equals the signature
        settled.valid = false;
        const std::string& key = replay.path;
        if (auto it = seen_.find(key); it != seen_.end() && it->second == *sig) {
            settled = {*sig, seen_version_, true};
            continue;
        }
        auto pend = pending_.find(key);
        if (pend == pending_.end() || !(pend->second == *sig)) {
            pending_[key] = *sig;
            continue;
        }
        Outcome outcome = process_file(path_of(key), settings_, uploaded_, skipped_);
        if (outcome == Outcome::busy || outcome == Outcome::retry) continue;
        seen_[key] = *sig;
        ++seen_version_;
        settled = {*sig, seen_version_, true};
        pending_.erase(pend);
        if (outcome != Outcome::uploaded && outcome != Outcome::duplicate) continue;
        // A failed save is logged and the loop goes on: the sets in memory
        // stay whole, "state.json" keeps its previous content, and the next
        // successful save writes both sets whole.
        try {
            save_state(uploaded_, skipped_);
        } catch (const std::exception& e) {
            log_error(std::string(MSG_SAVE_FAILED) + e.what());
        }
    }
}

void watch_loop(const Settings& settings, std::set<std::string>& uploaded,
                std::set<std::string>& skipped, StopSignal& stop, std::chrono::milliseconds poll) {
    const auto folders = _folders_of(settings);
    log_info("자동 업로드 시작 — " + std::to_string(folders.size()) + "개 폴더 확인 중");
    for (const auto& folder : folders)
        log_info("  · " + folder);

    Watcher watcher(settings, uploaded, skipped);
    _guarded([&] { watcher.baseline(); });
    while (!stop.is_set()) {
        _guarded([&] { watcher.pass(); });
        if (stop.wait_for(poll)) break;
    }
    log_info(MSG_STOP);
}

int scan_once(const Settings& settings, std::set<std::string>& uploaded,
              std::set<std::string>& skipped) {
    const auto folders = _folders_of(settings);
    if (folders.empty()) {
        log_error(MSG_NO_FOLDER);
        return 0;
    }
    int count = 0;
    for (const auto& folder : folders) {
        auto files = list_replays(path_of(folder));
        if (!files) continue;
        std::vector<std::string> paths;
        for (const auto& path : *files)
            paths.push_back(text_of(path));
        // std::string orders by unsigned byte, which for UTF-8 is code point order.
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            if (process_file(path_of(path), settings, uploaded, skipped) == Outcome::uploaded)
                ++count;
        }
    }
    save_state(uploaded, skipped);
    return count;
}

}  // namespace vek::client
