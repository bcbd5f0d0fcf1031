/*
 * Keeps the pending callbacks in a map ordered by due time, and a second map from handle to due
 * time, so that a handle alone is enough to find an entry. Scheduling, cancelling and running
 * change both maps together. An entry leaves the table before its callback is called or destroyed,
 * since that code may come back into these functions.
 */
#include "io/timed_callbacks.h"

#include <map>
#include <tuple>
#include <utility>

#include "common/line_gate.h"

namespace io {

namespace {

// Due time first, then the insertion sequence: equal due times keep the
// order of insertion.
struct Key {
    int32_t sec;
    int32_t usec;
    uint64_t sequence;
    friend bool operator<(const Key& a, const Key& b) {
        return std::tie(a.sec, a.usec, a.sequence) < std::tie(b.sec, b.usec, b.sequence);
    }
};

struct Table {
    std::map<Key, TimedCallback> entries;
    // The due time of each pending entry, by handle, for cancellation.
    std::map<uint64_t, utime> due;
    uint64_t sequence = 0;
};

Table& table() {
    static Table theTable;
    return theTable;
}

bool notAfter(const Key& key, const utime& now) {
    return key.sec < now.sec || (key.sec == now.sec && key.usec <= now.usec);
}

}  // namespace

TimerHandle scheduleCallback(const utime& due, TimedCallback callback) {
    Table& t = table();
    // Counted up before use, so the first handle is 1 and 0 stays free for kNoTimer.
    const uint64_t sequence = ++t.sequence;
    t.entries.emplace(Key{due.sec, due.usec, sequence}, std::move(callback));
    t.due.emplace(sequence, due);
    return sequence;
}

bool cancelCallback(TimerHandle handle) {
    Table& t = table();
    auto it = t.due.find(handle);
    if (it == t.due.end()) return false;
    // The key is rebuilt from the recorded due time: handle 7, due at 100 s and 5 us, is found as
    // {100, 5, 7}.
    auto entry = t.entries.find(Key{it->second.sec, it->second.usec, handle});
    t.due.erase(it);
    if (entry == t.entries.end()) return false;
    // Destroyed outside the table: a callback's destructor may cancel more.
    TimedCallback callback = std::move(entry->second);
    t.entries.erase(entry);
    return true;
}

void runDueCallbacks() { runDueCallbacks(utime_now()); }

void runDueCallbacks(const utime& now) {
    Table& t = table();
    while (!t.entries.empty() && notAfter(t.entries.begin()->first, now)) {
        // Looked up anew in each round, because the callback just run may have scheduled or
        // cancelled entries.
        auto first = t.entries.begin();
        TimedCallback callback = std::move(first->second);
        t.due.erase(first->first.sequence);
        t.entries.erase(first);
        callback();
    }
    logging::writeDueCounts(now);
}

utime nextCallbackDue() {
    const Table& t = table();
    const utime counts = logging::nextCountDue();
    if (t.entries.empty()) return counts;
    const Key& first = t.entries.begin()->first;
    const utime next(first.sec, first.usec);
    return utime_greater(next, counts) ? counts : next;
}

std::size_t timedCallbackCount() { return table().entries.size(); }

void clearTimedCallbacks() {
    Table& t = table();
    // The callbacks are destroyed when gone leaves scope, with both maps already empty, so a
    // cancel from a destructor returns false.
    std::map<Key, TimedCallback> gone = std::move(t.entries);
    t.entries.clear();
    t.due.clear();
}

}  // namespace io
