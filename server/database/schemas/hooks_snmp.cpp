// SNMP check groups: their subtype from the SNMP type of their MIB object
// and their instance, and their names and identifier from the MIB object.
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mib_objects.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;

constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kIsArray = 56;
constexpr uint32_t kIsSpecialArrayEntry = 67;
constexpr uint32_t kMibObject = 530;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kInstanceId = 601;
constexpr uint32_t kTag = 1600;
// The SNMP types of a table and of a table entry.
constexpr int32_t kTable = 8;
constexpr int32_t kTableEntry = 9;
constexpr dbcache::node_type_t kGroupNodeType = 15;
// The subtypes of a whole table entry and of one row.
constexpr int32_t kWholeEntry = 1;
constexpr int32_t kRow = 2;

// The 1 and 2 returned here are the numbers snmpGroupPartOf compares with kWholeEntry and kRow, so
// they have to stay equal. A MIB object of type 9 gives 1 with an empty instance and 2 with
// instance {3}; a table itself, type 8, gives 0 whatever its instance.
int32_t groupSubtype(mdb::NodeId mibObject, const std::vector<uint32_t>& instance) {
    if (dbcache::mibObjectInfo(mibObject).snmpType != kTableEntry) return 0;
    return instance.empty() ? 1 : 2;
}

// The cast at the end is unchecked, so Stored has to be the type the schema keeps under this id.
template <class Stored>
const Stored& required(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values,
                       uint32_t id) {
    const size_t at = schema.findProperty(id, dbcache::kAllSubtypes);
    // An index outside values counts as a missing property, just like an empty slot, and has to be
    // tested before the slot is read.
    if (at >= values.size() || !values[at].value)
        throw errors::tql(10, "Null given for property " + tql::propertyName(id));
    return static_cast<const Stored&>(*values[at].value);
}

// Reads level 0 of the chain, the object's own record, so nothing inherited is returned. Only a
// null property becomes false; other failures go on to the caller.
template <class Stored>
bool loadOwn(dbcache::InheritanceChain& chain, Stored& out) {
    try {
        out.load(chain.level(0));
        return true;
    } catch (const mdb::error_nullprop&) {
        return false;
    }
}

}  // namespace

// A null property leaves its variable at the initial value, so a record without an instance counts
// as having an empty one, where snmpGroupSubtypeOf throws error 10.
int32_t storedSnmpGroupSubtype(dbcache::InheritanceChain& chain) {
    mdb::PropertyNodeId mibObject(kMibObject);
    mdb::PropertySnmpOid instance(kInstanceId);
    loadOwn(chain, mibObject);
    loadOwn(chain, instance);
    return groupSubtype(mibObject.value, instance.elements);
}

int32_t snmpGroupSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const auto& mibObject = required<mdb::PropertyNodeId>(schema, values, kMibObject);
    const auto& instance = required<mdb::PropertySnmpOid>(schema, values, kInstanceId);
    return groupSubtype(mibObject.value, instance.elements);
}

// Both parts stay empty unless the parent is a stored group of subtype 1 or 2; checkedInstance
// takes two empty parts to mean that the check lies outside a table entry.
SnmpGroupPart snmpGroupPartOf(dbcache::ObjectHandler& handler) {
    SnmpGroupPart out;
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    // A null parent gives a null group as well. The pointer refers to the object parent holds, so
    // parent has to live as long as group is used.
    auto* group = dynamic_cast<dbcache::ObjectHandler*>(parent.get());
    if (group == nullptr || group->nodeType() != kGroupNodeType || !group->stored() ||
        (group->subtype() != kWholeEntry && group->subtype() != kRow))
        return out;
    dbcache::InheritanceChain chain(group->storageRef(), group->recoveryOnly());
    mdb::PropertyString tag(kTag);
    if (loadOwn(chain, tag)) out.tag = tag.value;
    mdb::PropertySnmpOid instance(kInstanceId);
    if (dbcache::mibObjectInfoOf(chain).snmpType == kTableEntry && loadOwn(chain, instance))
        out.instance = instance.elements;
    return out;
}

void encodeSnmpGroupNames(dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                          tql::property_map& result) {
    mdb::PropertyNodeId mibObject(kMibObject);
    mdb::PropertySnmpOid instance(kInstanceId);
    mdb::PropertyString tag(kTag);
    loadOwn(chain, mibObject);
    loadOwn(chain, instance);
    loadOwn(chain, tag);
    const dbcache::MibObjectInfo& mib = dbcache::mibObjectInfo(mibObject.value);
    auto addText = [&](uint32_t id, std::string text) {
        if (wants(selection, id))
            result[id] =
                tql::property_string_t::create(id, clipToProtocolText(std::move(text)), computed);
    };
    auto addFlag = [&](uint32_t id, bool value) {
        if (wants(selection, id)) result[id] = tql::property_boolean_t::create(id, value, computed);
    };
    std::string sibling = oidToString(mib.oid);
    if (!instance.elements.empty()) sibling += "." + oidToString(instance.elements);
    addText(kSiblingName, std::move(sibling));
    // A MIB object named ifEntry with the tag eth0 gives ifEntry[eth0], and just ifEntry without a
    // tag.
    const std::string label = tag.value.empty() ? mib.name : mib.name + "[" + tag.value + "]";
    addText(kTreeLabel, label);
    addText(kLongLabel, label);
    if (wants(selection, kSnmpId))
        result[kSnmpId] = tql::property_oid_t::create(kSnmpId, mib.oid, computed);
    addFlag(kIsArray, mib.snmpType == kTable);
    addFlag(kIsSpecialArrayEntry, mib.snmpType == kTableEntry && instance.elements.empty());
}

}  // namespace schemas
