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

std::optional<std::array<unsigned char, 32>> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> md{};
    // The data goes in pieces: BCryptHashData takes its length as a ULONG.
    BCRYPT_ALG_HANDLE algorithm = _sha256_algorithm();
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!algorithm ||
        !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
        return std::nullopt;
    bool ok = true;
    constexpr std::size_t CHUNK = std::numeric_limits<ULONG>::max();
    for (std::size_t at = 0; ok && at < bytes.size(); at += CHUNK) {
        const auto len = static_cast<ULONG>(std::min(CHUNK, bytes.size() - at));
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at));
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, data, len, 0));
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0));
    BCryptDestroyHash(hash);
    if (!ok) return std::nullopt;
    return md;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return ::_wfopen(path.c_str(), L"rb");
}

}  // namespace vek::detail
