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

    // A place inside, held until destroyed; on leaving, the memory the
    // allocator keeps free goes back to the system.
    class Slot {
      public:
        explicit Slot(Admission& admission) : admission_(&admission) {}
        Slot(Slot&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        Admission* admission_;
    };

    // A place, waited for at most `wait`; nothing when none came free.
    std::optional<Slot> enter(std::chrono::milliseconds wait);

  private:
    std::counting_semaphore<> free_;
};

}  // namespace vek::league
