/*
 * Keeps one list of resolvers and asks them in turn until one answers with a handler.
 */
#include "server/database/tqlengine/id_resolver.h"

#include <vector>

namespace tqlengine {

namespace {

std::vector<TqlIdResolver*>& resolvers() {
    static std::vector<TqlIdResolver*> list;
    return list;
}

}  // namespace

TqlIdResolver::~TqlIdResolver() = default;

void registerIdResolver(TqlIdResolver* resolver) {
    // No check for duplicates: a resolver registered twice is asked twice.
    if (resolver != nullptr) resolvers().push_back(resolver);
}

TqlObjectHandlerRef resolveId(const tql::id_t& id) {
    TqlIdResolver* answered = nullptr;
    return resolveId(id, answered);
}

TqlObjectHandlerRef resolveId(const tql::id_t& id, TqlIdResolver*& answered) {
    // Reset first, so that a failed lookup cannot leave an earlier resolver in answered.
    answered = nullptr;
    for (TqlIdResolver* r : resolvers()) {
        TqlObjectHandlerRef h = r->resolve(id);
        if (h) {
            answered = r;
            return h;
        }
    }
    return nullptr;
}

void clearIdResolvers() { resolvers().clear(); }

}  // namespace tqlengine
