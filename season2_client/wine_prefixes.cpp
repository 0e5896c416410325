#include "wine_prefixes.h"

#include <algorithm>

#include "path_text.h"
#include "platform/os.h"

namespace vek::client {

namespace fs = std::filesystem;

namespace {

// Steam's own folders, under the home folder.
constexpr const char* STEAM_FOLDERS[] = {
    ".steam/steam",
    ".local/share/Steam",
    ".var/app/com.valvesoftware.Steam/.local/share/Steam",
};
// Folders whose every subfolder is a prefix, under the home folder.
constexpr const char* PREFIX_PARENTS[] = {
    "Games",                                                 // Lutris
    ".local/share/bottles/bottles",                          // Bottles
    ".var/app/com.usebottles.bottles/data/bottles/bottles",  // Bottles, Flatpak
};
// A library list is a few hundred bytes; a bigger file is not Steam's.
constexpr std::uint64_t MAX_LIBRARY_LIST = 1 << 20;
// More libraries than anyone has disks: the rest of a hostile list is left.
constexpr std::size_t MAX_LIBRARIES = 64;

bool _is_key(std::string_view token, std::string_view key) {
    return std::equal(token.begin(), token.end(), key.begin(), key.end(), [](char a, char b) {
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        return a == b;
    });
}

void _add(std::vector<fs::path>& list, fs::path path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The subfolders of `parent`, each joined with `inside` (or as they are).
void _add_subfolders(std::vector<fs::path>& list, const fs::path& parent,
                     const char* inside = nullptr) {
    auto entries = os::list_folder(parent);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (!entry.has_info || !entry.info.directory) continue;
        fs::path prefix = parent / path_of(entry.name);
        if (inside) prefix /= inside;
        _add(list, std::move(prefix));
    }
}

// Every Steam library: the Steam folders that exist and the libraries their
// lists name, each folder once by identity.
std::vector<fs::path> _steam_libraries(const fs::path& home) {
    std::vector<fs::path> libraries;
    std::vector<os::FileId> seen;
    auto add_library = [&](const fs::path& folder) {
        if (libraries.size() >= MAX_LIBRARIES) return;
        auto id = os::file_id(folder);
        if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) return;
        seen.push_back(*id);
        libraries.push_back(folder);
    };
    for (const char* steam : STEAM_FOLDERS) {
        const fs::path folder = home / steam;
        add_library(folder);
        const fs::path list = folder / "steamapps" / "libraryfolders.vdf";
        auto info = os::file_info(list);
        if (!info || !info->regular || info->size > MAX_LIBRARY_LIST) continue;
        auto text = os::read_regular_file(list);
        if (!text) continue;
        // A relative path would be taken from wherever the program runs.
        for (const auto& path : steam_library_paths(*text))
            if (path_of(path).is_absolute()) add_library(path_of(path));
    }
    return libraries;
}

}  // namespace

std::vector<std::string> steam_library_paths(std::string_view vdf) {
    std::vector<std::string> paths;
    std::optional<std::string> key;  // a quoted key waiting for its value
    std::size_t i = 0;
    while (i < vdf.size()) {
        const char c = vdf[i];
        if (c == '"') {
            std::string token;
            bool closed = false;
            for (++i; i < vdf.size();) {
                const char d = vdf[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < vdf.size()) {
                    token += vdf[i++];
                    continue;
                }
                token += d;
            }
            if (!closed) break;  // cut off inside a text: what came before stands
            if (!key) {
                key = std::move(token);
                continue;
            }
            const bool usable = !token.empty() && token.find('\0') == std::string::npos;
            if (_is_key(*key, "path") && usable) paths.push_back(std::move(token));
            key.reset();
        } else if (c == '/' && i + 1 < vdf.size() && vdf[i + 1] == '/') {
            i = vdf.find('\n', i);
            if (i == std::string_view::npos) break;
        } else {
            // A brace opens or closes a section: a key before it has no
            // text value. Blanks and stray characters are passed over.
            if (c == '{' || c == '}') key.reset();
            ++i;
        }
    }
    return paths;
}

std::vector<fs::path> wine_prefixes(const fs::path& home,
                                    const std::optional<std::string>& wineprefix) {
    std::vector<fs::path> prefixes;
    if (wineprefix && !wineprefix->empty() && path_of(*wineprefix).is_absolute())
        _add(prefixes, path_of(*wineprefix));
    if (home.empty()) return prefixes;
    _add(prefixes, home / ".wine");
    for (const char* parent : PREFIX_PARENTS)
        _add_subfolders(prefixes, home / parent);
    for (const auto& library : _steam_libraries(home))
        _add_subfolders(prefixes, library / "steamapps" / "compatdata", "pfx");
    return prefixes;
}

}  // namespace vek::client
