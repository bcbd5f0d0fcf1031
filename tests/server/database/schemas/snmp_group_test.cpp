// SNMP check groups: their subtype, names, identifier and table flags
// from the MIB object and instance they stand for, their keys, and what a
// new group must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "tests/param_names.h"
#include "tests/server/database/schemas/stand_in_check.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kIsArray = 56;
constexpr uint32_t kIsSpecialArrayEntry = 67;
constexpr uint32_t kMibObject = 530;
constexpr uint32_t kSnmpId = 600;
// The numbers that pick a table row; empty for a scalar, a table or a whole entry.
constexpr uint32_t kInstanceId = 601;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kSnmpType = 2500;

tql::property_ptr oid(uint32_t id, std::vector<uint32_t> numbers) {
    return tql::property_oid_t::create(id, std::move(numbers));
}

// A MIB object of the type below the holder's domain.
NodeId mibObject(NodeId holder, const char* name, std::vector<uint32_t> id, uint32_t type) {
    // The holder is stored directly below the world's domain, so its parent is the domain where
    // MIB objects belong.
    NodeId domain = objectOf(handlerOf(holder)).parentId();
    return create(domain, classid::MibObject,
                  values({oid(kSnmpId, std::move(id)), text(kName, name),
                          enumeration(kSnmpType, type, 0x10008)}));
}

struct GroupCase {
    const char* label;
    const char* name;
    uint32_t type;
    std::vector<uint32_t> instance;
    const char* tag;
    // 2 for one row of a table entry, 1 for the whole entry and 0 for a scalar or a table.
    int32_t subtype;
    // The MIB object's identifier with the instance numbers added, in dotted form.
    const char* siblingName;
    // The object's name, followed by the tag in brackets unless the tag is empty. The long label
    // is expected to be the same.
    const char* treeLabel;
    bool isArray;
    bool isSpecialArrayEntry;
};

class SnmpGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(SnmpGroups, TakeTheirNamesFromTheMibObject) {
    const GroupCase& c = GetParam();
    NodeId holder = openStandInCheck();
    // Every case uses this one identifier, so differences in the results come from the type, the
    // instance and the tag alone.
    const std::vector<uint32_t> id = {1, 3, 6, 1, 2, 1, 2, 2, 1};
    NodeId mib = mibObject(holder, c.name, id, c.type);
    tql::property_vector given = values({object(kMibObject, mib), oid(kInstanceId, c.instance)});
    // The tag is given even when empty, because a group with an empty instance is refused when its
    // tag is missing.
    given.push_back(text(kTag, c.tag));
    NodeId group = create(holder, classid::CheckGroup, given);
    EXPECT_EQ(objectOf(handlerOf(group)).subtype(), c.subtype);
    tql::property_map names = encode(
        group, {kSiblingName, kTreeLabel, kLongLabel, kSnmpId, kIsArray, kIsSpecialArrayEntry});
    EXPECT_EQ(shown(names, kSiblingName), c.siblingName);
    EXPECT_EQ(shown(names, kTreeLabel), c.treeLabel);
    EXPECT_EQ(shown(names, kLongLabel), c.treeLabel);
    EXPECT_EQ(names.at(kSnmpId)->type(), tql::property_oid_t::code_);
    // The group reports the identifier of its MIB object without the instance: for row 2 this
    // still ends in 2.2.1, while the sibling name ends in 2.2.1.2.
    EXPECT_EQ(static_cast<const tql::property_oid_t&>(*names.at(kSnmpId)).value, id);
    EXPECT_EQ(shown(names, kIsArray), c.isArray ? "true" : "false");
    EXPECT_EQ(shown(names, kIsSpecialArrayEntry), c.isSpecialArrayEntry ? "true" : "false");
    // Compares the whole flag word, so an additional flag on the sibling name would fail the test
    // too.
    EXPECT_EQ(flagsOf(names, kSiblingName), 0x80000u);
}

