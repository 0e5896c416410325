// How a submit fuzz input carries the form: a flag byte whose low three bits
// say which fields are present (duration_ms, randomseed, vek), then the
// duration_ms text and the randomseed text, each ended by a line feed (or
// the input's end), then the vek payload: the rest of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::fuzz {

// The form's three fields; a missing one is nothing.
struct SubmitInput {
    std::optional<std::string_view> duration_ms;
    std::optional<std::string_view> randomseed;
    std::optional<std::string_view> vek;
};

inline SubmitInput decode_submit_input(const std::uint8_t* data, std::size_t size) {
    SubmitInput form;
    if (size == 0) return form;
    const unsigned flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto take_line = [&rest] {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return line;
    };
    const std::string_view duration = take_line();
    const std::string_view seed = take_line();
    if (flags & 1) form.duration_ms = duration;
    if (flags & 2) form.randomseed = seed;
    if (flags & 4) form.vek = rest;
    return form;
}

inline std::string encode_submit_input(std::optional<std::string_view> duration_ms,
                                       std::optional<std::string_view> randomseed,
                                       std::optional<std::string_view> vek) {
    std::string out(
        1, static_cast<char>((duration_ms ? 1 : 0) | (randomseed ? 2 : 0) | (vek ? 4 : 0)));
    out += duration_ms.value_or("");
    out += '\n';
    out += randomseed.value_or("");
    out += '\n';
    out += vek.value_or("");
    return out;
}

}  // namespace vek::fuzz
