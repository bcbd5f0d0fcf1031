// The walk from an object up through its parents, which every walk towards
// the root takes. Stored records can be damaged so that parents lead back
// to an object already passed: the walk then stops there, as at an object
// without a parent, so that such a chain counts as not reaching the root
// instead of walking for ever. Each object found in such a cycle is logged
// once for the life of the process.
#pragma once

#include <set>
#include <string>

#include "common/identifiers.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class ParentWalk {
  public:
    explicit ParentWalk(TqlObjectHandler& start);

    // The object the walk stands on, and a new reference to it.
    TqlObjectHandler& current() const { return *current_; }
    TqlObjectHandlerRef ref() const { return current_; }
    // Moves to the parent; false at an object without one and at a parent
    // the walk has met before (then cycled() holds and the walk stays).
    bool up();
    bool cycled() const { return cycled_; }
    // The refusal of a walk that cycled: "Object <id> is its own ancestor".
    std::string cycleText() const;

  private:
    TqlObjectHandlerRef current_;
    std::set<tql::id_t> passed_;
    tql::id_t repeated_;
    bool cycled_ = false;
};

}  // namespace tqlengine
