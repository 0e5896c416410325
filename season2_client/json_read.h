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
std::optional<nlohmann::ordered_json> parse_json_limited(std::string_view text, std::string& error);

}  // namespace vek::client
