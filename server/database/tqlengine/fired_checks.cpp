#include "server/database/tqlengine/fired_checks.h"

#include <iterator>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/parent_walk.h"
#include "server/database/tqlengine/property_map.h"

namespace tqlengine {

namespace {

constexpr uint32_t kFire = 529;

bool storedCheck(TqlObjectHandler& h) {
    return h.classNumber() == classid::Check &&
           (h.tqlFlags() & (kComputedObject | kTemplateObject)) == 0;
}

// Only a flag read as clear keeps a check out: one that cannot be read
// counts as set, which at worst costs a full evaluation.
bool mayBeFired(TqlObjectHandler& check) {
    try {
        const tql::property_map values = encodeProperties(check, {kFire});
        const auto* fire = presentValue<tql::property_t>(values, kFire);
        bool set = true;
        if (fire != nullptr) fire->getBoolean(set);
        return set;
    } catch (const error::Exception&) {
        return true;
    }
}

}  // namespace

void FiredChecks::changed(const AncestorPath& path) {
    if (path.empty()) return;
    // The select ends at the check: nothing below one concerns it.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        if (storedCheck(*path[i])) return;
    if (known_.empty()) return;
    TqlObjectHandler& object = *path.back();
    if (storedCheck(object)) {
        // Only the known roots rely on the index: below none of them, the
        // flag need not be read.
        bool belowKnown = false;
        for (const TqlObjectHandlerRef& h : path)
            belowKnown = belowKnown || known_.count(h->id()) != 0;
        if (!belowKnown) return;
        if (mayBeFired(object))
            fired_.insert(object.id());
        else
            fired_.erase(object.id());
        return;
    }
    for (const TqlObjectHandlerRef& h : path) known_.erase(h->id());
}

bool FiredChecks::below(const tql::id_t& check, const tql::id_t& root, bool& gone) {
    TqlObjectHandlerRef h = resolveId(check);
    gone = !h;
    if (gone) return false;
    ParentWalk walk(*h);
    while (walk.up())
        if (walk.current().id() == root) return true;
    return false;
}

bool FiredChecks::nothingFiredBelow(const tql::id_t& root) {
    if (known_.count(root) == 0) return false;
    for (auto it = fired_.begin(); it != fired_.end();) {
        bool gone = false;
        if (below(*it, root, gone)) return false;
        it = gone ? fired_.erase(it) : std::next(it);
    }
    return true;
}

void FiredChecks::foundNothing(const tql::id_t& root) {
    known_.insert(root);
    // What the index holds below the root is not what the select finds
    // (it may have been cleared while no root above it was known): it goes,
    // and comes back with the next change of its flag.
    for (auto it = fired_.begin(); it != fired_.end();) {
        bool gone = false;
        it = below(*it, root, gone) || gone ? fired_.erase(it) : std::next(it);
    }
}

FiredChecks& firedChecks() {
    static FiredChecks checks;
    return checks;
}

}  // namespace tqlengine
