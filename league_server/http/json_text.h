// JSON handled as text where a parse and a dump would change it: a member
// kept byte for byte, and integers longer than a double holds exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek::league {

// The text of the member `key` of the object `object_text` (valid JSON),
// exactly as written; nothing when the object has no such member.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

// `json` (valid JSON) with every integer of more than 18 digits written as
// a string, so that a reader that keeps numbers in 64 bits or in a double
// still shows it exactly.
std::string quote_long_integers(std::string_view json);

// The object `object_text` (valid compact or indented JSON) with `members`
// (",\"a\":1,\"b\":2" without the leading comma) added before its end.
std::string append_members(std::string_view object_text, std::string_view members);

}  // namespace vek::league
