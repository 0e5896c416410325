#include <libdeflate.h>

#include "deflate_form.h"
#include "inflate_fast.h"

namespace vek::detail {

FastInflater::FastInflater() : state_(libdeflate_alloc_decompressor()) {}

FastInflater::~FastInflater() {
    libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(state_));
}

std::optional<std::size_t> FastInflater::inflate(std::string_view block, char* out,
                                                 std::size_t room) {
    // libdeflate reads some streams that zlib refuses; it reads for zlib only
    // those of a form both read alike.
    if (state_ == nullptr || !zlib_reads_alike(block)) return std::nullopt;
    std::size_t in_used = 0;
    std::size_t produced = 0;
    // Bytes after the end of the stream are ignored, as zlib ignores them.
    const libdeflate_result rc =
        libdeflate_zlib_decompress_ex(static_cast<libdeflate_decompressor*>(state_), block.data(),
                                      block.size(), out, room, &in_used, &produced);
    // Output that filled the room exactly is left to zlib, which decides
    // whether a stream ending right at the cap counts.
    if (rc != LIBDEFLATE_SUCCESS || produced >= room) return std::nullopt;
    return produced;
}

}  // namespace vek::detail
