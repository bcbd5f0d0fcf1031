/*
 * Keeps a selectable's list of selectors in step with their own membership records, and judges
 * readiness without waiting.
 */
#include "io/selectable.h"

#include <algorithm>

#include "common/errors.h"
#include "io/selector.h"

namespace io {

Selectable::~Selectable() { unregisterAll(); }

// Ends because SelectorBase::remove calls back removeSelector, which erases the entry from
// selectors_.
void Selectable::unregisterAll() {
    while (!selectors_.empty()) selectors_.front()->remove(this);
}

bool Selectable::getDeadline(utime&) const { return false; }

void Selectable::addSelector(SelectorBase* selector) {
    selectors_.push_back(selector);
    if (isReady()) selector->notifyReady(this);
}

void Selectable::removeSelector(SelectorBase* selector) {
    auto it = std::find(selectors_.begin(), selectors_.end(), selector);
    if (it == selectors_.end()) error::assertFail("Unable to remove selector in: " + name());
    selectors_.erase(it);
}

bool Selectable::readyNow() {
    if (isReady()) return true;
    if (handle() != platform::kNullHandle) return true;
    utime d;
    // A deadline equal to the current time counts as passed; d is read only once getDeadline has
    // filled it.
    return getDeadline(d) && !utimeBefore(utime_now(), d);
}

}  // namespace io
