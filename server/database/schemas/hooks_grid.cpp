// The special bodies of the grid configuration: what selects the subtype
// of a station and of a link, and a station's release of its keys.
#include "common/property.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kSignKeyPublicN = 3410;
constexpr uint32_t kMayInitiate = 3431;
constexpr uint32_t kReleaseKey = 201;
constexpr uint32_t kIsLeeching = 3418;
constexpr uint32_t kPublicKeys[] = {3410, 3411, 3415, 3416};
constexpr int32_t kKeyed = 1;

const dbcache::ValueSlot* slotOf(dbcache::NodetypeSchema& schema,
                                 const dbcache::ValueVector& values, uint32_t id,
                                 int32_t subtype = dbcache::kAllSubtypes) {
    const size_t at = schema.findProperty(id, subtype);
    return at < values.size() ? &values[at] : nullptr;
}

}  // namespace

int32_t storedStationSubtype(dbcache::InheritanceChain& chain) {
    mdb::PropertyBigNum key(kSignKeyPublicN);
    try {
        key.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return kKeyed;
}

int32_t stationSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const dbcache::ValueSlot* key = slotOf(schema, values, kSignKeyPublicN);
    return key != nullptr && key->value ? kKeyed : 0;
}

int32_t storedLinkSubtype(dbcache::InheritanceChain& chain) {
    mdb::PropertyBool initiates(kMayInitiate);
    try {
        initiates.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return initiates.value ? 1 : 0;
}

int32_t linkSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const dbcache::ValueSlot* initiates = slotOf(schema, values, kMayInitiate);
    if (initiates == nullptr || !initiates->value)
        throw errors::tql(10, "Null given for property " + tql::propertyName(kMayInitiate));
    return static_cast<const mdb::PropertyBool&>(*initiates->value).value ? 1 : 0;
}

void releaseStationKey(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                       dbcache::ValueVector& values) {
    if (schema.subtypeOf(values, handler) != kKeyed) return;
    const size_t release = schema.findProperty(kReleaseKey, kKeyed);
    if (release >= values.size() || !dbcache::PropertyActionSchema::pressed(values[release]))
        return;
    for (uint32_t id : kPublicKeys) {
        const size_t at = schema.findProperty(id, dbcache::kAllSubtypes);
        if (at < values.size()) {
            values[at].value.reset();
            values[at].state = 0;
        }
    }
    const size_t leeching = schema.findProperty(kIsLeeching, dbcache::kAllSubtypes);
    if (leeching < values.size())
        values[leeching].value = std::make_unique<mdb::PropertyBool>(kIsLeeching, false);
}

}  // namespace schemas
