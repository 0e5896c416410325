#include "vek/digest.h"

#include "system.h"

namespace vek {

std::string sha256_hex(std::string_view bytes) {
    const auto md = detail::sha256(bytes);
    if (!md) return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(md->size() * 2, '0');
    for (std::size_t i = 0; i < md->size(); ++i) {
        out[2 * i] = HEX[(*md)[i] >> 4];
        out[2 * i + 1] = HEX[(*md)[i] & 0x0F];
    }
    return out;
}

}  // namespace vek
