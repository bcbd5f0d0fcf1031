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
    if (resolver != nullptr) resolvers().push_back(resolver);
}

TqlObjectHandlerRef resolveId(const tql::id_t& id) {
    for (TqlIdResolver* r : resolvers()) {
        TqlObjectHandlerRef h = r->resolve(id);
        if (h) return h;
    }
    return nullptr;
}

void clearIdResolvers() { resolvers().clear(); }

}  // namespace tqlengine
