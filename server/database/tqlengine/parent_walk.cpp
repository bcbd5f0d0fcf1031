#include "server/database/tqlengine/parent_walk.h"

#include <utility>

#include "common/logging.h"

namespace tqlengine {

namespace {

// The objects reported as part of a cycle: a damaged tree is walked again
// and again, and one line says all there is to say.
std::set<tql::id_t>& reportedCycles() {
    static std::set<tql::id_t> ids;
    return ids;
}

// Only a stored object or group has an identity of its own: computed
// objects have none, and a template entry shows its owner's.
bool identifies(TqlObjectHandler& h, const tql::id_t& id) {
    return !id.empty() && (h.tqlFlags() & (kComputedObject | kTemplateObject)) == 0;
}

}  // namespace

ParentWalk::ParentWalk(TqlObjectHandler& start) : current_(TqlObjectHandlerRef::acquire(&start)) {
    const tql::id_t id = start.id();
    if (identifies(start, id)) passed_.insert(id);
}

bool ParentWalk::up() {
    if (cycled_) return false;
    TqlObjectHandlerRef parent = current_->tqlParentHandler();
    if (!parent) return false;
    const tql::id_t id = parent->id();
    if (identifies(*parent, id) && !passed_.insert(id).second) {
        cycled_ = true;
        repeated_ = id;
        if (reportedCycles().insert(id).second)
            log_message("Damaged database: the parents of object " + tql::id_t::toString(id) +
                            " lead back to it",
                        0);
        return false;
    }
    current_ = std::move(parent);
    return true;
}

std::string ParentWalk::cycleText() const {
    return "Object " + tql::id_t::toString(repeated_) + " is its own ancestor";
}

}  // namespace tqlengine
