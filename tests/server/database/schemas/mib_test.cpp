// The imported MIB modules: sibling names from names, identifiers and
// values, the keys among siblings, the SNMP type a new type or object
// gets, and the MIB object cache: what a lookup finds, that misses leave
// nothing behind, and that creates, updates and deletes of an object or
// of its enumeration values are seen by the next lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mib_objects.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kDescription = 1800;
constexpr uint32_t kContainingTable = 1801;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kDisplayHint = 2501;
constexpr uint32_t kValue = 2000;
constexpr uint32_t kText = 1700;
// In decimal 0x10008 is 65544, the first number in the enum(65544, 10) texts that
// TakeSnmpType10WhenNoneIsGiven expects.
constexpr uint32_t kSnmpTypeEnum = 0x10008;

// Takes the identifier as its numbers and moves them into the property. Some cases give the same
// property id as dotted text instead, and both forms must end in the same dotted sibling name.
tql::property_ptr oid(uint32_t id, std::vector<uint32_t> numbers) {
    return tql::property_oid_t::create(id, std::move(numbers));
}

// The text goes through units::Unit before it becomes bytes, so the property holds the form that
// HoldsWhatTheObjectAndItsValuesSay later compares with units::Unit("s").toBlob().
tql::property_ptr unit(const std::string& text) {
    const std::string blob = units::Unit(text).toBlob();
    return tql::property_blob_t::create(kUnit, tql::blob_t(blob.begin(), blob.end()));
}

void remove(NodeId id) {
    // The counter is static and runs on across calls, so two deletes in one test process never
    // carry the same number. The first delete carries 1000001.
    static int64_t n = 1'000'000;
    tqlengine::TqlObjectHandlerRef h = handlerOf(id);
    // The version passed is the one the handler holds at this moment, so the delete refers to the
    // object as it stands after the earlier changes of the test.
    h->tqlDelete(h->tqlVersion(), {11, ++n}, 0);
    // The caller of a delete hands the handler back to the resolver, as the
    // request engine does; kept, it would outlive the object.
    dbcache::idResolver().erase(h.release(), {});
}

// Module names are keys within a domain, hence the fresh name. The caller doesn't learn it from
// here and has to read it back through encode, as KeepTheirKeysApartAmongSiblings does.
NodeId makeModule(NodeId domain) {
    return create(domain, classid::MibModule, values({text(kName, freshName("IF-MIB"))}));
}

// ifOperStatus, an enumerated object of a domain.
NodeId makeObject(NodeId domain, std::vector<uint32_t> id, uint32_t type = 12) {
    // Name, description, unit and type are fixed here and expected literally by the cache tests,
    // so a change to one of them has to be made there too. The default type 12 differs from 10,
    // the type used when none is given, so a cache that ignored the stored type would be noticed.
    return create(domain, classid::MibObject,
                  values({oid(kSnmpId, std::move(id)), text(kName, "ifOperStatus"),
                          text(kDescription, "The current operational state"), unit("s"),
                          enumeration(kSnmpType, type, kSnmpTypeEnum)}));
}

// The number is the key among the values of one parent and the label is plain data: a second value
// 1 below the same parent is refused even with another label.
NodeId makeValue(NodeId parent, int32_t value, const std::string& label) {
    return create(parent, classid::MibTypeEnum,
                  values({integer(kValue, value), text(kText, label)}));
}

// One object to create and the sibling name it must get. The class also decides where the test
// creates it, so a new class in the table may need its own parent in ComeFromTheKey.
struct NameCase {
    const char* label;
    uint32_t tqlClass;
    tql::property_vector given;
    const char* siblingName;
};

class MibSiblingNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MibSiblingNames, ComeFromTheKey) {
    const NameCase& c = GetParam();
    NodeId domain = openSchemaWorld();
    NodeId module = makeModule(domain);
    // A MIB object sits directly below the domain, while module objects and types sit below a
    // module. An enumeration value needs a further level, a type created for it below the module.
    NodeId parent = c.tqlClass == classid::MibObject ? domain : module;
    if (c.tqlClass == classid::MibTypeEnum)
        parent = create(module, classid::MibModuleType,
                        values({text(kName, "Status"), text(kDisplayHint, "")}));
    NodeId id = create(parent, c.tqlClass, c.given);
    tql::property_map names = encode(id, {kSiblingName});
    EXPECT_EQ(shown(names, kSiblingName), c.siblingName);
    // The flags are compared as a whole, so an additional flag fails the case just as a missing
    // one does.
    EXPECT_EQ(flagsOf(names, kSiblingName), 0x80000u);
}

// The object and the module object cases both carry a name and an identifier, and differ in which
// one is the key: sysUpTime is named 1.3.6.1.2.1.1.3, while interfaces keeps its name although it
// has the identifier 1.3.6.1.2.1.2. The value -1 checks that the number is written signed, not as
// 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Mib, MibSiblingNames,
    ::testing::Values(
        NameCase{"object by its identifier", classid::MibObject,
                 values({oid(kSnmpId, {1, 3, 6, 1, 2, 1, 1, 3}), text(kName, "sysUpTime")}),
                 "1.3.6.1.2.1.1.3"},
        NameCase{"object given dotted text", classid::MibObject,
                 values({text(kSnmpId, "1.3.6.1.2.1.2.2"), text(kName, "ifTable")}),
                 "1.3.6.1.2.1.2.2"},
        NameCase{"module object by its name", classid::MibModuleObject,
                 values({text(kName, "interfaces"), oid(kSnmpId, {1, 3, 6, 1, 2, 1, 2})}),
                 "interfaces"},
        NameCase{"type by its name", classid::MibModuleType,
                 values({text(kName, "DisplayString"), text(kDisplayHint, "255a")}),
                 "DisplayString"},
        NameCase{"negative enumeration value", classid::MibTypeEnum,
                 values({integer(kValue, -1), text(kText, "unknown")}), "-1"}),
    testnames::ByLabel());

TEST(MibObject, StoredByAnOlderVersionIsNamedByItsText) {
    NodeId domain = openSchemaWorld();
    NodeId dotted = dbtest::freshId();
    // The record is stored directly, with the identifier as a text property, instead of going
    // through create like the objects of the other tests.
    dbtest::Record(dotted, domain, 16).text(kSnmpId, "1.3.6.1.2.1.1.5").text(kName, "n").store();
    NodeId symbolic = dbtest::freshId();
    // This text doesn't consist of numbers alone. The sibling name must still show it unchanged,
    // so naming can't depend on the text being readable as an identifier.
    dbtest::Record(symbolic, domain, 16).text(kSnmpId, "iso.3.6").text(kName, "n").store();
    EXPECT_EQ(shown(encode(dotted, {kSiblingName}), kSiblingName), "1.3.6.1.2.1.1.5");
    EXPECT_EQ(shown(encode(symbolic, {kSiblingName}), kSiblingName), "iso.3.6");
    // The cache reads the older text as the identifier it spells.
    EXPECT_EQ(dbcache::mibObjectInfo(dotted).oid, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 1, 5}));
}

