// Identifier resolution: the resolvers the server registers at start-up
// turn an identifier into the handler of its object. resolveId asks them in
// registration order; each answers only for what it owns.
#pragma once

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class TqlIdResolver {
  public:
    virtual ~TqlIdResolver();
    // The handler of the identifier's object with one reference, or null.
    virtual TqlObjectHandlerRef resolve(const tql::id_t& id) = 0;
    // Appends every object below root that may match step and answers
    // true, or answers false when it cannot name them all. topLevel is true
    // when no enclosing pattern step is recursive.
    virtual bool obviousMatches(TqlObjectHandlerList& out, const tql::id_t& root,
                                const tql::select_node_t& step, bool topLevel) = 0;
    // Removes the handler of an object deleted with the given version stamp.
    virtual void erase(TqlObjectHandler* handler, const tql::version_t& version) = 0;
};

// Appends a resolver to the list (a null one is ignored); the list borrows
// it for the life of the process.
void registerIdResolver(TqlIdResolver* resolver);
// The first handler a registered resolver answers, or null.
TqlObjectHandlerRef resolveId(const tql::id_t& id);
// The same, naming the resolver that answered (null when none did).
TqlObjectHandlerRef resolveId(const tql::id_t& id, TqlIdResolver*& answered);
// Empties the resolver list, for a fresh start of the engine's tables.
void clearIdResolvers();

}  // namespace tqlengine
