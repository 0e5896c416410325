// Content digest: SHA-256 written as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace vek {

std::string sha256_hex(std::string_view bytes);

}  // namespace vek
