// The game result record as JSON, written by hand so that integers of any
// length are printed exactly. The layout is that of a two-space indented
// writer that leaves non-ASCII text as it is: ",\n" between items, ": " after
// keys, "[]" for an empty list, no final line end. The compact layout is the
// same with "," between items, ":" after keys, and no line ends or indents.
#include <string>
#include <string_view>
#include <variant>

#include "vek/result.h"

namespace vek {

namespace {

bool _needs_escape(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

void _append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Text that needs no escape goes in as one piece.
        std::size_t run = i;
        while (run < text.size() && !_needs_escape(text[run]))
            ++run;
        out.append(text, i, run - i);
        if (run == text.size()) break;
        const char c = text[run];
        i = run + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[static_cast<unsigned char>(c) >> 4];
                out += HEX[static_cast<unsigned char>(c) & 0xF];
        }
    }
    out += '"';
}

// Before an item of an object or list whose items sit at depth `indent`.
void _append_separator(std::string& out, bool first, int indent, bool compact) {
    if (compact) {
        if (!first) out += ',';
        return;
    }
    out += first ? "\n" : ",\n";
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// Before the closing bracket of a non-empty object or list at depth `indent`.
void _append_end(std::string& out, int indent, bool compact) {
    if (compact) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// Writes the members of one object; `indent` is the depth of its members.
class ObjectWriter {
  public:
    ObjectWriter(std::string& out, int indent, bool compact)
        : out_(out), indent_(indent), compact_(compact) {
        out_ += '{';
    }

    std::string& key(std::string_view name) {
        _append_separator(out_, first_, indent_, compact_);
        first_ = false;
        _append_string(out_, name);
        out_ += compact_ ? ":" : ": ";
        return out_;
    }
    void text(std::string_view name, std::string_view value) { _append_string(key(name), value); }
    void number(std::string_view name, const BigInt& value) { key(name) += value.to_string(); }
    void number(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
    void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    void null(std::string_view name) { key(name) += "null"; }
    void config(std::string_view name, const ConfigValue& value) {
        if (const BigInt* number = std::get_if<BigInt>(&value)) {
            this->number(name, *number);
        } else {
            text(name, std::get<std::string>(value));
        }
    }
    void config(std::string_view name, const std::optional<ConfigValue>& value) {
        if (value) {
            config(name, *value);
        } else {
            null(name);
        }
    }
    void text_or_null(std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            text(name, *value);
        } else {
            null(name);
        }
    }

    void close() {
        if (!first_) _append_end(out_, indent_ - 1, compact_);
        out_ += '}';
    }

  private:
    std::string& out_;
    int indent_;
    bool compact_;
    bool first_ = true;
};

void _append_player(std::string& out, const PlayerEntry& p, int indent, bool compact) {
    ObjectWriter w(out, indent, compact);
    w.number("slot", p.slot);
    w.number("team", p.team);
    w.text("battletag", p.battletag);
    w.number("kills", p.kills);
    w.number("deaths", p.deaths);
    w.number("assists", p.assists);
    w.number("level", p.level);
    w.number("team_score", p.team_score);
    w.text("hero_code", p.hero_code);
    w.text("servant_name", p.servant_name);
    w.text("hero_class", p.hero_class);
    w.number("left_early", static_cast<std::uint64_t>(p.left_early));
    w.number("last_seq", p.last_seq);
    w.close();
}

// Items of a list at member depth `indent`; `append_item` writes one item.
template <typename Items, typename AppendItem>
void _append_list(std::string& out, const Items& items, int indent, bool compact,
                  AppendItem append_item) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        _append_separator(out, first, indent + 1, compact);
        first = false;
        append_item(item);
    }
    _append_end(out, indent, compact);
    out += ']';
}

}  // namespace

std::string to_json(const GameResult& r, JsonLayout layout) {
    const bool compact = layout.compact;
    std::string out;
    // Room for the record as it mostly comes out (lines need few escapes),
    // so that a record of many lines is not copied as it grows.
    std::size_t estimate = 2048 + r.players.size() * 512;
    if (layout.raw_lines) estimate += r.raw_lines.text_size() + r.raw_lines.size() * 8;
    out.reserve(estimate);
    ObjectWriter w(out, 1, compact);
    w.boolean("ok", r.ok);
    if (!r.ok) {
        w.text("error", r.error);
        if (r.file_sha256) w.text("file_sha256", *r.file_sha256);
        w.close();
        return out;
    }
    w.text("game_key", r.game_key);
    if (r.randomseed) {
        w.number("randomseed", static_cast<std::uint64_t>(*r.randomseed));
    } else {
        w.null("randomseed");
    }
    w.number("duration_ms", r.duration_ms);
    w.number("team1_score", r.team1_score);
    w.number("team2_score", r.team2_score);
    if (r.winner_team) {
        w.number("winner_team", *r.winner_team);
    } else {
        w.null("winner_team");
    }
    w.number("is_complete", static_cast<std::uint64_t>(r.is_complete));
    w.text("end_reason", r.end_reason);
    w.number("is_surrender", static_cast<std::uint64_t>(r.is_surrender));
    w.number("target_score", r.target_score);
    w.text_or_null("map_version", r.map_version);
    w.config("no_item", r.no_item);
    w.config("select_mode", r.select_mode);
    w.config("game_mode", r.game_mode);
    w.number("is_practice", static_cast<std::uint64_t>(r.is_practice));
    w.number("is_ranked", static_cast<std::uint64_t>(r.is_ranked));
    w.number("snapshot_count", static_cast<std::uint64_t>(r.snapshot_count));
    _append_list(w.key("players"), r.players, 1, compact,
                 [&](const PlayerEntry& p) { _append_player(out, p, 3, compact); });
    if (layout.raw_lines) {
        _append_list(w.key("raw_lines"), r.raw_lines, 1, compact,
                     [&out](std::string_view line) { _append_string(out, line); });
    }
    if (r.file_sha256) w.text("file_sha256", *r.file_sha256);
    if (r.has_map_name) w.text_or_null("map_name", r.map_name);
    if (r.config_line) w.text("config_line", *r.config_line);
    w.close();
    return out;
}

}  // namespace vek
