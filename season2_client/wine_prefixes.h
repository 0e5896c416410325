// The Wine prefixes in which a Linux player may run the game: plain Wine,
// Lutris, Bottles and Steam's compatibility layer each keep their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::client {

// The prefixes that may hold the game, in this order and without repeats
// (exact text): `wineprefix` (the WINEPREFIX variable) when set; ~/.wine;
// Lutris's ~/Games/*; Bottles' bottles (native, then Flatpak); Steam's
// steamapps/compatdata/*/pfx in Steam's own folders (~/.steam/steam,
// ~/.local/share/Steam, the Flatpak one) and in every library that a Steam
// folder's steamapps/libraryfolders.vdf lists. A prefix named outright
// (WINEPREFIX, ~/.wine) is listed whether or not it exists; the others are
// folders found there. A library reached twice (~/.steam/steam links to
// another Steam folder) is looked into once.
std::vector<std::filesystem::path> wine_prefixes(const std::filesystem::path& home,
                                                 const std::optional<std::string>& wineprefix);

// The "path" values of a libraryfolders.vdf text (Valve's key-value text:
// quoted keys and values, braces around sections, `\\` and `\"` escapes), in
// file order; empty values and values holding a zero byte are left out.
// Damaged text gives the values read before the damage; nothing in it can
// make this fail.
std::vector<std::string> steam_library_paths(std::string_view vdf);

}  // namespace vek::client
