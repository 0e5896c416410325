// Which addresses the program hands to the web browser.
#pragma once

#include <string_view>

namespace vek::client {

// Whether `url` is an http or https address (the scheme in any case) with
// no blank or line break in it: only such an address is ever opened.
bool is_web_address(std::string_view url);

}  // namespace vek::client
