// The log-check rules take their subtype from what a match does with the
// entry: only the rules that forward an entry name a destination.
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/mdb/errors.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kLogDecision = 3103;

using StoredDecision = mdb::PropertyEnum<logcheck::log_decision_t>;

}  // namespace

int32_t storedLogDecision(dbcache::InheritanceChain& chain) {
    StoredDecision decision(kLogDecision);
    try {
        decision.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return int32_t(decision.value);
}

int32_t logDecisionOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kLogDecision, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value)
        throw errors::tql(10, "Null given for property " + tql::propertyName(kLogDecision));
    return int32_t(static_cast<const StoredDecision&>(*values[at].value).value);
}

}  // namespace schemas
