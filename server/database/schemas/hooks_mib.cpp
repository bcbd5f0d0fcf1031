// The MIB classes: a MIB object's sibling name from its identifier, and
// the entries of the MIB object cache that writes and deletes make stale.
#include <string>

#include "common/text.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mib_objects.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kSiblingName = 52;

// The stored identifier as dotted text; a record of an older version holds
// the text itself, which is shown as it is.
std::string storedOidText(dbcache::InheritanceChain& chain) {
    const mdb::ObjectBuffer& own = chain.level(0);
    try {
        mdb::PropertySnmpOid oid(kSnmpId);
        try {
            oid.load(own);
        } catch (const mdb::error_wrongtype&) {
            mdb::PropertyString text(kSnmpId);
            text.load(own);
            return text.value;
        }
        return oidToString(oid.elements);
    } catch (const mdb::error_nullprop&) {
        return {};
    }
}

}  // namespace

void encodeMibObjectNames(dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                          tql::property_map& result) {
    if (!wants(selection, kSiblingName)) return;
    result[kSiblingName] = tql::property_string_t::create(kSiblingName, storedOidText(chain),
                                                          dbcache::pflag::computed);
}

void forgetMibEntry(dbcache::ObjectHandler& handler, bool parent) {
    dbcache::forgetMibObjectInfo(parent ? handler.parentId() : handler.nodeId());
}

}  // namespace schemas
