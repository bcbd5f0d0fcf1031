#include "server/database/tqlengine/quiet_roots.h"

namespace tqlengine {

void QuietRoots::changed(const AncestorPath& path) {
    if (roots_.empty()) return;
    for (const TqlObjectHandlerRef& h : path) {
        // What a template holds reaches every node that inherits it, not
        // only those on its path.
        if ((h->tqlFlags() & kTemplateObject) != 0) {
            roots_.clear();
            return;
        }
    }
    for (const TqlObjectHandlerRef& h : path) roots_.erase(h->id());
}

QuietRoots& quietFiredActionRoots() {
    static QuietRoots roots;
    return roots;
}

}  // namespace tqlengine
