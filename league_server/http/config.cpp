/*
 * Turns the command line and the JSON settings file into CommandLine and Settings, and stops at
 * the first bad value by throwing SettingsError through fail with a one-line message.
 * parse_settings first checks the top-level members against a fixed list, then reads each member
 * that is present with small checkers (only_members, text_member, positive_integer), and keeps the
 * defaults for absent ones. read_settings only loads the file and passes its folder as the base
 * for relative paths. Season times go through parse_iso8601_us into microseconds since the epoch,
 * and iso8601_utc turns such a count back into UTC text.
 */
#include "config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "json_text.h"

namespace vek::league {

namespace {

using Json = nlohmann::ordered_json;

// Named in the one message for asking more than one maintenance job at once; the six listed are
// the six counted in `jobs` in parse_command_line.
const std::string MAINTENANCE_RUNS =
    "--reanalyse, --delete-game, --restore-game, --list-removed, --backup and --copy-to";

// Every check in this file reports through here, so a caller catches one exception type whatever
// the value. [[noreturn]] lets callers such as the `take` lambda use it where a value would
// otherwise be needed.
[[noreturn]] void fail(const std::string& message) {
    throw SettingsError(message);
}

// The whole text must be a base-10 integer. "80" gives 80, while "80x", " 80", "+80" and "" give
// nothing, because from_chars accepts no sign or space and the end position is checked.
std::optional<long long> to_int(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is shifted to start in March, so February's leap day is the last day of the
    // computed year and doy needs no leap test. The epoch's own day comes out as 0 because of the
    // final 719468.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Gregorian rule: 2000 is a leap year, 1900 is not, 2024 is.
bool leap(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(long long y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12 because it indexes `days`; parse_iso8601_us checks the month before
    // calling.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// A fixed number of decimal digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Gives nothing when the field runs past the text or holds a non-digit, so callers can probe
    // fixed positions without checking the length first.
    if (at + count > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

long long positive_integer(const Json& value, const std::string& name, long long minimum) {
    // Takes only JSON integers: 12.0, "12" and values below `minimum` are refused. min_score
    // allows 0; min_games and the limits need at least 1.
    if (!value.is_number_integer() || value.get<long long>() < minimum)
        fail("settings: " + name + " must be an integer of at least " + std::to_string(minimum));
    return value.get<long long>();
}

std::string text_member(const Json& object, const char* key, const std::string& where) {
    // Tells a missing member apart from one of the wrong type, and names it as where.key, e.g.
    // seasons[1].start.
    if (!object.contains(key)) fail("settings: " + where + "." + key + " is missing");
    if (!object[key].is_string()) fail("settings: " + where + "." + key + " must be text");
    return object[key].get<std::string>();
}

void only_members(const Json& object, const std::string& where,
                  std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto name : allowed)
            known = known || key == name;
        // Refuses the first member not in `allowed`. At the top level `where` is empty and the
        // name appears alone; elsewhere it appears as where.key, e.g. limits.rate.
        if (!known) fail("settings: unknown member " + where + (where.empty() ? "" : ".") + key);
    }
}

void read_manifest(std::string_view text, const Json& manifest, Settings& settings) {
    if (!manifest.is_object()) fail("settings: manifest must be an object");
    // Only the version is the server's business (the download page shows
    // it); the rest is the uploaders' and is served as written.
    if (manifest.contains("version") && !manifest["version"].is_string())
        fail("settings: manifest.version must be text, e.g. \"1.3\"");
    // Unknown members only warn, since they are kept and served anyway.
    for (const auto& [key, value] : manifest.items())
        if (key != "version" && key != "url" && key != "notes")
            spdlog::warn("settings: manifest.{} is not read by the server; served as written", key);
    // The stored text is taken from the file's own text through member_text, not from the parsed
    // object, with "{}" when that gives nothing.
    settings.manifest_json = std::string(member_text(text, "manifest").value_or("{}"));
}

// `where`: "season" or "seasons[N]", as messages name it.
Season read_season(const Json& season, const std::string& where) {
    if (!season.is_object()) fail("settings: " + where + " must be an object");
    only_members(season, where, {"name", "start", "end"});
    Season out;
    // The name is optional here. read_seasons demands it for every entry of a list, while a single
    // `season` may go unnamed.
    if (season.contains("name")) out.name = text_member(season, "name", where);
    for (const char* key : {"start", "end"}) {
        if (!season.contains(key)) continue;  // open on that side
        const std::string text = text_member(season, key, where);
        const auto us = parse_iso8601_us(text);
        // The conditional below picks start_us or end_us as the target of the assignment, by the
        // key's name.
        if (!us)
            fail("settings: " + where + "." + key + " \"" + text +
                 "\" is not an ISO 8601 time with an offset, e.g. 2026-03-01T00:00:00+09:00");
        (key == std::string_view("start") ? out.start_us : out.end_us) = *us;
    }
    // An end equal to the start is refused too: since end_us is excluded, such a season could hold
    // no registration.
    if (out.start_us && out.end_us && *out.end_us <= *out.start_us)
        fail("settings: " + where + ".end must come after " + where + ".start");
    return out;
}

// Each season after the first starts after the one before; one left open
// at its end closes where the next starts, so that no game counts in two
// seasons by an oversight.
std::vector<Season> read_seasons(const Json& list) {
    // An empty list is refused rather than read as no seasons; leaving both members out is how a
    // league gets one open season.
    if (!list.is_array() || list.empty()) fail("settings: seasons must be a list of seasons");
    std::vector<Season> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = "seasons[" + std::to_string(i) + "]";
        Season season = read_season(list[i], where);
        if (season.name.empty()) fail("settings: " + where + ".name is missing");
        // Each later season needs a start. That start is used for the order check and, when the
        // season before has no end, as that season's end.
        if (i > 0) {
            Season& before = out.back();
            if (!season.start_us) fail("settings: " + where + ".start is missing");
            // Only the first season can lack a start; when it does, only the end check below
            // applies.
            if (before.start_us && *season.start_us <= *before.start_us)
                fail("settings: " + where + " must start after seasons[" + std::to_string(i - 1) +
                     "]");
            // Example: seasons[0] starts at A with no end and seasons[1] starts at B. seasons[0]
            // then ends at B, so the two meet without overlap. A written end later than B is
            // refused just below.
            if (!before.end_us) before.end_us = season.start_us;
            if (*before.end_us > *season.start_us)
                fail("settings: seasons[" + std::to_string(i - 1) + "] must end before " + where +
                     " starts");
        }
        out.push_back(std::move(season));
    }
    return out;
}

}  // namespace

// Ends are not consulted, so a season past its end stays current until a later one starts. Starts
// rise through the list, so the last started index wins.
std::optional<std::size_t> current_season(const std::vector<Season>& seasons, std::int64_t now_us) {
    if (seasons.empty()) return std::nullopt;
    std::size_t current = 0;
    for (std::size_t i = 1; i < seasons.size(); ++i)
        if (seasons[i].start_us && *seasons[i].start_us <= now_us) current = i;
    return current;
}

ListenAddress parse_listen(std::string_view text) {
    const std::string shown = "--listen \"" + std::string(text) + "\"";
    std::string_view host;
    std::string_view port;
    // A leading bracket marks an IPv6 literal, whose own colons rule out splitting at a colon; the
    // host is what lies between the brackets.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) fail(shown + " is not [HOST]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splits at the last colon. "localhost:8080" gives localhost and 8080, and an unbracketed
        // "::1:80" gives host ::1 and port 80.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) fail(shown + " is not HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = to_int(port);
    // Port 0 passes and means any free port; an empty host, as in ":80", is refused.
    if (host.empty() || !number || *number < 0 || *number > 65535)
        fail(shown + " is not HOST:PORT with a port from 0 to 65535");
    return {std::string(host), static_cast<int>(*number)};
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    // Starts from the default address, so a run without --listen still has one.
    out.listen = parse_listen(DEFAULT_LISTEN);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only --NAME=VALUE is split; a short form such as -h=x stays whole and ends as an unknown
        // argument.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Takes the =VALUE when one was given, otherwise consumes the next argument and moves i
        // past it. At the end of the list it fails.
        const auto take = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) fail(name + " needs a value");
            return args[++i];
        };
        if (name == "--help" || name == "-h") {
            out.help = true;
        } else if (name == "--version") {
            out.version = true;
        } else if (name == "--reanalyse") {
            out.reanalyse = true;
        } else if (name == "--listen") {
            out.listen = parse_listen(take());
        } else if (name == "--db") {
            out.db = take();
            if (out.db.empty()) fail("--db needs a database address");
        } else if (name == "--config") {
            out.config = take();
        } else if (name == "--delete-game") {
            out.delete_game = take();
            if (out.delete_game->empty()) fail("--delete-game needs a game key");
        } else if (name == "--reason") {
            out.reason = take();
            if (out.reason->empty()) fail("--reason needs a text");
        } else if (name == "--restore-game") {
            out.restore_game = take();
            if (out.restore_game->empty()) fail("--restore-game needs a game key");
        } else if (name == "--list-removed") {
            out.list_removed = true;
        } else if (name == "--backup") {
            out.backup = take();
            if (out.backup->empty()) fail("--backup needs a file name");
        } else if (name == "--copy-to") {
            out.copy_to = take();
            if (!out.copy_to->starts_with("postgresql://") &&
                !out.copy_to->starts_with("postgres://"))
                fail("--copy-to needs a postgresql://... address");
        } else {
            fail("unknown argument \"" + args[i] + "\" (see --help)");
        }
        // Checked after the branch, so "--help=x" fails here instead of quietly setting help.
        if (value && (name == "--help" || name == "-h" || name == "--reanalyse" ||
                      name == "--list-removed" || name == "--version"))
            fail(name + " takes no value");
    }
    // The bools add as 0 or 1, so `jobs` counts the maintenance jobs asked for. For example,
    // --backup F --list-removed gives 2 and fails.
    const int jobs = out.reanalyse + out.delete_game.has_value() + out.restore_game.has_value() +
                     out.list_removed + out.backup.has_value() + out.copy_to.has_value();
    if (jobs > 1) fail(MAINTENANCE_RUNS + " are separate runs");
    // The moderation record says why every game was removed.
    if (out.delete_game && !out.reason) fail("--delete-game needs --reason TEXT");
    if (out.reason && !out.delete_game) fail("--reason goes with --delete-game");
    // Validity depends on the league's min_score, which lives in its settings
    // file; a default could turn stored verdicts around unnoticed.
    if (out.reanalyse && !out.config)
        fail("--reanalyse needs the league's --config FILE (its min_score decides validity)");
    return out;
}

