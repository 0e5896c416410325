#include <sys/mman.h>

#include <new>

#include "pages.h"

namespace vek::detail {

// Large pages (2 MiB) cut the page faults of a stream of tens of megabytes
// from thousands to a few dozen; the kernel backs each one when it is
// first written, as with small pages.
char* allocate_pages(std::size_t size) {
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    madvise(pages, size, MADV_HUGEPAGE);  // only a hint: small pages serve as well
    return static_cast<char*>(pages);
}

void free_pages(char* pages, std::size_t size) {
    munmap(pages, size);
}

}  // namespace vek::detail
