/*
 * Carries out the maintenance commands' work: it names the user for the moderation record, prints
 * a removal as one JSON line, compares two leagues, and backs up or copies a SQLite league.
 * copy_league hands copy_sqlite_to_postgresql a check that logs the row counts and then runs
 * first_difference on both stores. That check runs after the PostgreSQL transaction has committed,
 * so a difference throws while the copied rows stay in PostgreSQL. This is why the message asks
 * for an emptied database before another copy.
 */
#include "maintenance.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "league_copy.h"
#include "standings_cache.h"

namespace vek::league {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view SQLITE_PREFIX = "sqlite:";

// Accepts only "sqlite:" followed by a path, so "sqlite:/data/league.db" gives "/data/league.db".
// A bare "sqlite:" or any other scheme throws with `option` named in the message.
std::string sqlite_path(const std::string& db, std::string_view option) {
    if (!db.starts_with(SQLITE_PREFIX) || db.size() == SQLITE_PREFIX.size())
        throw std::runtime_error(std::string(option) +
                                 " copies a SQLite league (--db sqlite:PATH)");
    return db.substr(SQLITE_PREFIX.size());
}

// References to every stored field, so two games compare equal only when each field matches.
auto fields(const StoredGame& g) {
    return std::tie(g.game_key, g.record_json, g.is_valid, g.registered_at_us, g.updated_at_us);
}

// The four-iterator form makes lists of different lengths unequal, and the order counts, so both
// stores must list their games in the same order.
bool same_games(const std::vector<StoredGame>& a, const std::vector<StoredGame>& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const StoredGame& x, const StoredGame& y) { return fields(x) == fields(y); });
}

// A cache made for this one call, so get() builds its view from the store as it is now.
std::string standings_json(Store& store, const std::optional<Season>& season, long long min_score) {
    return StandingsCache(store, season, min_score).get()->json;
}

}  // namespace

std::string operating_system_user() {
    // The numeric id stands in when the password database has no entry for it.
    std::string name = std::to_string(::geteuid());
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr) name = entry->pw_name;
    const char* sudo = std::getenv("SUDO_USER");
    // Running as root through sudo gives, for example, "root (sudo from ops)". An unset or empty
    // SUDO_USER, or one equal to the effective user, adds nothing.
    if (sudo != nullptr && *sudo != '\0' && name != sudo)
        name += " (sudo from " + std::string(sudo) + ")";
    return name;
}

std::string removal_line(const Removal& removal) {
    // Parsing without exceptions: a damaged record yields a non-object and becomes an empty
    // object. The state fields then overwrite any keys of the same names.
    Json game = Json::parse(removal.game.record_json, nullptr, false);
    if (!game.is_object()) game = Json::object();
    game["is_valid"] = removal.game.is_valid;
    game["registered_at"] = iso8601_utc(removal.game.registered_at_us);
    game["updated_at"] = iso8601_utc(removal.game.updated_at_us);
    const Json line = {{"game_key", removal.game.game_key},
                       {"removed_at", iso8601_utc(removal.removed_at_us)},
                       {"removed_by", removal.removed_by},
                       {"reason", removal.reason},
                       {"game", game}};
    // Indent -1 keeps the object on one line, and invalid UTF-8 is replaced rather than thrown on.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> first_difference(Store& a, Store& b, const std::vector<Season>& seasons,
                                            long long min_score) {
    // INT_MAX fetches every game. The checks run from the cheapest to the costliest, and the first
    // one that fails ends the comparison.
    if (!same_games(a.recent_games(INT_MAX), b.recent_games(INT_MAX))) return "the games differ";
    const auto ra = a.removals();
    const auto rb = b.removals();
    const bool same_removals = std::equal(
        ra.begin(), ra.end(), rb.begin(), rb.end(), [](const Removal& x, const Removal& y) {
            return fields(x.game) == fields(y.game) &&
                   std::tie(x.removed_at_us, x.removed_by, x.reason) ==
                       std::tie(y.removed_at_us, y.removed_by, y.reason);
        });
    if (!same_removals) return "the moderation records differ";
    if (standings_json(a, std::nullopt, min_score) != standings_json(b, std::nullopt, min_score))
        return "the standings over every game differ";
    for (const Season& season : seasons)
        if (standings_json(a, season, min_score) != standings_json(b, season, min_score))
            return "the standings of season \"" + season.name + "\" differ";
    return std::nullopt;
}

void backup_league(const std::string& db, const std::filesystem::path& file) {
    backup_sqlite(sqlite_path(db, "--backup"), file);
    spdlog::info("backed up {} to {}", db, file.string());
}

void copy_league(const std::string& db, const std::string& url, const std::vector<Season>& seasons,
                 long long min_score) {
    // Runs after the commit, so a throw here leaves the copied rows in PostgreSQL.
    copy_sqlite_to_postgresql(
        sqlite_path(db, "--copy-to"), url, [&](const CopiedRows& rows, Store& from, Store& to) {
            spdlog::info("copied {} games, {} digests, {} removed games and {} of their digests",
                         rows.games, rows.digests, rows.removed_games, rows.removed_digests);
            if (const auto difference = first_difference(from, to, seasons, min_score))
                throw std::runtime_error("the copy does not match: " + *difference +
                                         "; empty the PostgreSQL league (drop and create its "
                                         "database again) before copying again");
        });
    // Reached only when the check threw nothing.
    spdlog::info("checked the copy: the same games, moderation record and standings");
}

}  // namespace vek::league
