#include "inflate_fast.h"

namespace vek::detail {

// Built without a fast inflater: zlib inflates every block.
FastInflater::FastInflater() = default;
FastInflater::~FastInflater() = default;

std::optional<std::size_t> FastInflater::inflate(std::string_view, char*, std::size_t) {
    return std::nullopt;
}

}  // namespace vek::detail
