// A selector whose members carry a priority, 0 the most urgent. When several
// members are ready at once, the one of the most urgent priority is handed
// out first: a server's loop takes new connections before sibling events,
// sibling events before connection traffic, and that before its periodic
// work.
//
// Every member sits in one selector, its priority its rank there, and the
// order is made in user space: a wait looks at every member with one wait of
// the operating system (which sleeps only while nothing is ready at all) and
// hands out the ready member of the most urgent priority. Members of one
// priority come in the order the selector itself would hand them out (its
// own ready members, then signalled handles, then due timers).
//
// H is the handler value each member carries (a pointer, null allowed): the
// front end's protocol state, the alert process's job handler. Levels is the
// number of priorities: four in the front end and the SNMP poller, two in the
// alert process.
//
// Misuse (a priority out of range, adding a member twice, removing one that
// is not a member) is an assertion failure. Used by one thread only.
#pragma once

#include <string>
#include <utility>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selectable.h"
#include "io/selector.h"

namespace io {

template <typename H, unsigned Levels = 4>
class PrioritySelector {
    static_assert(Levels >= 1, "a priority selector has at least one level");

  public:
    PrioritySelector() = default;
    PrioritySelector(const PrioritySelector&) = delete;
    PrioritySelector& operator=(const PrioritySelector&) = delete;

    // Adds s with its handler value at its priority; a member added twice
    // fails the assertion of a double addition.
    // restFd: a member that may rest until a transfer on that descriptor
    // finishes or wake is called for it (see OsSelector).
    void add(Selectable* s, H value, unsigned priority,
             platform::Handle restFd = platform::kNullHandle) {
        if (priority >= Levels)
            error::assertFail("PrioritySelector::add(): priority " + std::to_string(priority) +
                              " out of range");
        members_.add(s, value, restFd, priority);
    }

    // The owner changed s: the next wait asks it again.
    void wake(Selectable* s) { members_.wake(s); }
    std::size_t resting() const { return members_.resting(); }

    void remove(Selectable* s) {
        if (members_.keyOf(s) == nullptr) error::assertFail("Selectable already removed");
        members_.remove(s);
    }

    // The next ready member of the most urgent priority and its handler
    // value. Sleeps until a member is ready or the earliest deadline of its
    // timers; the errors of that wait reach the caller.
    std::pair<Selectable*, H> wait() { return members_.waitRanked(); }

  private:
    // The priority of each member is its rank in the selector.
    Selector<H> members_;
};

}  // namespace io