TEST(MibClasses, KeepTheirKeysApartAmongSiblings) {
    NodeId domain = openSchemaWorld();
    NodeId module = makeModule(domain);
    NodeId first = makeObject(domain, {1, 3, 6, 1, 2, 1, 2, 2, 1, 8});
    // Equal names with other identifiers are accepted.
    NodeId second = makeObject(domain, {1, 3, 6, 1, 2, 1, 2, 2, 1, 7});
    EXPECT_NE(first, second);
    // The name differs from that of the first object, so the refusal can come only from the
    // identifier. The error carries the id of the object that already holds the key.
    EXPECT_EQ(refusalOfCreate(
                  domain, classid::MibObject,
                  values({oid(kSnmpId, {1, 3, 6, 1, 2, 1, 2, 2, 1, 8}), text(kName, "other")})),
              "4 EXISTS{" + idText(first) + "} Duplicate value given for primary key");
    NodeId up = makeValue(first, 1, "up");
    // Only the number repeats here; the label "again" is new. The refusal names the value "up" as
    // the holder of number 1.
    EXPECT_EQ(refusalOfCreate(first, classid::MibTypeEnum,
                              values({integer(kValue, 1), text(kText, "again")})),
              "4 EXISTS{" + idText(up) + "} Duplicate value given for primary key");
    NodeId type = create(module, classid::MibModuleType,
                         values({text(kName, "Status"), text(kDisplayHint, "")}));
    EXPECT_EQ(refusalOfCreate(module, classid::MibModuleType,
                              values({text(kName, "Status"), text(kDisplayHint, "")})),
              "4 EXISTS{" + idText(type) + "} Duplicate value given for primary key");
    // The module was given a generated name, so it is read back before it can be offered a second
    // time.
    const std::string moduleName = shown(encode(module, {kName}), kName);
    EXPECT_EQ(refusalOfCreate(domain, classid::MibModule, values({text(kName, moduleName)})),
              "4 EXISTS{" + idText(module) + "} Duplicate value given for primary key");
}

TEST(MibClasses, TakeSnmpType10WhenNoneIsGiven) {
    NodeId domain = openSchemaWorld();
    // Neither the type nor the object below is given an SNMP type, so the 10 read from both is the
    // value filled in for them.
    NodeId type = create(makeModule(domain), classid::MibModuleType,
                         values({text(kName, "Gauge"), text(kDisplayHint, "d")}));
    NodeId object = create(domain, classid::MibObject,
                           values({oid(kSnmpId, {1, 3, 6, 1, 4, 1}), text(kName, "x")}));
    EXPECT_EQ(shown(encode(type, {kSnmpType}), kSnmpType), "enum(65544, 10)");
    EXPECT_EQ(shown(encode(object, {kSnmpType}), kSnmpType), "enum(65544, 10)");
    // The text "(null)" stands for a property that is part of the answer but has no value. That
    // differs from "absent", which other tests expect for a property left out of the answer.
    EXPECT_EQ(shown(encode(object, {kContainingTable}), kContainingTable), "(null)");
    EXPECT_EQ(dbcache::mibObjectInfo(object).snmpType, 10);
}

TEST(MibObjectCache, HoldsWhatTheObjectAndItsValuesSay) {
    NodeId object = makeObject(openSchemaWorld(), {1, 3, 6, 1, 2, 1, 2, 2, 1, 8});
    // The values are created in the order 2, 1. The texts are held in a map keyed by the number,
    // so the expectation lists 1 before 2.
    makeValue(object, 2, "down");
    makeValue(object, 1, "up");
    // The result is kept as a reference, because its address is compared with that of a second
    // lookup further down.
    const dbcache::MibObjectInfo& info = dbcache::mibObjectInfo(object);
    EXPECT_EQ(info.nodeId, object);
    EXPECT_EQ(info.oid, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 2, 2, 1, 8}));
    EXPECT_EQ(info.name, "ifOperStatus");
    EXPECT_EQ(info.description, "The current operational state");
    EXPECT_EQ(info.unit, units::Unit("s").toBlob());
    EXPECT_EQ(info.snmpType, 12);
    EXPECT_EQ(info.enumTexts, (std::map<int32_t, std::string>{{1, "up"}, {2, "down"}}));
    // A second lookup answers from the entry.
    const size_t held = dbcache::mibObjectInfoCount();
    // The same address means the second lookup returned the very record of the first, and the
    // unchanged count means no further entry was made beside it. The count is taken after the
    // first lookup, so it already includes this object.
    EXPECT_EQ(&dbcache::mibObjectInfo(object), &info);
    EXPECT_EQ(dbcache::mibObjectInfoCount(), held);
}

