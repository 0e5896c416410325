// A whole-block inflater for the common case, beside zlib's exact one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vek::detail {

// Inflates a zlib-framed block in one call when a fast inflater is built in
// (CMake picks the implementation file); otherwise it never succeeds. It
// answers only for a block of a form zlib reads alike (zlib_reads_alike)
// whose stream ends, with a matching check value, in fewer than `room`
// bytes; everything else (damage, a stream cut short, output that does not
// fit, a stream only the fast inflater would read) is left to zlib, so every
// output stays exactly zlib's.
class FastInflater {
  public:
    FastInflater();
    ~FastInflater();
    FastInflater(const FastInflater&) = delete;
    FastInflater& operator=(const FastInflater&) = delete;

    // The output length written to `out`, or nothing when the block is not
    // inflated by this path.
    std::optional<std::size_t> inflate(std::string_view block, char* out, std::size_t room);

  private:
    void* state_ = nullptr;
};

}  // namespace vek::detail
