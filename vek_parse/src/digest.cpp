/*
 * Turns SHA-256 digests into lowercase hex text, either for one byte range at once or for bytes
 * added piece by piece through Sha256Hex. Sha256Hex gathers small pieces in a 64 KiB buffer and
 * hashes them in larger runs; finish hashes what is left.
 */
#include "vek/digest.h"

#include <array>
#include <cstring>
#include <optional>

#include "system.h"

namespace vek {

namespace {

std::string hex_of(const std::optional<std::array<unsigned char, 32>>& md) {
    // A missing digest becomes an empty string.
    if (!md) return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(md->size() * 2, '0');
    for (std::size_t i = 0; i < md->size(); ++i) {
        out[2 * i] = HEX[(*md)[i] >> 4];
        out[2 * i + 1] = HEX[(*md)[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    return hex_of(detail::sha256(bytes));
}

struct Sha256Hex::State {
    static constexpr std::size_t GATHER = 64 * 1024;
    detail::Sha256 hash;
    std::array<char, GATHER> pending;
    std::size_t used = 0;
};

Sha256Hex::Sha256Hex() : state_(std::make_unique<State>()) {}
Sha256Hex::~Sha256Hex() = default;

void Sha256Hex::add(std::string_view bytes) {
    State& s = *state_;
    // A piece that would overflow the buffer first pushes the gathered bytes into the hash, so
    // bytes reach it in the order added.
    if (s.used + bytes.size() > s.pending.size()) {
        s.hash.update({s.pending.data(), s.used});
        s.used = 0;
    }
    // A piece at least as big as the buffer is hashed directly; the buffer is always empty here,
    // since the check above has emptied it.
    if (bytes.size() >= s.pending.size()) {
        s.hash.update(bytes);
        return;
    }
    if (!bytes.empty()) std::memcpy(s.pending.data() + s.used, bytes.data(), bytes.size());
    s.used += bytes.size();
}

std::string Sha256Hex::finish() {
    State& s = *state_;
    s.hash.update({s.pending.data(), s.used});
    s.used = 0;
    return hex_of(s.hash.finish());
}

}  // namespace vek
