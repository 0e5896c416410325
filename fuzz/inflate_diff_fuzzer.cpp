// The whole-block fast inflater against zlib alone, on random, truncated and
// crafted blocks: every block must give zlib's output (or none) both ways,
// under the full cap and under small ones. The same bytes read as a replay
// must give the same stream on one thread and on several.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "stream.h"
#include "vek/container.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string compress(std::string_view plain, int level) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
              level);
    out.resize(size);
    return out;
}

// The block to inflate: byte 0 picks how it is made from the rest.
std::string block_of(std::string_view input) {
    if (input.size() < 3) return std::string(input);
    const auto mode = static_cast<unsigned char>(input[0]) % 4;
    const auto arg = static_cast<unsigned char>(input[1]);
    const std::string_view rest = input.substr(2);
    if (mode == 0) return std::string(rest);  // random bytes
    std::string block = compress(rest, arg % 10);
    if (mode == 1) {
        block.resize(block.size() * arg / 256);  // cut short
    } else if (mode == 2) {
        const std::size_t bit = (arg * 7919u) % (block.size() * 8);  // one bit flipped
        block[bit / 8] = static_cast<char>(block[bit / 8] ^ (1 << (bit % 8)));
    } else {
        block += rest.substr(0, arg % 8);  // bytes after the end of the stream
    }
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string block = block_of(input);
    const std::optional<std::string> full =
        vek::detail::inflate_with_zlib(block, vek::MAX_BLOCK_OUT);
    check(vek::_try_zlib(block) == full);
    // Caps around the output length: below it, at it, just above it.
    const std::size_t out = full ? full->size() : input.size();
    for (const std::size_t cap : {out / 2, out, out + 1}) {
        check(vek::_try_zlib(block, cap) == vek::detail::inflate_with_zlib(block, cap));
    }
    // The input as the blocks of a replay whose first block follows its header.
    std::string replay(68, '\0');
    replay.replace(0, vek::MAGIC.size(), vek::MAGIC);
    replay[28] = 68;
    replay.append(input);
    check(vek::decompress_stream(replay, 68, 1) == vek::decompress_stream(replay, 68, 3));
    return 0;
}
