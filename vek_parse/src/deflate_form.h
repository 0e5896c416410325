// Which zlib streams the whole-block fast inflater may read in zlib's place.
#pragma once

#include <string_view>

namespace vek::detail {

// True when `block`, a zlib stream, is one last deflate block that is stored
// or has dynamic codes, whose header zlib takes as it stands and whose codes
// are complete. The fast inflater reads other streams that zlib refuses;
// such a stream, when it reads to its end with the right check value, zlib
// reads to the same bytes (deflate_form.cpp says why).
bool zlib_reads_alike(std::string_view block);

}  // namespace vek::detail
