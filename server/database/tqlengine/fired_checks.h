// The index of the checks whose fire flag is set, which answers the select
// the front end sends with every check-in (the node's agent checks group,
// its "action" groups, their checks with fire true) without walking the
// node's checks: almost always nothing has fired.
//
// So that the database need not be read whole at start, the index answers
// only for the roots it knows: a root becomes known when a full evaluation
// of the select found nothing for it, and stops being known when an object
// on its path that is not a check changes (a group renamed into an action
// group, an object moved in or out, the root itself); what changes below a
// check does not concern the select. The index is kept by the change
// detection of every watched change (before the change and after it): a
// stored check below a known root enters it when its fire flag reads set
// and leaves it when the flag reads clear. A known root with no indexed
// check below it has no fired action; any other root is evaluated in full.
// Checks that were deleted are dropped from the index when a lookup meets
// them. Single-threaded, as the database server is.
#pragma once

#include <cstddef>
#include <set>

#include "common/identifiers.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class FiredChecks {
  public:
    // The last object of the path (its ancestors first) changes or has
    // changed.
    void changed(const AncestorPath& path);
    // True when root is known and no indexed check lies below it: the
    // select's answer is then empty.
    bool nothingFiredBelow(const tql::id_t& root);
    // A full evaluation of the select found nothing for root.
    void foundNothing(const tql::id_t& root);

    bool indexed(const tql::id_t& check) const { return fired_.count(check) != 0; }
    bool known(const tql::id_t& root) const { return known_.count(root) != 0; }
    std::size_t size() const { return fired_.size(); }
    void clear() {
        fired_.clear();
        known_.clear();
    }

  private:
    // Whether the check lies below root; gone when it no longer resolves.
    static bool below(const tql::id_t& check, const tql::id_t& root, bool& gone);

    std::set<tql::id_t> fired_;
    std::set<tql::id_t> known_;
};

// The database server's index.
FiredChecks& firedChecks();

}  // namespace tqlengine