Settings parse_settings(std::string_view text, const std::filesystem::path& base) {
    Json json;
    try {
        // A parse error becomes a SettingsError that carries the library's message.
        json = Json::parse(text);
    } catch (const Json::parse_error& e) {
        fail(std::string("settings: not JSON: ") + e.what());
    }
    if (!json.is_object()) fail("settings: the file must hold a JSON object");
    only_members(json, "",
                 {"manifest", "season", "seasons", "downloads", "min_score", "min_games",
                  "time_zone", "limits", "trust_forwarded_for"});
    Settings out;
    if (json.contains("manifest")) read_manifest(text, json["manifest"], out);
    // Both forms fill the same list, so giving both is refused rather than letting one silently
    // win.
    if (json.contains("season") && json.contains("seasons"))
        fail("settings: give either season or seasons, not both");
    if (json.contains("season")) out.seasons.push_back(read_season(json["season"], "season"));
    if (json.contains("seasons")) out.seasons = read_seasons(json["seasons"]);
    if (json.contains("downloads")) {
        if (!json["downloads"].is_string() || json["downloads"].get<std::string>().empty())
            fail("settings: downloads must be a folder name");
        // Joining an absolute folder name gives that name alone, as std::filesystem's operator/
        // does; a relative one lands beside the settings file.
        const std::filesystem::path folder = base / json["downloads"].get<std::string>();
        std::error_code error;
        // The error_code form never throws: a missing or unreadable path simply counts as not a
        // folder.
        if (!std::filesystem::is_directory(folder, error))
            fail("settings: downloads folder " + folder.string() + " does not exist");
        out.downloads = folder;
    }
    if (json.contains("min_score"))
        out.min_score = positive_integer(json["min_score"], "min_score", 0);
    if (json.contains("min_games"))
        out.min_games = positive_integer(json["min_games"], "min_games", 1);
    if (json.contains("time_zone")) {
        // A time_zone that is not text gets the same message as a malformed one. "+09:00" gives
        // 540 and "-03:30" gives -210.
        const auto offset = json["time_zone"].is_string()
                                ? parse_utc_offset(json["time_zone"].get<std::string>())
                                : std::nullopt;
        if (!offset) fail("settings: time_zone must be an offset such as \"+09:00\"");
        out.time_zone_minutes = *offset;
    }
    if (json.contains("limits")) {
        const Json& limits = json["limits"];
        if (!limits.is_object()) fail("settings: limits must be an object");
        only_members(limits, "limits", {"rate_per_minute", "burst"});
        if (limits.contains("rate_per_minute"))
            out.limits.rate_per_minute =
                positive_integer(limits["rate_per_minute"], "limits.rate_per_minute", 1);
        if (limits.contains("burst"))
            out.limits.burst = positive_integer(limits["burst"], "limits.burst", 1);
    }
    if (json.contains("trust_forwarded_for")) {
        if (!json["trust_forwarded_for"].is_boolean())
            fail("settings: trust_forwarded_for must be true or false");
        out.trust_forwarded_for = json["trust_forwarded_for"].get<bool>();
    }
    return out;
}

