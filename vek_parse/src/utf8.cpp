#include "vek/utf8.h"

#include <cstdint>
#include <cstring>

namespace vek {

namespace {

// Length of the ASCII run at the start of [p, end), eight bytes at a time.
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        if (w & 0x8080808080808080ULL) break;
        q += 8;
    }
    while (q < end && *q < 0x80)
        ++q;
    return static_cast<std::size_t>(q - p);
}

// Examines the sequence that starts with the non-ASCII byte at p. Returns true
// when it is a well-formed character of `len` bytes; otherwise returns false and
// sets `len` to the length of its maximal ill-formed subsequence (at least 1).
bool next_sequence(const unsigned char* p, const unsigned char* end, std::size_t& len) {
    const unsigned char b = *p;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;  // no overlong forms
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        len = 1;  // a stray continuation byte, C0, C1 or F5..FF
        return false;
    }
    const auto avail = static_cast<std::size_t>(end - p);
    std::size_t i = 1;
    for (; i < need && i < avail; ++i) {
        const unsigned char c = p[i];
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    len = i;
    return i == need;
}

// Shared walk of the decoders: copies well-formed text and calls `bad` once
// for every maximal ill-formed subsequence.
template <typename OnBad>
std::string decode(std::string_view bytes, OnBad bad) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const std::size_t run = ascii_run(p, end);
        const std::size_t len_so_far = out.size();
        out.resize(len_so_far + run);
        std::memcpy(out.data() + len_so_far, p, run);
        p += run;
        if (p == end) break;
        std::size_t len = 0;
        if (next_sequence(p, end, len)) {
            out.append(reinterpret_cast<const char*>(p), len);
        } else {
            bad(out);
        }
        p += len;
    }
    return out;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        p += ascii_run(p, end);
        if (p == end) break;
        std::size_t len = 0;
        if (!next_sequence(p, end, len)) return false;
        p += len;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
    return decode(bytes, [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string utf8_drop_invalid(std::string_view bytes) {
    return decode(bytes, [](std::string&) {});
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
    }
    return text.substr(0, i);
}

void utf8_append(std::string& out, char32_t cp) {
    // A code point that has no UTF-8 form (a surrogate, or above U+10FFFF)
    // is written as U+FFFD so the output always stays well-formed.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace vek
