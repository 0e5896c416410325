// The HTTP client the uploader uses (libcurl, and WinHTTP on Windows).
// Certificate checks stay on; only http and https URLs are used; redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vek::http {

// The largest reply body taken; a longer one fails the request.
inline constexpr std::size_t MAX_REPLY_BYTES = 8u << 20;

struct Response {
    bool ok = false;  // a response was received (any status code)
    long status = 0;  // HTTP status code
    std::string body;
    std::string error;  // short description when !ok
};

// One part of a multipart/form-data body. A part with `filename` is a file part.
struct FormPart {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
    std::string content_type;
};

// GET with a total deadline.
Response get(const std::string& url, std::chrono::milliseconds timeout);

// POST of a multipart form with a total deadline.
Response post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                        std::chrono::milliseconds timeout);

}  // namespace vek::http
