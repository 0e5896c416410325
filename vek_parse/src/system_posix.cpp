// The parser's system calls on POSIX systems; SHA-256 with OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "system.h"

namespace vek::detail {

// SHA-256 through OpenSSL's EVP digest context, and file opening for POSIX. The constructor
// creates and initialises the context; any failure frees it and leaves state_ null, after which
// update does nothing and finish returns nothing.
Sha256::Sha256() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
    state_ = context;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
}

void Sha256::update(std::string_view bytes) {
    auto* context = static_cast<EVP_MD_CTX*>(state_);
    // A failed update frees the context, so finish reports failure rather than a digest of partial
    // input.
    if (context == nullptr || EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1) return;
    EVP_MD_CTX_free(context);
    state_ = nullptr;
}

std::optional<std::array<unsigned char, 32>> Sha256::finish() {
    auto* context = static_cast<EVP_MD_CTX*>(state_);
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    if (context == nullptr || EVP_DigestFinal_ex(context, md.data(), &len) != 1 || len != md.size())
        return std::nullopt;
    return md;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "rb");
}

}  // namespace vek::detail