// With type 9 the instance decides: {2} makes a row group, and an empty instance makes the whole
// entry, which alone is a special array entry. Only the table itself, type 8, is an array. An
// instance of several numbers is added in order, so {10, 3} ends the sibling name in .10.3, and
// its empty tag leaves "ifEntry" without brackets.
INSTANTIATE_TEST_SUITE_P(
    Snmp, SnmpGroups,
    ::testing::Values(
        GroupCase{
            "scalar", "sysUpTime", 14, {}, "", 0, "1.3.6.1.2.1.2.2.1", "sysUpTime", false, false},
        GroupCase{"table", "ifTable", 8, {}, "", 0, "1.3.6.1.2.1.2.2.1", "ifTable", true, false},
        GroupCase{"table row",
                  "ifEntry",
                  9,
                  {2},
                  "eth0",
                  2,
                  "1.3.6.1.2.1.2.2.1.2",
                  "ifEntry[eth0]",
                  false,
                  false},
        GroupCase{"row of two numbers",
                  "ifEntry",
                  9,
                  {10, 3},
                  "",
                  2,
                  "1.3.6.1.2.1.2.2.1.10.3",
                  "ifEntry",
                  false,
                  false},
        GroupCase{"whole table entry",
                  "ifEntry",
                  9,
                  {},
                  "all",
                  1,
                  "1.3.6.1.2.1.2.2.1",
                  "ifEntry[all]",
                  false,
                  true}),
    testnames::ByLabel());

TEST(SnmpGroup, NeedsItsKeyAndKeepsIt) {
    NodeId holder = openStandInCheck();
    NodeId entry = mibObject(holder, "ifEntry", {1, 3, 6, 1, 2, 1, 2, 2, 1}, 9);
    // Each attempt gives one more property than the one before, and the refusal names the next one
    // missing: first the MIB object, then the instance, then the tag.
    EXPECT_EQ(refusalOfCreate(holder, classid::CheckGroup, values({oid(kInstanceId, {1})})),
              "10 Null given for property mibObject");
    EXPECT_EQ(refusalOfCreate(holder, classid::CheckGroup, values({object(kMibObject, entry)})),
              "10 Null given for property snmpInstanceId");
    // An empty instance counts as given, so the refusal moves on to the tag.
    EXPECT_EQ(refusalOfCreate(holder, classid::CheckGroup,
                              values({object(kMibObject, entry), oid(kInstanceId, {})})),
              "10 Null given for property tag");
    // For a whole entry an empty tag is refused as well, although scalars and tables accept one.
    // Only the refusal is checked here, not its wording.
    EXPECT_NE(
        refusalOfCreate(holder, classid::CheckGroup,
                        values({object(kMibObject, entry), oid(kInstanceId, {}), text(kTag, "")})),
        "none");
    // A row may have an empty tag, since its instance already tells it apart from other rows.
    NodeId row = create(holder, classid::CheckGroup,
                        values({object(kMibObject, entry), oid(kInstanceId, {2}), text(kTag, "")}));
    // The same object and instance with another tag still collide, so the tag is not part of a
    // row's key. The message names the group already there.
    EXPECT_EQ(refusalOfCreate(
                  holder, classid::CheckGroup,
                  values({object(kMibObject, entry), oid(kInstanceId, {2}), text(kTag, "other")})),
              "4 EXISTS{" + idText(row) + "} Duplicate value given for primary key");
    // The instance is part of the key and cannot change after creation. Only the error code and
    // the space behind it are compared, which leaves the wording free.
    EXPECT_EQ(refusalOfUpdate(row, values({oid(kInstanceId, {3})})).substr(0, 2), "8 ");
    // Whole-entry groups of one MIB object differ by their tag.
    NodeId all = create(holder, classid::CheckGroup,
                        values({object(kMibObject, entry), oid(kInstanceId, {}), text(kTag, "a")}));
    create(holder, classid::CheckGroup,
           values({object(kMibObject, entry), oid(kInstanceId, {}), text(kTag, "b")}));
    // Here the tag belongs to the key, so changing it is refused with the same code as changing a
    // row's instance.
    EXPECT_EQ(refusalOfUpdate(all, values({text(kTag, "c")})).substr(0, 2), "8 ");
    // A row group's tag is free to change.
    EXPECT_EQ(refusalOfUpdate(row, values({text(kTag, "eth1")})), "none");
}

}  // namespace
}  // namespace schematest
