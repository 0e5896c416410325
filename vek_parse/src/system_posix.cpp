// The parser's system calls on POSIX systems; SHA-256 with OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "system.h"

namespace vek::detail {

std::optional<std::array<unsigned char, 32>> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != md.size())
        return std::nullopt;
    return md;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "rb");
}

}  // namespace vek::detail
