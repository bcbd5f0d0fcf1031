#include "io/held_refusals.h"

namespace io {

namespace {

// Let go together, a crowd that connects again at once would come back
// together and fill the listener's queue, and a client connecting among it
// would wait for the system's next try.
constexpr int32_t kHeldLeastMicroseconds = 500000;
constexpr int kReleaseSlots = 20;
constexpr int32_t kSlotMicroseconds = 1000000 / kReleaseSlots;

}  // namespace

utime ReleaseSlots::next(const utime& now) {
    const int32_t slot = static_cast<int32_t>(nextSlot_);
    nextSlot_ = (nextSlot_ + 1) % kReleaseSlots;
    return utime_add(now, utime(0, kHeldLeastMicroseconds + slot * kSlotMicroseconds));
}

}  // namespace io
