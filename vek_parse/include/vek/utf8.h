// UTF-8 helpers shared by the parser and its tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vek {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool utf8_valid(std::string_view bytes);

// Decodes `bytes`, replacing each maximal ill-formed subsequence by one U+FFFD
// (the Unicode Standard's recommended practice).
std::string utf8_replace_invalid(std::string_view bytes);

// Decodes `bytes`, dropping every byte that is not part of a well-formed
// character. Control characters, U+0000 included, are well-formed and stay.
std::string utf8_drop_invalid(std::string_view bytes);

// Number of code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `count` code points of well-formed UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `out`.
void utf8_append(std::string& out, char32_t cp);

}  // namespace vek
