#include "web_address.h"

namespace vek::client {

bool is_web_address(std::string_view url) {
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return (starts_with_nocase("http://") || starts_with_nocase("https://")) &&
           url.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace vek::client
