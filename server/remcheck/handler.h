// What the remote checker's event loop dispatches to: every selectable is
// registered with the handler that owns it.
#pragma once

#include <cstdint>

#include "io/selector.h"
#include "common/identifiers.h"
#include "common/property.h"

namespace remcheck {

class Handler {
  public:
    virtual ~Handler() = default;
    virtual void handleEvent(io::Selectable* ready) = 0;
};

using Loop = io::Selector<Handler*>;

// Check ids in the order of their numbers, a prefix first.
struct IdOrder {
    bool operator()(const tql::id_t& a, const tql::id_t& b) const;
};

// Debug lines of the remote checker ("log_netcheck_debug").
inline constexpr int32_t kDebug = 0x400;

// An integer property: the database gives counts as int or uint and types
// as enumerations. Anything else raises errors::tql.
int32_t integerOf(const tql::property_t& p);

}  // namespace remcheck