Settings read_settings(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The file is read whole and in binary, so the parser gets its bytes unchanged.
    if (!in) fail("settings: cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    // A bare file name has an empty parent path, so relative downloads then resolve against the
    // working directory.
    return parse_settings(text.str(), file.parent_path());
}

std::optional<std::int64_t> parse_iso8601_us(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // The separators are checked only after every digit field parsed, which proves the text is at
    // least 19 characters long and keeps text[4] to text[16] in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    // Calendar checks: a 30th of February or a 60th second is refused, and the day limit follows
    // the year's leap rule.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::size_t at = 19;
    long long micros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // Each fraction digit is weighted from 100000 down, so ".5" adds 500000 µs and ".123456"
        // adds 123456. Digits past the sixth meet a weight of 0 and add nothing. A dot with no
        // digit after it is refused.
        long long scale = 100000;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            micros += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    // The rest is the offset (a time without one is ambiguous); "z" too.
    const std::string_view zone = text.substr(std::min(at, text.size()));
    const auto offset = zone == "z" ? std::optional<int>(0) : parse_utc_offset(zone);
    if (!offset) return std::nullopt;
    const long long offset_minutes = *offset;
    // The offset is subtracted to reach UTC: midnight at +09:00 loses 540 minutes and becomes
    // 15:00 of the day before.
    const long long seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600LL +
                              *minute * 60LL + *second - offset_minutes * 60;
    // The offset is whole minutes, so the fraction is added unchanged.
    return seconds * 1000000 + micros;
}

std::optional<int> parse_utc_offset(std::string_view text) {
    // Only uppercase "Z" is taken here; parse_iso8601_us accepts lowercase "z" itself before
    // calling.
    if (text == "Z") return 0;
    // Digits are read before the length check; digits refuses positions past the end, so short
    // text simply fails.
    const auto hours = digits(text, 1, 2);
    const auto minutes = digits(text, 4, 2);
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' || !hours ||
        !minutes || *hours > 23 || *minutes > 59)
        return std::nullopt;
    // The sign applies to the whole value: "-03:30" is -(3*60+30) = -210.
    return static_cast<int>(*hours * 60 + *minutes) * (text[0] == '-' ? -1 : 1);
}

