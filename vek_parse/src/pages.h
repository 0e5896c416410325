// Memory for the parser's large buffers, from the operating system directly.
#pragma once

#include <cstddef>

namespace vek::detail {

// Buffers from this size on are worth allocate_pages.
inline constexpr std::size_t PAGES_FROM = 1 << 20;

// `size` bytes, uninitialised, in the largest pages the system offers for
// them (only the pages written are backed by memory). Throws std::bad_alloc
// when none can be had.
char* allocate_pages(std::size_t size);

// Returns memory from allocate_pages of the same `size`.
void free_pages(char* pages, std::size_t size);

}  // namespace vek::detail
