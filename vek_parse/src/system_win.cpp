// The parser's system calls on Windows; SHA-256 with CNG (BCrypt).
#include <windows.h>
// After windows.h, which defines the types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "system.h"

namespace vek::detail {

namespace {

// Opened once and kept for the process: an algorithm handle may be shared by threads.
BCRYPT_ALG_HANDLE _sha256_algorithm() {
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(
                BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            handle = nullptr;
        return handle;
    }();
    return algorithm;
}

}  // namespace

Sha256::Sha256() {
    BCRYPT_ALG_HANDLE algorithm = _sha256_algorithm();
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (algorithm && BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
        state_ = hash;
}

Sha256::~Sha256() {
    if (state_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(std::string_view bytes) {
    // The data goes in pieces: BCryptHashData takes its length as a ULONG.
    constexpr std::size_t CHUNK = std::numeric_limits<ULONG>::max();
    for (std::size_t at = 0; state_ != nullptr && at < bytes.size(); at += CHUNK) {
        const auto len = static_cast<ULONG>(std::min(CHUNK, bytes.size() - at));
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at));
        if (!BCRYPT_SUCCESS(
                BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), data, len, 0))) {
            BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
            state_ = nullptr;
        }
    }
}

std::optional<std::array<unsigned char, 32>> Sha256::finish() {
    std::array<unsigned char, 32> md{};
    if (state_ == nullptr ||
        !BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), md.data(),
                                         static_cast<ULONG>(md.size()), 0)))
        return std::nullopt;
    return md;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return ::_wfopen(path.c_str(), L"rb");
}

}  // namespace vek::detail
