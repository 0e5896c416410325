// The admission to inflating and parsing uploads: a few at a time, and a
// bounded wait for the others.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "admission.h"

namespace vek::league {
namespace {

using namespace std::chrono_literals;

TEST(AdmissionTest, AFewAtATimeAndTheOthersWaitABoundedTime) {
    Admission admission(2);
    std::vector<Admission::Slot> inside;
    for (int i = 0; i < 2; ++i) {
        auto slot = admission.enter(0ms, 0);
        ASSERT_TRUE(slot);
        inside.push_back(std::move(*slot));
    }
    EXPECT_FALSE(admission.enter(50ms, 0));  // full: the wait ends empty-handed

    // A place that comes free during the wait is taken.
    std::thread leaving([&] {
        std::this_thread::sleep_for(100ms);
        inside.pop_back();
    });
    EXPECT_TRUE(admission.enter(10s, Admission::LARGE_PAYLOAD_BYTES));
    leaving.join();
}

}  // namespace
}  // namespace vek::league
