/*
 * Puts two kinds of event behind one selectable. autoReset_, settled during construction, picks
 * the member that serves every later call: named_ for FIFO-backed events, unnamed_ for the rest.
 * Opening by name goes through the Unchecked constructor, which keeps the error in openError_, so
 * that one caller can throw it and another can turn some refusals into a reason.
 */
#include "io/signal.h"

#include <sys/stat.h>

#include "common/errors.h"
#include "io/selector.h"
#include "io/timer.h"

namespace io {

Signal::Signal() {
    if (int e = unnamed_.create()) error::throwWindowsError(e, "Unable to create event");
}

Signal::Signal(int handle) {
    struct stat st;
    // A FIFO is taken for a named event. It is adopted without its name, so name() calls it
    // anonymous.
    if (::fstat(handle, &st) == 0 && S_ISFIFO(st.st_mode)) {
        autoReset_ = true;
        named_.adopt(handle, std::string());
    } else {
        unnamed_.adopt(handle);
    }
}

Signal::Signal(const std::string& name) : Signal(name, Unchecked{}) {
    // The delegated constructor has completed by now, so a throw here still runs the destructor.
    if (openError_ != 0) throwOpenError();
}

Signal::Signal(const std::string& name, Unchecked) : autoReset_(true), name_(name) {
    openError_ = named_.open(name, platform::NamedEvent::Mode::CreateOrOpen);
}

void Signal::throwOpenError() const {
    const std::string context = "Unable to create event '" + name_ + "'";
    // The event directory, its lock or node that was refused, by name: the
    // errno alone ("Operation not permitted") does not say which or why.
    if (!named_.refusal().empty()) throw error::ESystemError(context + ": " + named_.refusal());
    error::throwWindowsError(openError_, context);
}

std::unique_ptr<Signal> Signal::namedUnlessAnotherUsers(const std::string& name, std::string& why) {
    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<Signal> signal(new Signal(name, Unchecked{}));
    if (signal->openError_ == 0) return signal;
    if (signal->named_.ownedByAnother()) {
        why = signal->named_.refusal() +
              "; its owner or root may remove it, or KELVUN_EVENT_DIR may name a directory of "
              "this user's own";
        return nullptr;
    }
    // The directory's refusal says its way out already.
    if (signal->named_.directoryOfAnother()) {
        why = signal->named_.refusal();
        return nullptr;
    }
    // Does not return, so this path needs no return value.
    signal->throwOpenError();
}

Signal::~Signal() {
    // Out of every selector before the event's descriptor closes.
    unregisterAll();
}

std::string Signal::name() const {
    return name_.empty() ? std::string("Anonymous signal") : "Signal " + name_;
}

platform::Handle Signal::handle() const { return autoReset_ ? named_.fd() : unnamed_.fd(); }

// take() uses up the set. An unnamed event is left set, and is handed out again until reset() is
// called.
bool Signal::ignoreSignal() { return autoReset_ && !named_.take(); }

void Signal::set() {
    if (autoReset_) {
        named_.set();
    } else {
        unnamed_.set();
    }
}

void Signal::reset() {
    if (autoReset_) {
        named_.take();
    } else {
        unnamed_.reset();
    }
}

void sleep(const utime& duration) {
    BareSelector selector;
    Timer timer(utime_add(utime_now(), duration));
    selector.add(&timer, nullptr);
    Selectable* ready = selector.pollImpl(false);
    if (ready != &timer) error::assertFail("Got wrong selectable in io::sleep()");
}

}  // namespace io
