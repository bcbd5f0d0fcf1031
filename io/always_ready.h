// A selectable that is always ready: its owner is handed it at the next
// wait without anything to wait for, so work that needs no peer can still
// end through the event loop like any other.
#pragma once

#include "io/selectable.h"

namespace io {

class AlwaysReady : public virtual Selectable {
  public:
    std::string name() const override { return "AlwaysReady"; }
    bool isReady() override { return true; }
    bool getDeadline(utime& out) const override {
        out = utime{0, 0};
        return true;
    }
};

}  // namespace io
