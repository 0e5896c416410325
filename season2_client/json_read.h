// Reading JSON that comes from outside (server replies, hand-edited files).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vek::client {

// Values nested deeper than this are refused: the client's files and the
// server's replies are flat, and copying or writing out a value recurses
// once per level, so a deep one would exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = 256;

// `text` as JSON; nothing, with `error` set, when it is not valid JSON (or
// not valid UTF-8) or nests deeper than MAX_JSON_DEPTH. Never throws.
// With `exact_big_integers`, an integer too large for 64 bits is kept as the
// text of its digits rather than rounded to a float, so a version such as
// 100000000000000000001 still compares exactly.
std::optional<nlohmann::ordered_json> parse_json_limited(std::string_view text, std::string& error,
                                                         bool exact_big_integers = false);

}  // namespace vek::client
