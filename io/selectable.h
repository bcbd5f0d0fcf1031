// Anything the event loop can wait for: a pipe or socket stream, a timer,
// a queue of the sibling messenger, the thread that connects a socket.
//
// A selectable is polled, not pushed: before every sleep the selector asks
// each one to prepare (prepareWait starts a stream's next transfer) and
// whether it is ready; after every wake-up it asks again.
#pragma once

#include <string>
#include <vector>

#include "common/utime.h"
#include "platform/completions.h"

namespace io {

class SelectorBase;

class Selectable {
  public:
    Selectable() = default;
    Selectable(const Selectable&) = delete;
    Selectable& operator=(const Selectable&) = delete;
    // Leaves every selector that still holds it.
    virtual ~Selectable();

    // The name used in every message about the selectable.
    virtual std::string name() const = 0;
    // A selectable with a handle is waited for through it: a readable handle
    // means ready.
    virtual platform::Handle handle() const { return platform::kNullHandle; }
    virtual bool isReady() = 0;
    // Asked when the wait reports the handle; true drops the report.
    virtual bool ignoreSignal() { return false; }
    // Called before each wait; streams start their next transfer here.
    virtual void prepareWait() {}
    // A blocking wait of its own for this selectable alone (io::waitReady
    // without a time-out), where it has one cheaper than a selector's: true
    // once it is ready; false, without having slept, when the caller's
    // selector has to wait (the default).
    virtual bool waitAlone() { return false; }
    // A selectable with a deadline stores it and returns true.
    virtual bool getDeadline(utime& out) const;
    // Registration bookkeeping, called by the selectors.
    virtual void addSelector(SelectorBase* selector);
    virtual void removeSelector(SelectorBase* selector);

    // Ready without a wait: isReady, or a handle (whose signal the wait
    // reported), or a deadline that has passed.
    bool readyNow();

    const std::vector<SelectorBase*>& selectors() const { return selectors_; }

  protected:
    // Leaves every selector now. Selectables with a handle call it in their
    // own destructor before they close the handle.
    void unregisterAll();

  private:
    std::vector<SelectorBase*> selectors_;
};

// a is strictly before b (seconds, then microseconds).
inline bool utimeBefore(const utime& a, const utime& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

}  // namespace io
