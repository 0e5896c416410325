// How a parse_vek fuzz input carries its duration and seed: a 13-byte head
// (u64 duration_ms little-endian, a flag byte whose low bit says a seed is
// known, u32 seed little-endian), then the line text. Shorter inputs are
// all text, with duration 0 and no seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::fuzz {

inline constexpr std::size_t LINE_TEXT_HEAD = 13;

struct LineTextInput {
    std::uint64_t duration_ms = 0;
    std::optional<std::uint32_t> seed;
    std::string_view text;
};

inline LineTextInput decode_line_text_input(const std::uint8_t* data, std::size_t size) {
    LineTextInput input;
    if (size < LINE_TEXT_HEAD) {
        input.text = std::string_view(reinterpret_cast<const char*>(data), size);
        return input;
    }
    for (int i = 7; i >= 0; --i)
        input.duration_ms = (input.duration_ms << 8) | data[i];
    if ((data[8] & 1) != 0) {
        std::uint32_t seed = 0;
        for (int i = 12; i >= 9; --i)
            seed = (seed << 8) | data[i];
        input.seed = seed;
    }
    input.text = std::string_view(reinterpret_cast<const char*>(data) + LINE_TEXT_HEAD,
                                  size - LINE_TEXT_HEAD);
    return input;
}

inline std::string encode_line_text_input(std::uint64_t duration_ms,
                                          std::optional<std::uint32_t> seed,
                                          std::string_view text) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((duration_ms >> (8 * i)) & 0xFF));
    out.push_back(seed ? '\x01' : '\x00');
    const std::uint32_t s = seed.value_or(0);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((s >> (8 * i)) & 0xFF));
    out += text;
    return out;
}

}  // namespace vek::fuzz
