#include "text.h"

namespace vek::client {

namespace {

// The white space a text may carry around it: ASCII blanks, the
// separators U+001C to U+001F, and the Unicode spaces (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
constexpr std::string_view UNICODE_BLANKS[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};

// Length of the blank at the start (or end) of `text`, 0 when there is none.
std::size_t blank_at(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    if (ASCII_BLANKS.find(at_end ? text.back() : text.front()) != std::string_view::npos) return 1;
    for (std::string_view blank : UNICODE_BLANKS) {
        if (at_end ? text.ends_with(blank) : text.starts_with(blank)) return blank.size();
    }
    return 0;
}

}  // namespace

std::string_view strip_blanks(std::string_view text) {
    while (std::size_t n = blank_at(text, false))
        text.remove_prefix(n);
    while (std::size_t n = blank_at(text, true))
        text.remove_suffix(n);
    return text;
}

}  // namespace vek::client
