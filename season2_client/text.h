// Texts the user or the server typed: what counts as the blank around them.
#pragma once

#include <string_view>

namespace vek::client {

// `text` without the white space around it, as Python's str.strip() sees
// white space: ASCII blanks, U+001C to U+001F and the Unicode spaces (the
// ideographic space U+3000 that a Korean input method types among them).
std::string_view strip_blanks(std::string_view text);

}  // namespace vek::client
