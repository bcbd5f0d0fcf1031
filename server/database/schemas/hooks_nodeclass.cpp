// Node classes and notification jobs: an auto-promoting node class must be
// derived from another class, and a notification job's type picks which
// of its properties it has.
#include <optional>
#include <string>

#include "common/errors.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/mdb/errors.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

// Refuses an auto-promoting class without a parent, and maps the type of a notification job to its
// subtype. jobSubtype holds the only mapping: storedNotificationJobSubtype feeds it from the
// record and notificationJobSubtypeOf from the values in memory, so both give the same answer for
// the same type. A type it does not know is an error on either path, with code 14 for a stored one
// and 10 for a given one.
constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kAutoPromote = 3552;
constexpr uint32_t kJobType = 3902;

using StoredJobType = mdb::PropertyEnum<tql::notify_job_type_t>;

// Job types 0 and 3 share the subtype of jobs about an object with its
// status; none for a type outside the table.
std::optional<int32_t> jobSubtype(uint32_t type) {
    // Type and subtype are different numberings and must not be swapped: type 2 gives subtype 3,
    // and type 4 gives subtype 2.
    switch (type) {
        case 0:
        case 3:
            return 0;
        case 1:
            return 1;
        case 4:
            return 2;
        case 2:
            return 3;
        default:
            return std::nullopt;
    }
}

std::string unknownJobType(uint32_t type) {
    return "Unknown subtype of NotificationJob (" + std::to_string(type) + ")";
}

}  // namespace

void checkAutoPromote(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                      dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    const size_t promote = schema.findProperty(kAutoPromote, subtype);
    const size_t parents = schema.findProperty(kInheritsFrom, subtype);
    // A switch that is null or false needs no parent, so the set is not looked at.
    if (!values[promote].value ||
        !static_cast<const mdb::PropertyBool&>(*values[promote].value).value)
        return;
    // The slot may hold no set at all; that is refused just like an empty set.
    const auto* set = static_cast<const dbcache::StoredNodeIdSet*>(values[parents].value.get());
    if (set != nullptr && !set->elements.empty()) return;
    throw errors::tql(10,
                      "A NodeClass with auto-promotion enabled must inherit (be derived) from at "
                      "least one other NodeClass.");
}

int32_t storedNotificationJobSubtype(dbcache::InheritanceChain& chain) {
    StoredJobType type(kJobType);
    // A null type is not caught here, so the load error reaches the caller in place of a default
    // subtype.
    type.load(chain.level(0));
    const std::optional<int32_t> subtype = jobSubtype(uint32_t(type.value));
    if (!subtype) throw errors::tql(14, unknownJobType(uint32_t(type.value)));
    return *subtype;
}

int32_t notificationJobSubtypeOf(dbcache::NodetypeSchema& schema,
                                 const dbcache::ValueVector& values) {
    // Searched across all subtypes, since the type must be known before the subtype is.
    const size_t at = schema.findProperty(kJobType, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value)
        throw errors::tql(10, "Missing property alertNotifyJobType");
    const uint32_t type = uint32_t(static_cast<const StoredJobType&>(*values[at].value).value);
    const std::optional<int32_t> subtype = jobSubtype(type);
    if (!subtype) throw errors::tql(10, unknownJobType(type));
    return *subtype;
}

}  // namespace schemas
