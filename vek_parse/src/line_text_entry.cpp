// Line-text entry: the uploaded status and configuration lines, read back as
// text, go through the same line parsing and analysis as a replay.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tally.h"
#include "vek/digest.h"
#include "vek/lines.h"
#include "vek/parse.h"
#include "vek/utf8.h"

namespace vek {
namespace {

// Length of the line boundary at `i`, or 0 when none begins there: LF, CR,
// CR LF, VT, FF, FS, GS, RS (one byte each, CR LF two), U+0085 (C2 85),
// U+2028 and U+2029 (E2 80 A8/A9).
//
// Matching these byte sequences on the raw bytes splits exactly where
// decoding first would: none of their first bytes can continue another
// character, so no ill-formed neighbour can swallow a boundary.
std::size_t boundary_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    switch (byte(i)) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return 1;
        case 0x0D:
            return byte(i + 1) == 0x0A ? 2 : 1;
        case 0xC2:
            return byte(i + 1) == 0x85 ? 2 : 0;
        case 0xE2:
            return byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9) ? 3 : 0;
        default:
            return 0;
    }
}

// The bytes that can begin a line boundary.
constexpr std::array<bool, 256> BOUNDARY_START = [] {
    std::array<bool, 256> starts{};
    for (const unsigned char b : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2})
        starts[b] = true;
    return starts;
}();

// True when the eight bytes at `p` are all printable ASCII (0x20 to 0x7F),
// none of which begins a line boundary or is part of a longer character:
// subtracting 0x20 from each byte borrows into a high bit only for a byte
// below 0x20 (and for the bytes above it), and a byte from 0x80 has its own.
bool printable_ascii8(const char* p) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (((w - ONES * 0x20) | w) & ONES * 0x80) == 0;
}

// Calls `take` with each line of `text`, in order, and whether the line is
// all ASCII (and so UTF-8 without further checks).
template <typename Take>
void each_line(std::string_view text, Take take) {
    std::size_t start = 0;
    std::size_t i = 0;
    bool ascii = true;
    while (i < text.size()) {
        // Most bytes are printable ASCII: pass them eight at a time.
        if (text.size() - i >= 8 && printable_ascii8(text.data() + i)) {
            i += 8;
            continue;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = BOUNDARY_START[b] ? boundary_at(text, i) : 0;
        if (len == 0) {
            ascii = ascii && b < 0x80;
            ++i;
            continue;
        }
        take(text.substr(start, i - start), ascii);
        i += len;
        start = i;
        ascii = true;
    }
    if (start < text.size()) take(text.substr(start), ascii);
}

// A line with the eight bytes after its marker as a number (zero bytes past
// its end), so that most comparisons in a sort are one comparison of numbers:
// when two keys differ, they order the lines as their bytes do; when they are
// equal, the lines are compared whole.
struct SortedLine {
    std::uint64_t key;
    std::string_view line;

    static SortedLine of(std::string_view line) {
        std::uint64_t key = 0;
        for (std::size_t k = STATUS_MARKER.size(); k < STATUS_MARKER.size() + 8; ++k)
            key = key << 8 | (k < line.size() ? static_cast<unsigned char>(line[k]) : 0u);
        return {key, line};
    }
    friend bool operator<(const SortedLine& a, const SortedLine& b) {
        return a.key != b.key ? a.key < b.key : a.line < b.line;
    }
};

GameResult parse_vek_unguarded(std::string_view text, std::uint64_t duration_ms,
                               std::optional<std::uint32_t> randomseed) {
    detail::LineTally tally(text.size());
    std::optional<std::string_view> config_line;
    each_line(text, [&](std::string_view line, bool ascii) {
        if (line.starts_with(STATUS_MARKER)) {
            // Text that is not UTF-8 cannot come from a replay, where such a
            // line is dropped by the stream search; drop it here the same way
            // rather than guess at its characters.
            if (ascii || utf8_valid(line)) tally.add(line);
        } else if (!config_line && line.starts_with(CONFIG_MARKER)) {
            config_line = line;  // read with U+FFFD replacement, as in a replay
        }
    });
    detail::TalliedLines parsed = tally.take();
    const ConfigMap config = config_line ? parse_config(*config_line) : ConfigMap{};

    // The content digest: accepted lines in byte order (which is code point
    // order for UTF-8), so the same lines in any order give the same digest.
    std::vector<SortedLine> sorted;
    sorted.reserve(parsed.raw_lines.size());
    for (const std::string_view line : parsed.raw_lines)
        sorted.push_back(SortedLine::of(line));
    std::sort(sorted.begin(), sorted.end());
    Sha256Hex digest;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        if (k > 0) digest.add("\n");
        digest.add(sorted[k].line);
    }
    std::vector<SortedLine>().swap(sorted);

    GameResult record = detail::analyze_tally(parsed.tally, std::move(parsed.raw_lines),
                                              duration_ms, randomseed, config);
    record.file_sha256 = digest.finish();
    // Line text holds no map path: map_name is written as null. The analysis
    // sets neither map_name nor config_line, so there is no config_line key.
    record.has_map_name = record.ok;
    return record;
}

}  // namespace

GameResult parse_vek(std::string_view text, std::uint64_t duration_ms,
                     std::optional<std::uint32_t> randomseed) {
    try {
        return parse_vek_unguarded(text, duration_ms, randomseed);
    } catch (...) {
        // Allocation is the only thing that can fail on the way; the short
        // error text needs no allocation of its own.
        GameResult record;
        record.error = ERR_OUT_OF_MEMORY;
        return record;
    }
}

}  // namespace vek