TEST(MibObjectCache, AnswersMissesWithTheEmptyRecordAndKeepsNothing) {
    NodeId domain = openSchemaWorld();
    NodeId type = create(makeModule(domain), classid::MibModuleType,
                         values({text(kName, "T"), text(kDisplayHint, "")}));
    // Taken before the lookups, so an entry left behind by one of the four misses would raise the
    // count compared at the end.
    const size_t held = dbcache::mibObjectInfoCount();
    // Four kinds of miss: the null id, an id under which nothing was stored, and two stored nodes
    // that are not MIB objects, a domain and a module type. The last two check that existing is
    // not enough to be answered as an object.
    for (NodeId id : {mdb::kNullNodeId, dbtest::freshId(), domain, type}) {
        const dbcache::MibObjectInfo& info = dbcache::mibObjectInfo(id);
        EXPECT_EQ(info.name, "") << idText(id);
        // The empty record isn't zero throughout: its SNMP type is 10, the same value an object
        // gets when it is created without one.
        EXPECT_EQ(info.snmpType, 10) << idText(id);
        EXPECT_TRUE(info.oid.empty()) << idText(id);
        EXPECT_TRUE(info.enumTexts.empty()) << idText(id);
    }
    EXPECT_EQ(dbcache::mibObjectInfoCount(), held);
}

// A change and what must be seen after it. The change is a plain function pointer, so the lambdas
// in the table can't capture anything and get the two ids as arguments.
struct ChangeCase {
    const char* label;
    // The change made after the first lookup, given the object and its
    // value 1; what the next lookup shows as name and texts.
    void (*change)(NodeId object, NodeId up);
    const char* name;
    std::map<int32_t, std::string> texts;
};

class MibObjectCacheChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(MibObjectCacheChanges, AreSeenByTheNextLookup) {
    const ChangeCase& c = GetParam();
    NodeId object = makeObject(openSchemaWorld(), {1, 3, 6, 1, 2, 1, 2, 2, 1, 8});
    NodeId up = makeValue(object, 1, "up");
    makeValue(object, 2, "down");
    // This lookup fills the cache before the change. Without it the next lookup would read the
    // object from storage for the first time and pass even if changes never reached the cache.
    ASSERT_EQ(dbcache::mibObjectInfo(object).enumTexts.size(), 2u);
    c.change(object, up);
    // Looked up again instead of reusing a reference from before the change, since the change may
    // have replaced or dropped the entry that such a reference points to.
    const dbcache::MibObjectInfo& info = dbcache::mibObjectInfo(object);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.enumTexts, c.texts);
}

// Three of the changes touch a value and not the object, so they check that a write to a child
// renews what is held for its parent. In the last case the object is deleted while its two values
// exist, and the lookup must then give the empty record: no name and no texts.
INSTANTIATE_TEST_SUITE_P(
    Mib, MibObjectCacheChanges,
    ::testing::Values(
        ChangeCase{"value text changed",
                   [](NodeId, NodeId up) { update(up, values({text(kText, "running")})); },
                   "ifOperStatus",
                   {{1, "running"}, {2, "down"}}},
        ChangeCase{"value added",
                   [](NodeId object, NodeId) { makeValue(object, 3, "testing"); },
                   "ifOperStatus",
                   {{1, "up"}, {2, "down"}, {3, "testing"}}},
        ChangeCase{
            "value deleted", [](NodeId, NodeId up) { remove(up); }, "ifOperStatus", {{2, "down"}}},
        ChangeCase{"object renamed",
                   [](NodeId object, NodeId) { update(object, values({text(kName, "ifState")})); },
                   "ifState",
                   {{1, "up"}, {2, "down"}}},
        ChangeCase{"object deleted", [](NodeId object, NodeId) { remove(object); }, "", {}}),
    testnames::ByLabel());

}  // namespace
}  // namespace schematest
