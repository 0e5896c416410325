// What the parser asks of the system, one implementation per platform
// (system_posix.cpp with OpenSSL, system_win.cpp with BCrypt), chosen by the build.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vek::detail {

// SHA-256 of bytes given in pieces, in order; nothing when the system's
// crypto library fails.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given; call once.
    std::optional<std::array<unsigned char, 32>> finish();

  private:
    void* state_ = nullptr;  // the system's hash object; null when it failed
};

inline std::optional<std::array<unsigned char, 32>> sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// std::fopen(path, "rb") with the path as the system takes it (UTF-16 on
// Windows, whatever the code page); errno set on failure.
std::FILE* open_for_reading(const std::filesystem::path& path);

}  // namespace vek::detail
