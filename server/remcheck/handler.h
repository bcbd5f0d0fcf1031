// What the remote checker's event loop dispatches to: every selectable is
// registered with the handler that owns it.
#pragma once

#include "io/selector.h"

namespace remcheck {

class Handler {
  public:
    virtual ~Handler() = default;
    virtual void handleEvent(io::Selectable* ready) = 0;
};

using Loop = io::Selector<Handler*>;

// Debug lines of the remote checker ("log_netcheck_debug").
inline constexpr int32_t kDebug = 0x400;

}  // namespace remcheck
