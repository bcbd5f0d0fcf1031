// Events made waitable in the event loop, and sleeping on a timer.
//
// An io::Signal is a selectable over an event: the selector hands it out
// while the event is set. An unnamed signal is a manual-reset event of this
// process (it stays set until reset). A named signal is an auto-reset event
// that every process of the machine finds by its name ("SchedulerQueue"):
// each set wakes one waiter, and handing the signal out resets it. A signal
// can also take over an event descriptor inherited from another process.
// set() may be called from another thread or a signal handler.
#pragma once

#include <memory>
#include <string>

#include "common/utime.h"
#include "io/selectable.h"
#include "platform/named_event.h"

namespace io {

class Signal : public virtual Selectable {
  public:
    // An unnamed, manual-reset event, not set. Failure: error::ESystemError
    // "Unable to create event: " + the system text.
    Signal();
    // Takes over the descriptor of an existing event: an unnamed event of
    // this process or a named event inherited from another one.
    explicit Signal(int handle);
    // The named, auto-reset event of that name, created or joined. Failure:
    // error::ESystemError "Unable to create event '" + name + "': " + the
    // refusal naming the event directory's file and why, or the system text.
    explicit Signal(const std::string& name);
    // The named event as Signal(name) makes it, or none where the name's
    // FIFO belongs to another user (that user's server made it, root's
    // say) or the event directory does: a program that can do without the
    // event runs on, and why names the FIFO or the directory, its owner and
    // the way out. Any other failure throws as Signal(name) does.
    static std::unique_ptr<Signal> namedUnlessAnotherUsers(const std::string& name,
                                                          std::string& why);
    ~Signal() override;

    std::string name() const override;
    platform::Handle handle() const override;
    bool isReady() override { return false; }
    // A named event is reset as it is handed out; when another waiter took
    // the set first, the wake is dropped.
    bool ignoreSignal() override;

    // Sets the event.
    void set();
    // Resets the event to unset.
    void reset();

  private:
    struct Unchecked {};
    // Opens the named event and keeps the error in openError_.
    Signal(const std::string& name, Unchecked);
    [[noreturn]] void throwOpenError() const;

    int openError_ = 0;
    bool autoReset_ = false;
    std::string name_;
    platform::UnnamedEvent unnamed_;
    platform::NamedEvent named_;
};

// Blocks the calling thread for the duration, waiting on a timer in a
// selector of its own; pipe transfers of the thread go on meanwhile.
void sleep(const utime& duration);

}  // namespace io
