// Views and graphical views: who may see and edit them, which the origin
// tells the access checks, what an entry shows, and an entry's subtype:
// entries that show a check or an accumulation are graphs.
#include <optional>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/id_resolver.h"

namespace schemas {

namespace {

constexpr uint32_t kOwner = 317;
constexpr uint32_t kPublic = 1000;
constexpr uint32_t kPublicEdit = 1003;
constexpr uint32_t kEntry = 1100;

// The origin kinds of a view; a graphical view's are four higher.
constexpr int32_t kPublicView = 9;
constexpr int32_t kPrivateView = 10;
constexpr int32_t kOwnerlessView = 11;
constexpr int32_t kEditableView = 12;
constexpr int32_t kGraphicalOffset = 4;

// A boolean of the object's own record; false when it is null.
bool ownFlag(dbcache::InheritanceChain& chain, uint32_t id) {
    mdb::PropertyBool flag(id);
    try {
        flag.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return false;
    }
    return flag.value;
}

// The class of the object a reference names; none when none exists.
std::optional<uint32_t> classOf(mdb::NodeId target) {
    if (target == mdb::kNullNodeId) return std::nullopt;
    tqlengine::TqlObjectHandlerRef object = tqlengine::resolveId(mdb::toId(target));
    if (!object) return std::nullopt;
    return object->classNumber();
}

int32_t entrySubtype(mdb::NodeId target) {
    const std::optional<uint32_t> tqlClass = classOf(target);
    return tqlClass && (*tqlClass == classid::Check || *tqlClass == classid::CheckAccumulation) ? 1
                                                                                                : 0;
}

}  // namespace

tql::origin_t viewOrigin(dbcache::ObjectHandler& handler, bool graphical) {
    const int32_t offset = graphical ? kGraphicalOffset : 0;
    tql::origin_t origin;
    if (handler.parentId() != mdb::kNullNodeId) origin.domain_id = mdb::toId(handler.parentId());
    origin.type = kOwnerlessView + offset;
    dbcache::InheritanceChain chain(handler.storageRef());
    const bool editable = ownFlag(chain, kPublicEdit);
    mdb::PropertyNodeId owner(kOwner);
    try {
        owner.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return origin;
    }
    if (owner.value == mdb::kNullNodeId) {
        if (editable) origin.type = kEditableView + offset;
        return origin;
    }
    origin.user_id = mdb::toId(owner.value);
    if (editable)
        origin.type = kEditableView + offset;
    else
        origin.type = (ownFlag(chain, kPublic) ? kPublicView : kPrivateView) + offset;
    return origin;
}

int32_t storedViewEntrySubtype(dbcache::InheritanceChain& chain) {
    mdb::PropertyNodeId entry(kEntry);
    try {
        entry.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return entrySubtype(entry.value);
}

int32_t viewEntrySubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kEntry, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value) return 0;
    return entrySubtype(static_cast<const mdb::PropertyNodeId&>(*values[at].value).value);
}

std::optional<int32_t> viewTypeOf(mdb::NodeId target, bool graphical) {
    const std::optional<uint32_t> tqlClass = classOf(target);
    if (!tqlClass) return std::nullopt;
    switch (*tqlClass) {
        case classid::Domain:
            return 0;
        case classid::Node:
            return 1;
        case classid::Check:
        case classid::CheckAccumulation:
            return 2;
        case classid::View:
            return 3;
        case classid::GraphicalView:
            if (graphical) return 4;
            break;
        default:
            break;
    }
    // A graphical view node may name any object; what it is to a view is
    // then unknown.
    if (graphical) return std::nullopt;
    throw errors::db_anomaly("Unexpected class refered from ViewEntry");
}

}  // namespace schemas
