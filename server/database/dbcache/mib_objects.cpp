#include "server/database/dbcache/mib_objects.h"

#include <optional>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/property.h"
#include "common/type_name.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"

namespace dbcache {

namespace {

constexpr uint32_t kMibObject = 530;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kName = 51;
constexpr uint32_t kDescription = 1800;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kContainingTable = 1801;
constexpr uint32_t kEnumValue = 2000;
constexpr uint32_t kEnumText = 1700;
constexpr uint32_t kNodeType = 3;
constexpr node_type_t kEnumNodeType = 20;
// The index of children by parent.
constexpr uint32_t kChildrenIndex = 1;

std::map<mdb::NodeId, MibObjectInfo>& cache() {
    static std::map<mdb::NodeId, MibObjectInfo> entries;
    return entries;
}

const MibObjectInfo& emptyInfo() {
    static const MibObjectInfo empty;
    return empty;
}

// The value of the expected type, null for a missing or null one; another
// type is an assertion.
template <class T>
const T* typed(const tql::property_map& values, uint32_t id) {
    const tql::property_t* value = tql::presentValue<tql::property_t>(values, id);
    return value != nullptr ? checked_cast<const T>(value) : nullptr;
}

MibObjectInfo load(mdb::NodeId id, tqlengine::TqlObjectHandler& object) {
    MibObjectInfo info;
    info.nodeId = id;
    const tql::property_map values = tqlengine::encodeProperties(
        object, {kSnmpId, kName, kDescription, kUnit, kSnmpType, kContainingTable});
    if (auto* oid = typed<tql::property_oid_t>(values, kSnmpId)) info.oid = oid->value;
    if (auto* name = typed<tql::property_string_t>(values, kName)) info.name = name->value;
    if (auto* text = typed<tql::property_string_t>(values, kDescription))
        info.description = text->value;
    if (auto* unit = typed<tql::property_blob_t>(values, kUnit))
        info.unit.assign(unit->value.begin(), unit->value.end());
    if (auto* type = typed<tql::property_enum_t>(values, kSnmpType))
        info.snmpType = int32_t(type->value);
    // Only read to tell columns from scalars: a value of another type
    // counts as none rather than stopping the server.
    if (auto* table = dynamic_cast<const tql::property_oid_t*>(
            tql::presentValue<tql::property_t>(values, kContainingTable)))
        info.containingTable = table->value;

    // The enumeration values straight from the stored children, in the
    // index of children by parent: no handler is made for them.
    std::vector<mdb::ObjectRef> refs;
    for (mdb::IndexIterator it = mdb::findNonUnique(kChildrenIndex, id); it.onEntry(); ++it)
        refs.push_back(it.value());
    for (mdb::ObjectRef ref : refs) {
        const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
        mdb::PropertyEnum<node_type_t> type(kNodeType);
        mdb::PropertySomething32<int, 2> value(kEnumValue);
        mdb::PropertyString text(kEnumText);
        try {
            type.load(record);
            if (type.value != kEnumNodeType) continue;
            value.load(record);
        } catch (const mdb::error_nullprop&) {
            continue;
        }
        try {
            text.load(record);
        } catch (const mdb::error_nullprop&) {
        }
        info.enumTexts.emplace(value.value, text.value);
    }
    return info;
}

}  // namespace

const MibObjectInfo& mibObjectInfo(mdb::NodeId id) {
    auto& entries = cache();
    if (auto found = entries.find(id); found != entries.end()) return found->second;
    if (id == mdb::kNullNodeId) return emptyInfo();
    // A miss leaves no entry behind: ids that name nothing (a check whose
    // MIB object was deleted, say) would otherwise grow the cache for good.
    tqlengine::TqlObjectHandlerRef object = tqlengine::resolveId(mdb::toId(id));
    if (!object || object->classNumber() != classid::MibObject) return emptyInfo();
    MibObjectInfo info = load(id, *object);
    return entries.emplace(id, std::move(info)).first->second;
}

const MibObjectInfo& mibObjectInfoOf(InheritanceChain& chain) {
    mdb::PropertyNodeId ref(kMibObject);
    try {
        ref.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return emptyInfo();
    }
    return mibObjectInfo(ref.value);
}

units::Unit mibObjectUnit(const MibObjectInfo& info) {
    if (info.unit.empty()) return units::Unit();
    try {
        return units::Unit::fromBlob(info.unit);
    } catch (const error::EParseError& e) {
        throw errors::tql(14, "Error parsing unit from database object " +
                                  tql::id_t::toString(mdb::toId(info.nodeId)) + ": " + e.text());
    }
}

void forgetMibObjectInfo(mdb::NodeId id) { cache().erase(id); }

size_t mibObjectInfoCount() { return cache().size(); }

}  // namespace dbcache
