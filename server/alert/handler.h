// Everything the alert loop drives besides the parent queue and the due
// timer: the mailer, pager and script jobs. A handler registers its own
// selectables at the job priority and remembers which, so that it never
// removes one that it did not add.
#pragma once

#include <set>

#include "io/priority_selector.h"
#include "io/selectable.h"

namespace alert {

class Handler;

// Level 0 holds the parent queue only, so that a ready sibling message is
// served before any job handler or the due timer.
using Selector = io::PrioritySelector<Handler*, 2>;

inline constexpr unsigned kParentPriority = 0;
inline constexpr unsigned kJobPriority = 1;

class Handler {
  public:
    explicit Handler(Selector* selector) : selector_(selector) {}
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    // Removes what is still registered.
    virtual ~Handler();

    // One of this handler's selectables is ready.
    virtual void handle(io::Selectable* ready) = 0;
    // Registers what the handler still waits on; true when it waits on
    // nothing any more and may be deleted.
    virtual bool update() = 0;

  protected:
    // on: add s at the job priority unless this handler added it already;
    // off: remove s if this handler added it.
    void setRegistered(bool on, io::Selectable* s);
    bool registered(io::Selectable* s) const { return registered_.count(s) != 0; }

  private:
    Selector* selector_;
    std::set<io::Selectable*> registered_;
};

}  // namespace alert
