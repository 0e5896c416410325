/*
 * Finds the replay folders of every account. It first gathers candidate game folders under each
 * Documents folder it can reach: from USERPROFILE, the home folder and the shell's Documents
 * folder, plus, where games run under Wine, every user of every prefix. It then lists each
 * candidate's accounts folder, keeping each account's replay folder. detect_replay_dir ranks the
 * results by newest replay, and dirs_to_watch adds the folder from the settings. File identities
 * stop a prefix folder that links to the home's own from being listed twice.
 */
#include "discovery.h"

#include <algorithm>
#include <utility>

#include "path_text.h"
#include "platform/os.h"
#include "storage.h"
#include "wine_prefixes.h"

namespace vek::client {

namespace fs = std::filesystem;

namespace {

// Each row names a folder under the user folder and, when the second entry is not null, a folder
// inside that one.
constexpr const char* DOCUMENTS_CANDIDATES[][2] = {
    {"Documents", nullptr},
    {"문서", nullptr},
    {"OneDrive", "Documents"},
    {"OneDrive", "문서"},
};
constexpr const char* GAME_FOLDER = "Warcraft III";
constexpr const char* ACCOUNTS_FOLDER = "BattleNet";
constexpr const char* REPLAYS_FOLDER = "Replays";
constexpr std::string_view REPLAY_EXTENSION = ".w3g";

std::string join(const std::string& base, const char* name) {
    return text_of(path_of(base) / path_of(name));
}

bool is_folder(const std::string& path) {
    auto info = os::file_info(path_of(path));
    return info && info->directory;
}

void add_unique(std::vector<std::string>& list, std::string path) {
    // A linear search keeps the first position of each path, so insertion order remains the
    // priority order used later.
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The game folder under each Documents folder candidate of a user folder.
void add_documents_roots(std::vector<std::string>& roots, const std::string& base) {
    for (const auto& candidate : DOCUMENTS_CANDIDATES) {
        std::string documents = join(base, candidate[0]);
        if (candidate[1]) documents = join(documents, candidate[1]);
        add_unique(roots, join(documents, GAME_FOLDER));
    }
}

}  // namespace

bool is_replay_name(const std::string& name) {
    // This guard makes the substr below valid: a name shorter than the extension cannot end with
    // it.
    if (name.size() < REPLAY_EXTENSION.size()) return false;
    auto tail = std::string_view(name).substr(name.size() - REPLAY_EXTENSION.size());
    // Only the name's side is lowered; the constant is already lower case. "GAME.W3G" matches, and
    // "a.w3gx" does not, because only the last four characters are compared.
    return std::equal(tail.begin(), tail.end(), REPLAY_EXTENSION.begin(), [](char a, char b) {
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        return a == b;
    });
}

std::vector<std::string> _wc3_roots() {
    std::string home = text_of(os::home_dir());
    // An empty USERPROFILE would make the candidates relative to the working
    // folder, so it counts as unset.
    std::string up = home;
    if (auto value = os::env("USERPROFILE"); value && !value->empty()) up = *value;

    std::vector<std::string> roots;
    // USERPROFILE goes first so its candidates take the earlier positions; when it equals home,
    // add_unique drops the second set.
    for (const std::string& base : {up, home})
        add_documents_roots(roots, base);
    // The shell's own Documents folder, for a player who moved it elsewhere.
    if (auto documents = os::documents_dir())
        add_unique(roots, join(text_of(*documents), GAME_FOLDER));
    return roots;
}

std::vector<std::string> _wine_wc3_roots() {
    std::vector<std::string> roots;
    if (!os::runs_windows_games_in_wine()) return roots;
    std::vector<os::DirEntry> users;
    for (const auto& prefix : wine_prefixes(os::home_dir(), os::env("WINEPREFIX"))) {
        const fs::path folder = prefix / "drive_c" / "users";
        // A users folder that cannot be listed completely makes this code skip the whole prefix
        // instead of using part of it.
        if (os::list_folder(folder, users) != os::ListResult::complete) continue;
        for (const auto& user : users) {
            // Entries of unknown type are kept; the folder checks in list_replay_dirs decide later
            // whether anything is there.
            if (user.has_info && !user.info.directory) continue;
            add_documents_roots(roots, text_of(folder / path_of(user.name)));
        }
    }
    return roots;
}

double _latest_w3g_mtime(const std::string& folder) {
    auto entries = os::list_folder(path_of(folder));
    // -1 ranks an unreadable folder below one with no replays (0) in detect_replay_dir.
    if (!entries) return -1;
    double latest = 0;
    for (const auto& entry : *entries) {
        if (!is_replay_name(entry.name)) continue;
        // One replay without a known time marks the whole folder unreadable, so its rank never
        // rests on part of its contents.
        if (!entry.has_info) return -1;
        latest = std::max(latest, entry.info.mtime);
    }
    return latest;
}

std::vector<std::string> list_replay_dirs() {
    std::vector<std::string> dirs;
    // The accounts folders looked into so far. Wine links a prefix's
    // Documents to the home's own, so a folder inside a prefix may be one
    // already seen under another name: it is looked into once.
    std::vector<os::FileId> seen;
    const auto written = _wc3_roots();
    // The written roots come first in `roots`, so an index below written.size() means the root did
    // not come from a Wine prefix.
    auto roots = written;
    for (auto& root : _wine_wc3_roots())
        add_unique(roots, std::move(root));
    for (std::size_t i = 0; i < roots.size(); ++i) {
        std::string accounts = join(roots[i], ACCOUNTS_FOLDER);
        if (!is_folder(accounts)) continue;
        // When no file id can be read, the folder is listed without the repeat check.
        if (auto id = os::file_id(path_of(accounts))) {
            const bool again = std::find(seen.begin(), seen.end(), *id) != seen.end();
            // Only a repeat that comes from a prefix is skipped. For example, home's accounts
            // folder at index 0 records its id, and a prefix folder linked to it at index 5 has
            // the same id and is passed over.
            if (again && i >= written.size()) continue;
            seen.push_back(*id);
        }
        auto entries = os::list_folder(path_of(accounts));
        if (!entries) continue;
        for (const auto& entry : *entries) {
            // Inside an entry known not to be a folder there is nothing to look for.
            if (entry.has_info && !entry.info.directory) continue;
            std::string replays = join(join(accounts, entry.name.c_str()), REPLAYS_FOLDER);
            if (is_folder(replays)) add_unique(dirs, std::move(replays));
        }
    }
    return dirs;
}

std::string detect_replay_dir() {
    auto dirs = list_replay_dirs();
    // An empty string means no replay folder was found.
    if (dirs.empty()) return "";
    std::vector<std::pair<double, std::string>> ranked;
    ranked.reserve(dirs.size());
    for (auto& dir : dirs)
        ranked.emplace_back(_latest_w3g_mtime(dir), std::move(dir));
    // stable_sort keeps discovery order among equal times, so between two folders with no replays
    // (both 0), the earlier candidate wins.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return ranked.front().second;
}

std::vector<std::string> dirs_to_watch(const Settings* settings) {
    auto dirs = list_replay_dirs();
    // The folder from the settings comes after the discovered ones and only when it exists;
    // add_unique ignores it when it was already found.
    if (settings && !settings->replay_dir.empty() && is_folder(settings->replay_dir))
        add_unique(dirs, settings->replay_dir);
    // This second check drops any folder that is no longer a folder by the time the list is
    // returned.
    std::erase_if(dirs, [](const std::string& dir) { return !is_folder(dir); });
    return dirs;
}

}  // namespace vek::client