std::string iso8601_utc(std::int64_t us) {
    // C++ division truncates toward zero, so negative counts are moved down one unit to get a
    // floored quotient and a remainder in range. -1 µs gives seconds -1 and micros 999999, then
    // days -1 and rest 86399: the last microsecond of the day before the epoch.
    long long seconds = us / 1000000;
    long long micros = us % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // civil_from_days (Howard Hinnant's algorithm)
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", y, m, d,
                  rest / 3600, rest / 60 % 60, rest % 60, micros);
    return out;
}

std::string usage() {
    // Lists each long option that parse_command_line accepts, and the settings members that
    // parse_settings reads.
    return "usage: vek_league_server [--listen HOST:PORT] [--db URL] [--config FILE]\n"
           "       vek_league_server --db URL --delete-game KEY --reason TEXT\n"
           "       vek_league_server --db URL --restore-game KEY\n"
           "       vek_league_server --db URL --list-removed\n"
           "       vek_league_server --db URL --config FILE --reanalyse\n"
           "       vek_league_server --db sqlite:PATH --backup FILE\n"
           "       vek_league_server --db sqlite:PATH --copy-to postgresql://...\n"
           "\n"
           "  --listen HOST:PORT  address to serve (default 127.0.0.1:8080; port 0: any free)\n"
           "  --db URL            sqlite:PATH (default sqlite:league.db) or postgresql://...\n"
           "  --config FILE       JSON settings: manifest, season(s), downloads, min_score,\n"
           "                      min_games, time_zone, limits, trust_forwarded_for\n"
           "                      (SIGHUP reads it again)\n"
           "  --delete-game KEY   remove one game (the 게임 키 on its page) and block its\n"
           "                      key and content digests, then exit\n"
           "  --reason TEXT       why, kept in the moderation record and replied to uploads\n"
           "  --restore-game KEY  bring a removed game back as it was, then exit\n"
           "  --list-removed      print the moderation record, one JSON line per game\n"
           "  --backup FILE       write a consistent copy of a SQLite league to a new FILE\n"
           "                      (the server may keep running), then exit\n"
           "  --copy-to URL       copy a SQLite league into an empty PostgreSQL league and\n"
           "                      check the copy, then exit\n"
           "  --reanalyse         rebuild every game from its stored upload with the\n"
           "                      settings' min_score, then exit\n"
           "  --version           the program's version\n"
           "  --help              this text\n";
}

}  // namespace vek::league
