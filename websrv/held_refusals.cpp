#include "websrv/held_refusals.h"

#include <utility>

namespace websrv {

namespace {

// How long a refused client is held before it is closed.
constexpr int32_t kRefusedHeldSec = 1;

}  // namespace

HeldRefusals::HeldRefusals(std::function<utime()> now) : now_(std::move(now)) {}

void HeldRefusals::hold(std::unique_ptr<connection_t> c, std::size_t room) {
    while (!held_.empty() && held_.size() >= room) held_.erase(held_.begin());
    if (held_.size() >= room) return;
    held_.emplace(utime_add(now_(), utime(kRefusedHeldSec, 0)), std::move(c));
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
