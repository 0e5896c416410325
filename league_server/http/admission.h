// Admits a few requests at a time to the part of the submit route that
// takes memory in proportion to the text (inflating and parsing an upload:
// up to about 80 MB for one at the 32 MiB text cap), and gives that memory
// back to the system afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <semaphore>
#include <utility>

namespace vek::league {

class Admission {
  public:
    // `slots` inside at once (at least one).
    explicit Admission(std::size_t slots);

    // The default: the processor count, since inflating and parsing keep a
    // processor busy, but never more than UPLOAD_SLOTS_MAX, which keeps the
    // uploads inside within about 320 MB whatever the machine.
    static std::size_t default_slots();
    static constexpr std::size_t UPLOAD_SLOTS_MAX = 4;

    // A place inside, held until destroyed; on leaving after a large
    // payload, the memory the allocator keeps free goes back to the system.
    class Slot {
      public:
        Slot(Admission& admission, bool large) : admission_(&admission), large_(large) {}
        Slot(Slot&& other) noexcept
            : admission_(std::exchange(other.admission_, nullptr)), large_(other.large_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        Admission* admission_;
        bool large_;
    };

    // Payloads from this size on count as large: a game's is about 6 KiB,
    // and below this one inflates to a few MiB at most. Giving memory back
    // costs about a millisecond of processor time with the server's threads,
    // too much for every submit.
    static constexpr std::size_t LARGE_PAYLOAD_BYTES = 16u << 10;

    // A place for a payload of `payload_bytes`, waited for at most `wait`;
    // nothing when none came free.
    std::optional<Slot> enter(std::chrono::milliseconds wait, std::size_t payload_bytes);

  private:
    std::counting_semaphore<> free_;
};

}  // namespace vek::league
