// Content digest: SHA-256 written as 64 lowercase hexadecimal digits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vek {

std::string sha256_hex(std::string_view bytes);

// sha256_hex of pieces given one after another, as if joined: small pieces
// are gathered before they reach the hash.
class Sha256Hex {
  public:
    Sha256Hex();
    ~Sha256Hex();
    Sha256Hex(const Sha256Hex&) = delete;
    Sha256Hex& operator=(const Sha256Hex&) = delete;

    void add(std::string_view bytes);
    // The digest of everything added (empty when the system's crypto
    // library failed); call once.
    std::string finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vek
