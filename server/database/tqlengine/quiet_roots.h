// Roots whose answer to one select, asked again and again, is known to be
// empty: the front end asks for a node's fired actions with every check-in,
// and almost always none has fired. An evaluation that found nothing for a
// root remembers it; the answer then stays empty until an object at or
// below the root changes, which the change detection of every change reports
// here (before the change and after it, so that an object moved in or out
// counts for both places); a change of a template (whose objects every node
// inheriting it holds) forgets every root. A root with matches is never
// remembered: it is evaluated every time. Single-threaded, as the database
// server is.
#pragma once

#include <cstddef>
#include <set>

#include "common/identifiers.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class QuietRoots {
  public:
    bool quiet(const tql::id_t& root) const { return roots_.count(root) != 0; }
    void remember(const tql::id_t& root) { roots_.insert(root); }
    // An object of this path (its ancestors and itself) changes: every root
    // on it forgets its answer.
    void changed(const AncestorPath& path);
    void clear() { roots_.clear(); }
    std::size_t size() const { return roots_.size(); }

  private:
    std::set<tql::id_t> roots_;
};

// The nodes known to have no fired action.
QuietRoots& quietFiredActionRoots();

}  // namespace tqlengine
