#include "admission.h"

#include <malloc.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace vek::league {

Admission::Admission(std::size_t slots)
    : free_(static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, slots))) {}

std::size_t Admission::default_slots() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, UPLOAD_SLOTS_MAX);
}

std::optional<Admission::Slot> Admission::enter(std::chrono::milliseconds wait,
                                                std::size_t payload_bytes) {
    if (!free_.try_acquire_for(wait)) return std::nullopt;
    return Slot(*this, payload_bytes >= LARGE_PAYLOAD_BYTES);
}

Admission::Slot::~Slot() {
    if (!admission_) return;
    // glibc keeps freed memory in the arena of the thread that freed it, one
    // arena per thread up to eight per processor: without this, each of the
    // server's threads would keep the peak of the largest upload it served.
    if (large_) malloc_trim(0);
    admission_->free_.release();
}

}  // namespace vek::league
