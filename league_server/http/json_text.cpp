/*
 * Scans JSON text by hand, with helpers that find where a string, a scalar or a bracketed block
 * ends, so a member can be cut out unchanged, long integers quoted and members appended without a
 * parse and a dump. The helpers assume valid JSON and stop at the end on truncated text. Only
 * member keys go through nlohmann, to undo their escapes.
 */
#include "json_text.h"

#include <cctype>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace vek::league {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// The end of the string that opens at `at` (its closing quote included).
std::size_t skip_string(std::string_view text, std::size_t at) {
    // A backslash skips the next character, so an escaped quote does not end the string.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// The end of the value that starts at `at`.
std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return skip_string(text, at);
    // Braces and brackets share one depth, which valid nesting allows; strings are skipped so
    // brackets inside them are not counted.
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skip_string(text, at);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return at + 1;
            }
            ++at;
        }
        return at;
    }
    // Numbers, true, false and null end at whitespace, a comma or a closer.
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' &&
           text[at] != ']')
        ++at;
    return at;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
    std::size_t at = skip_space(object_text, 0);
    if (at >= object_text.size() || object_text[at] != '{') return std::nullopt;
    at = skip_space(object_text, at + 1);
    while (at < object_text.size() && object_text[at] == '"') {
        const std::size_t key_end = skip_string(object_text, at);
        const auto name =
            nlohmann::json::parse(object_text.substr(at, key_end - at), nullptr, false);
        at = skip_space(object_text, key_end);
        if (at >= object_text.size() || object_text[at] != ':') return std::nullopt;
        at = skip_space(object_text, at + 1);
        const std::size_t value_end = skip_value(object_text, at);
        // With duplicate keys the first one wins.
        if (name.is_string() && name.get<std::string>() == key)
            return object_text.substr(at, value_end - at);
        at = skip_space(object_text, value_end);
        if (at < object_text.size() && object_text[at] == ',') at = skip_space(object_text, at + 1);
    }
    return std::nullopt;
}

std::string quote_long_integers(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t at = 0;
    while (at < json.size()) {
        const char c = json[at];
        if (c == '"') {
            const std::size_t end = skip_string(json, at);
            out.append(json.substr(at, end - at));
            at = end;
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            const std::size_t end = skip_value(json, at);
            const std::string_view number = json.substr(at, end - at);
            // For example 12345678901234567890 (20 digits) is quoted, -123456789012345678 (18
            // digits) stays, and 1e30 stays.
            const bool integer = number.find_first_of(".eE") == std::string_view::npos;
            const std::size_t digits = number.size() - (number.front() == '-' ? 1 : 0);
            if (integer && digits > 18) {
                out += '"';
                out.append(number);
                out += '"';
            } else {
                out.append(number);
            }
            at = end;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

std::string append_members(std::string_view object_text, std::string_view members) {
    std::size_t close = object_text.find_last_of('}');
    if (close == std::string_view::npos) close = object_text.size();
    std::size_t last = close;
    // Whitespace before the brace is trimmed; "{ }" gives "{" and no comma, so members "\"b\":2"
    // give {"b":2}. Text after the last brace is dropped.
    while (last > 0 && is_space(object_text[last - 1]))
        --last;
    const bool empty = last > 0 && object_text[last - 1] == '{';
    std::string out(object_text.substr(0, last));
    if (!empty) out += ',';
    out.append(members);
    out += '}';
    return out;
}

}  // namespace vek::league
