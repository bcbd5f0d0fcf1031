/*
 * Holds callbacks in one process-wide map ordered by due time, so that the earliest is at its
 * front. Scheduling inserts there, the run takes due entries off the front, and nextCallbackDue
 * reads the front without removing it.
 */
#include "server/socketio/timed_callbacks.h"

#include <map>
#include <tuple>
#include <utility>

namespace socketio {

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
    uint64_t sequence = 0;
};

Table& table() {
    static Table theTable;
    return theTable;
}

// Inclusive: a key of 10 s and 500 us is due at exactly that time, not at 499 us.
bool notAfter(const Key& key, const utime& now) {
    return key.sec < now.sec || (key.sec == now.sec && key.usec <= now.usec);
}

}  // namespace

uint64_t scheduleCallback(const utime& due, TimedCallback callback) {
    Table& t = table();
    const uint64_t sequence = ++t.sequence;
    t.entries.emplace(Key{due.sec, due.usec, sequence}, std::move(callback));
    return sequence;
}

void runDueCallbacks() { runDueCallbacks(utime_now()); }

void runDueCallbacks(const utime& now) {
    Table& t = table();
    while (!t.entries.empty() && notAfter(t.entries.begin()->first, now)) {
        auto first = t.entries.begin();
        // Moved out and erased before the call, so the callback may schedule others; one it
        // schedules for now or earlier still runs in this loop.
        TimedCallback callback = std::move(first->second);
        t.entries.erase(first);
        callback();
    }
}

utime nextCallbackDue() {
    const Table& t = table();
    if (t.entries.empty()) return utime_never;
    const Key& first = t.entries.begin()->first;
    return utime(first.sec, first.usec);
}

std::size_t timedCallbackCount() { return table().entries.size(); }

}  // namespace socketio
