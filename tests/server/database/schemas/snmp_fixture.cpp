/*
 * Stores a small MIB and builds SNMP check groups and checks that refer to it. One table of
 * objects drives storeMib, which creates them below a domain and returns their ids by name.
 * openSnmpNode opens the world, sets the shared series layouts, adds a node and keeps those ids in
 * an SnmpNode. The group and check helpers take that SnmpNode and look up MIB objects in it by
 * name, so it has to be opened before they are called.
 */
#include "tests/server/database/schemas/snmp_fixture.h"

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/standard_layouts.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {

namespace {

constexpr uint32_t kMibObjectRef = 530;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kInstanceId = 601;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kContainingTable = 1801;
constexpr uint32_t kDisplayHint = 2501;
constexpr uint32_t kValue = 2000;
constexpr uint32_t kText = 1700;
constexpr uint32_t kSnmpTypeEnum = 0x10008;
// The index of the node's sub handler in which its top SNMP check groups are created.
constexpr int32_t kSnmpChecksGroup = 2;

struct MibObject {
    const char* name;
    uint32_t last;  // the last number of its identifier below 1.3.6.1.2.1.2.2.1
    // The kind of value, stored as kSnmpType: for example 8 for the table, 9 for its entry and 12
    // for enumerated objects.
    uint32_t type;
    const char* unit;  // null: none
    // The names of an enumerated object's values, each stored as a MibTypeEnum below it; empty for
    // the other kinds.
    std::map<int32_t, std::string> values;
    // In the table ifTable, as the MIB importer files columns and the entry.
    bool inTable = true;
};

// The identifier of ifTable.
const std::vector<uint32_t> kTableOid{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};

// IF-MIB's objects of each kind of value, and two made up for the kinds it
// lacks (a counter without unit, a time value of type 15); the uptime and
// the odd kind are scalars.
const std::vector<MibObject>& mibObjects() {
    // Static, so the reference handed out stays valid. Rows that stop after the values keep
    // inTable true; the scalars and ifTable itself have to say false. The value 40 of
    // ifAdminStatus has no bit in a 32-bit mask, which reaches only to 31.
    static const std::vector<MibObject> objects = {
        {"ifInOctets", 10, 11, "B", {}},
        {"ifInErrors", 14, 0, nullptr, {}},
        {"ifSpeed", 5, 2, "b/s", {}},
        {"sysUpTime", 3, 14, nullptr, {}, false},
        {"ifLastChange", 9, 15, nullptr, {}},
        {"ifOperStatus", 8, 12, nullptr, {{1, "up"}, {2, "down"}, {3, "testing"}}},
        {"ifAdminStatus", 7, 12, nullptr, {{1, "up"}, {2, "down"}, {40, "beyond"}}},
        {"ifEntry", 1, 9, nullptr, {}},
        {"ifTable", 2, 8, nullptr, {}, false},
        {"ifOddKind", 99, 99, nullptr, {}, false},
        {"sysInstance", 0, 2, nullptr, {}, false},
    };
    return objects;
}

tql::property_ptr oid(uint32_t id, std::vector<uint32_t> numbers) {
    return tql::property_oid_t::create(id, std::move(numbers));
}

}  // namespace

std::map<std::string, NodeId> storeMib(NodeId domain) {
    // The module gets a fresh name, while the names of the MIB objects are fixed because the tests
    // look them up by name.
    NodeId module = create(domain, classid::MibModule, values({text(kName, freshName("IF-MIB"))}));
    // The module's type has its own enumeration value. The MIB objects do not refer to this type:
    // they hang directly below the domain and carry their own values.
    NodeId type = create(module, classid::MibModuleType,
                         values({text(kName, "OperStatus"), text(kDisplayHint, ""),
                                 enumeration(kSnmpType, 12, kSnmpTypeEnum)}));
    create(type, classid::MibTypeEnum, values({integer(kValue, 1), text(kText, "up")}));
    std::map<std::string, NodeId> ids;
    for (const MibObject& m : mibObjects()) {
        // The identifier is the common prefix with the object's last number added, so ifInOctets
        // with 10 becomes 1.3.6.1.2.1.2.2.1.10.
        tql::property_vector given =
            values({oid(kSnmpId, {1, 3, 6, 1, 2, 1, 2, 2, 1, m.last}), text(kName, m.name),
                    enumeration(kSnmpType, m.type, kSnmpTypeEnum)});
        // Columns and the entry name ifTable as their table by its identifier, not by its object
        // id, so ifTable need not be stored before them.
        if (m.inTable) given.push_back(oid(kContainingTable, kTableOid));
        if (m.unit != nullptr) {
            // A unit is stored in its serialised form, not as text. Objects without one get no
            // unit property at all.
            const std::string blob = units::Unit(m.unit).toBlob();
            given.push_back(
                tql::property_blob_t::create(kUnit, tql::blob_t(blob.begin(), blob.end())));
        }
        NodeId id = create(domain, classid::MibObject, given);
        for (const auto& [value, label] : m.values)
            create(id, classid::MibTypeEnum, values({integer(kValue, value), text(kText, label)}));
        // Names must be unique in the table, or a later object would take the place of an earlier
        // one here.
        ids[m.name] = id;
    }
    return ids;
}

SnmpNode openSnmpNode() {
    SnmpNode world;
    world.domain = openSchemaWorld();
    // These layouts are shared beyond this world and stay set until something assigns them again.
    // The three numbers are data types that tell the series apart.
    dbcache::standardLayouts().continuous = seriesLayout(1);
    dbcache::standardLayouts().state = seriesLayout(2);
    dbcache::standardLayouts().uptime = seriesLayout(3);
    world.node = create(world.domain, classid::Node, values({text(kName, freshName("router"))}));
    world.mib = storeMib(world.domain);
    return world;
}

// An empty instance stands for the object itself or the whole table entry, while numbers pick one
// row. A MIB object name missing from the world throws.
NodeId snmpGroup(const SnmpNode& world, NodeId parent, const std::string& mibObject,
                 std::vector<uint32_t> instance, const std::string& tag) {
    tql::property_vector given = values({object(kMibObjectRef, world.mib.at(mibObject)),
                                         oid(kInstanceId, std::move(instance)), text(kTag, tag)});
    if (parent != world.node) return create(parent, classid::CheckGroup, given);
    // A group directly on the node belongs in one of its sub handlers, which a plain create below
    // the node's id would not select. So the id is chosen here and the sub handler creates the
    // group itself.
    NodeId id = dbtest::freshId();
    tqlengine::TqlObjectHandlerRef group = handlerOf(world.node)->subHandler(kSnmpChecksGroup, 0);
    group->tqlCreate(mdb::toId(id), classid::CheckGroup, {11, int64_t(id.second)}, given, 0);
    return id;
}

tql::property_vector snmpCheckValues(const SnmpNode& world, const std::string& mibObject,
                                     tql::property_vector more) {
    tql::property_vector given = values({object(kMibObjectRef, world.mib.at(mibObject))});
    // The extra values follow the MIB object reference. They are moved out of this function's own
    // copy of the list, so the caller's list keeps its values.
    for (tql::property_ptr& p : more) given.push_back(std::move(p));
    return given;
}

NodeId snmpCheck(const SnmpNode& world, NodeId group, const std::string& mibObject,
                 tql::property_vector more) {
    return create(group, classid::Check, snmpCheckValues(world, mibObject, std::move(more)));
}

}  // namespace schematest
