// The submit path below HTTP: the form's fields to an upload ready for the
// store, or a permanent refusal with its reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "league.h"

namespace vek::league {

inline constexpr std::size_t MAX_BODY_BYTES = 4u << 20;   // the request body
inline constexpr std::size_t MAX_TEXT_BYTES = 32u << 20;  // the inflated line text

// The form's fields as they arrived; a missing field is nothing.
struct SubmitForm {
    std::optional<std::string_view> duration_ms;
    std::optional<std::string_view> randomseed;  // missing or empty: no seed
    std::optional<std::string_view> vek;         // the gzip payload
};

// A permanent refusal: HTTP 400, or 413 when the text is over its limit.
struct Rejection {
    int http_status = 400;
    std::string error;
};

// Checks the fields, inflates the payload (stopping at MAX_TEXT_BYTES, never
// inflating a bomb whole), runs parse_vek and builds the upload. Never throws
// for bad input; throws std::bad_alloc when memory runs out (a temporary
// failure, not the upload's fault).
std::variant<Upload, Rejection> prepare_upload(const SubmitForm& form, long long min_score);

}  // namespace vek::league
