#include "storage.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "app.h"
#include "discovery.h"
#include "json_read.h"
#include "log.h"
#include "path_text.h"
#include "platform/os.h"

namespace vek::client {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view MSG_STATE_DAMAGED = "state.json 손상 — 빈 업로드 상태로 시작: ";
constexpr std::string_view MSG_CONFIG_DAMAGED = "config.json 손상 — 설정 없음으로 처리: ";
constexpr std::string_view MSG_FOLDER_SYNC_FAILED = "폴더 디스크 기록 실패 — ";

// Logs once that a file is ignored as damaged: the watcher rereads the
// settings every few seconds, and one record per reason is enough. A file
// read fine again (or a new reason) makes the next damage worth a record.
void _note_damage(std::string_view message, const std::string& why) {
    static std::mutex mutex;
    static std::map<std::string_view, std::string> last;
    std::lock_guard lock(mutex);
    std::string& noted = last[message];
    if (why == noted) return;
    noted = why;
    if (!why.empty()) log_warning(std::string(message) + why);
}

// Why a state object cannot be used, if it cannot.
std::optional<std::string> _state_shape_error(const ordered_json& doc) {
    for (const char* key : {"uploaded", "skipped"}) {
        auto member = doc.find(key);
        if (member != doc.end() && !member->is_array())
            return "\"" + std::string(key) + "\" is not an array";
    }
    return std::nullopt;
}

// The file's JSON value; nothing, with the reason in `why`, when the file
// is unreadable or not a regular file, starts with a byte-order mark (which
// the parser would skip silently), or is not valid UTF-8 JSON. A missing
// file gives nothing with `why` empty.
std::optional<ordered_json> read_json(const fs::path& path, std::string& why) {
    why.clear();
    if (!os::file_info(path)) return std::nullopt;
    auto bytes = os::read_regular_file(path);
    if (!bytes) {
        why = "not a readable regular file";
        return std::nullopt;
    }
    if (bytes->starts_with(BYTE_ORDER_MARK)) {
        why = "starts with a byte-order mark";
        return std::nullopt;
    }
    return parse_json_limited(*bytes, why);
}

// A JSON string literal: non-ASCII as it is, escapes only where JSON needs them.
std::string json_text(const std::string& text) {
    try {
        return ordered_json(text).dump(-1, ' ', /*ensure_ascii=*/false,
                                       ordered_json::error_handler_t::strict);
    } catch (const ordered_json::exception&) {
        throw std::runtime_error("text is not valid UTF-8");
    }
}

// Writes `bytes` whole to the ".tmp" sibling, forces them to the disk and
// renames the sibling over `target`; then the folder's entries follow (where
// the system asks for that), so that after a power cut the target is the
// old content or the new, never an empty file. Saves from several processes
// take turns on a lock file that is never renamed: a lock on the ".tmp" file
// itself would move with the rename, and a process waiting for it would then
// share a fresh ".tmp" with a newcomer. A failure throws, naming the file
// and why, for the caller's log.
void replace_file(const fs::path& target, const std::string& bytes) {
    fs::path tmp = target;
    tmp += ".tmp";
    fs::path lock_path = target;
    lock_path += ".lock";
    auto fail = [](const fs::path& file, const std::string& why) {
        throw std::runtime_error(text_of(file) + ": " + why);
    };

    os::FileLock lock(lock_path);
    if (!lock.locked()) fail(lock_path, "cannot lock: " + lock.error());

    std::string error;
    if (!os::write_file_synced(tmp, bytes, error)) fail(tmp, "cannot write: " + error);
    if (!os::atomic_replace(tmp, target, error)) fail(target, "cannot replace: " + error);
    // The new content is in place either way; only its survival of a power
    // cut in the next moments is in doubt.
    if (!os::sync_folder(target.parent_path(), error))
        log_warning(std::string(MSG_FOLDER_SYNC_FAILED) + text_of(target.parent_path()) + ": " +
                    error);
}

std::string json_array(const std::set<std::string>& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += json_text(item);
    }
    out += "]";
    return out;
}

}  // namespace

fs::path app_dir() {
    fs::path dir = os::app_data_base().value_or(os::home_dir()) / APP_NAME;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot create the application folder " + text_of(dir) + ": " +
                                 ec.message());
    return dir;
}

Settings default_config() {
    Settings settings;
    settings.server_url = std::string(DEFAULT_SERVER);
    settings.replay_dir = detect_replay_dir();
    return settings;
}

namespace {

// The defaults as the file's object will see them: the representative
// folder is looked for only when the object has no text `replay_dir` to
// replace it, since finding it reads the time of every replay of every
// account and the watcher reloads the settings on every pass.
Settings _defaults_under(const ordered_json& doc) {
    auto given = doc.find("replay_dir");
    if (given == doc.end() || !given->is_string()) return default_config();
    Settings settings;
    settings.server_url = std::string(DEFAULT_SERVER);
    return settings;
}

}  // namespace

std::optional<Settings> load_config() {
    try {
        std::string why;
        std::optional<ordered_json> read = read_json(app_dir() / CONFIG_FILE, why);
        // The client only ever writes an object: a top-level text or array
        // is as unusable as a number, so it means "not set up" as well.
        if (read && !read->is_object()) why = "not a JSON object";
        _note_damage(MSG_CONFIG_DAMAGED, why);
        if (!read || !read->is_object()) return std::nullopt;
        const ordered_json& doc = *read;
        Settings settings = _defaults_under(doc);
        for (auto& [key, value] : doc.items()) {
            // A hand-edited value that is not a text is ignored and the
            // default stays, so the client never points at a made-up address.
            if (key == "server_url") {
                if (value.is_string()) settings.server_url = value.get<std::string>();
            } else if (key == "replay_dir") {
                if (value.is_string()) settings.replay_dir = value.get<std::string>();
            } else {
                settings.extra[key] = value;
            }
        }
        return settings;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void save_config(const Settings& settings) {
    const std::string end(os::line_end());
    std::string bytes = "{" + end;
    bytes += "  \"server_url\": " + json_text(settings.server_url) + "," + end;
    bytes += "  \"replay_dir\": " + json_text(settings.replay_dir) + end;
    bytes += "}";
    replace_file(app_dir() / CONFIG_FILE, bytes);
}

UploadState load_state() {
    try {
        std::string why;
        std::optional<ordered_json> read = read_json(app_dir() / STATE_FILE, why);
        if (read && !read->is_object()) why = "not a JSON object";
        if (read && read->is_object()) {
            if (auto bad = _state_shape_error(*read)) why = *bad;
        }
        _note_damage(MSG_STATE_DAMAGED, why);
        if (!why.empty()) return {};
        if (!read) return {};
        const ordered_json& doc = *read;
        UploadState state;
        for (auto [key, set] :
             {std::pair{"uploaded", &state.uploaded}, std::pair{"skipped", &state.skipped}}) {
            auto member = doc.find(key);
            if (member == doc.end()) continue;
            if (!member->is_array()) return {};  // noted above
            // Items that are not texts cannot be digests; they are dropped
            // and the rest of the set is kept.
            for (const auto& item : *member)
                if (item.is_string()) set->insert(item.get<std::string>());
        }
        return state;
    } catch (const std::exception&) {
        return {};
    }
}

void save_state(const std::set<std::string>& uploaded, const std::set<std::string>& skipped) {
    std::string bytes =
        "{\"uploaded\": " + json_array(uploaded) + ", \"skipped\": " + json_array(skipped) + "}";
    replace_file(app_dir() / STATE_FILE, bytes);
}

}  // namespace vek::client
