// A selector whose members carry a priority, 0 the most urgent. When several
// members are ready at once, the one of the most urgent priority is handed
// out first: a server's loop takes new connections before sibling events,
// sibling events before connection traffic, and that before its periodic
// work.
//
// Each level is a keyed selector of its own. A member of priority p belongs
// to the levels p .. Levels-1 with the same handler value, so the last level
// holds every member and level 0 only the most urgent ones. A wait polls the
// levels 0 .. Levels-2 without blocking, in that order, and blocks only on the
// last level; within a level the selector's own order decides.
//
// H is the handler value each member carries (a pointer, null allowed): the
// front end's protocol state, the alert process's job handler. Levels is the
// number of priorities: four in the front end and the SNMP poller, two in the
// alert process.
//
// Misuse (a priority out of range, adding a member twice, removing one that
// is not a member) is an assertion failure. Used by one thread only.
#pragma once

#include <array>
#include <map>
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

    // Adds s with its handler value to the levels priority .. Levels-1, in
    // ascending order; the first level that holds s already fails the
    // assertion of a double addition.
    void add(Selectable* s, H value, unsigned priority) {
        if (priority >= Levels)
            error::assertFail("PrioritySelector::add(): priority " + std::to_string(priority) +
                              " out of range");
        priorities_[s] = priority;
        for (unsigned level = priority; level < Levels; ++level) levels_[level].add(s, value);
    }

    // Takes s out of the levels Levels-1 down to its priority, then forgets
    // its priority.
    void remove(Selectable* s) {
        auto it = priorities_.find(s);
        if (it == priorities_.end()) error::assertFail("Selectable already removed");
        for (unsigned level = Levels; level-- > it->second;) levels_[level].remove(s);
        priorities_.erase(it);
    }

    // The next ready member of the most urgent priority and its handler
    // value. Only the wait on the last level sleeps (until a member is ready
    // or the earliest deadline of its timers); the errors of that wait reach
    // the caller.
    std::pair<Selectable*, H> wait() {
        // Nothing of a priority ready is the common case: the levels are
        // tried without an exception each.
        for (unsigned level = 0; level + 1 < Levels; ++level) {
            if (auto ready = levels_[level].tryPoll()) return *ready;
        }
        return levels_[Levels - 1].wait();
    }

  private:
    std::map<Selectable*, unsigned> priorities_;
    std::array<Selector<H>, Levels> levels_;
};

}  // namespace io
