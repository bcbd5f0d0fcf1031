#include "websrv/held_refusals.h"

#include <utility>

namespace websrv {

namespace {

// A refused client is held at least half a second, and let go at one of
// the slots of the second after that, each in turn: a burst refused at once
// is let go over that second, a few at each slot, not all by one timer. Let
// go together, a crowd that connects again at once would come back together
// and fill the listener's queue, and a client connecting among it would
// wait for the system's next try.
constexpr int32_t kHeldLeastMicroseconds = 500000;
constexpr int kReleaseSlots = 20;
constexpr int32_t kSlotMicroseconds = 1000000 / kReleaseSlots;

}  // namespace

HeldRefusals::HeldRefusals(std::function<utime()> now) : now_(std::move(now)) {}

void HeldRefusals::hold(std::unique_ptr<connection_t> c, std::size_t room) {
    while (!held_.empty() && held_.size() >= room) held_.erase(held_.begin());
    if (held_.size() >= room) return;
    const int32_t slot = static_cast<int32_t>(nextSlot_);
    nextSlot_ = (nextSlot_ + 1) % kReleaseSlots;
    const utime release =
        utime_add(now_(), utime(0, kHeldLeastMicroseconds + slot * kSlotMicroseconds));
    held_.emplace(release, std::move(c));
    rearm();
}

void HeldRefusals::releaseDue() {
    const utime now = now_();
    while (!held_.empty() && !io::utimeBefore(now, held_.begin()->first))
        held_.erase(held_.begin());
    rearm();
}

void HeldRefusals::clear() {
    held_.clear();
    rearm();
}

void HeldRefusals::rearm() { timer.deadline = held_.empty() ? utime_never : held_.begin()->first; }

}  // namespace websrv
