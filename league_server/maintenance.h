// The program's maintenance runs beside serving: moderation
// (--delete-game, --restore-game, --list-removed) and copies of a league
// (--backup, --copy-to). Each throws std::runtime_error with one line.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "config.h"
#include "store.h"

namespace vek::league {

// The user the moderation record names: the effective user, and the user
// behind sudo when there is one.
std::string operating_system_user();

// One removal as --list-removed prints it: a JSON object on one line, the
// game's stored record under "game" with its state.
std::string removal_line(const Removal& removal);

// The first difference between two leagues: their games, moderation records
// and standings JSON (over every game, and over each of `seasons`);
// nothing when they are the same.
std::optional<std::string> first_difference(Store& a, Store& b, const std::vector<Season>& seasons,
                                            long long min_score);

// --backup FILE and --copy-to URL from the SQLite league `db` ("sqlite:PATH");
// the copy is checked with first_difference.
void backup_league(const std::string& db, const std::filesystem::path& file);
void copy_league(const std::string& db, const std::string& url, const std::vector<Season>& seasons,
                 long long min_score);

}  // namespace vek::league
