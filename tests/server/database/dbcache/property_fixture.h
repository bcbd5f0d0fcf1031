// What the property schemas' tests share: the property they describe, its
// records built entry by entry, and the objects that references point to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/serialization_cache.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {

// `comment`: the property the schemas under test describe.
inline constexpr uint32_t kProp = 524;

// text with every mark replaced by value.
inline std::string fill(std::string text, const std::string& mark, const std::string& value) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), value);
    return text;
}

// The origin the handler of object 3.n reports.
inline tql::origin_t originOf(uint32_t n) { return {{3, 100}, {}, int32_t(n)}; }

// Objects 3.1 to 3.3, each reporting its origin.
class ReferenceTree : public FixtureTree {
  public:
    ReferenceTree() {
        for (uint32_t n = 1; n <= 3; ++n)
            add(classid::Check, {3, n}, nullptr)->setOrigin(originOf(n));
    }
};

// The serialization cache, emptied, with the entries every record has:
// id, parentId, nodeType and, when given, inherits.
inline mdb::SerializationCache& beginRecord(NodeId id, std::optional<NodeId> inherits) {
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    c.reset();
    c.add(mdb::PropertyNodeId(0, id));
    c.add(mdb::PropertyNodeId(kParentId, {1, 1}));
    c.add(mdb::PropertyEnum<node_type_t>(3, kCheckType));
    if (inherits) c.add(mdb::PropertyNodeId(kInherits, *inherits));
    return c;
}

// A record with one more entry (none when entry is null), written as a
// null entry when null is set, marked inherited when marked is; stored
// at `at` (a new record for the null reference).
inline mdb::ObjectRef storeRecord(NodeId id, std::optional<NodeId> inherits, mdb::Property* entry,
                                  bool null, bool marked, mdb::ObjectRef at = {}) {
    mdb::SerializationCache& c = beginRecord(id, inherits);
    if (entry != nullptr) {
        entry->inherited = marked;
        if (null)
            c.addNull(*entry);
        else
            c.add(*entry);
    }
    return mdb::storeSerialized(at);
}

// A request on an object (stored, or new for an empty chain) as a handler
// makes it: the slot loaded (or the initial value), then fromTql and
// afterUpdate. The text of their refusal, or "" with the result in out.
inline std::string refusal(const dbcache::PropertySchema& schema, const tql::property_t* q,
                           dbcache::ObjectHandler& h, dbcache::InheritanceChain& chain,
                           dbcache::ValueSlot* out = nullptr) {
    dbcache::ValueSlot slot;
    if (chain.stored())
        schema.loadValue(chain, slot);
    else
        schema.initialValue(slot);
    try {
        if (q != nullptr) schema.fromTql(*q, h, chain, slot);
        schema.afterUpdate(h, chain, slot);
    } catch (const errors::tql& e) {
        return e.text();
    }
    if (out != nullptr) *out = std::move(slot);
    return "";
}

}  // namespace dbtest
