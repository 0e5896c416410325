/*
 * Plain heap allocation for allocate_pages; free_pages ignores the size.
 */
#include "pages.h"

namespace vek::detail {

char* allocate_pages(std::size_t size) {
    return new char[size];
}

void free_pages(char* pages, std::size_t) {
    delete[] pages;
}

}  // namespace vek::detail
