// The pieces of a scan's walk that stand alone: backing out of a table,
// where a walk starts again at the end of the agent's MIB view, the text of
// a refused creation, and the cell keys that name the found objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/property.h"
#include "common/text.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/snmp/snmp_scans.h"
#include "tests/queues/memory_streams.h"

namespace {

// backOutOfTable edits the position in place. The rows show the rule: a last number of 50 or less
// is raised by one (1.3.6.1.4.1.2021.50 becomes ...2021.51), while 51 is dropped and the number
// before it raised instead (...2021.51 becomes ...2022), even though 2021 is itself above 50. It
// returns false when nothing is left to raise, as for the lone 51 or an empty position.
TEST(ScanWalk, BackingOutOfATable) {
    struct Case {
        ObjId at;
        bool ok;
        ObjId after;
    } cases[] = {
        {{1, 3, 6, 1, 4, 1, 9, 9, 13, 1, 3}, true, {1, 3, 6, 1, 4, 1, 9, 9, 13, 1, 4}},
        {{1, 3, 6, 1, 4, 1, 2021, 51}, true, {1, 3, 6, 1, 4, 1, 2022}},
        {{1, 3, 6, 1, 4, 1, 2021, 50}, true, {1, 3, 6, 1, 4, 1, 2021, 51}},
        {{7}, true, {8}},
        {{51}, false, {}},
        {{}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(oidToString(c.at));
        ObjId oid = c.at;
        EXPECT_EQ(snmp::backOutOfTable(oid), c.ok);
        // The position is compared on success only, so what a failed call leaves in oid is not
        // pinned down here.
        if (c.ok) {
            EXPECT_EQ(oid, c.after);
        }
    }
}

// Feeds a MibSubscriber the same kind of select answer the database sends, so the walk tests run
// on a tree built by the subscriber's own code and not on one put together by hand.
class Trees : public ::testing::Test {
  protected:
    Trees() : link_(&in_, &out_), q_(link_) {
        queues::setParentQueue(&q_);
        // Must equal the serial that tree() puts in its event, since the subscriber is to take
        // that event as the answer to its own selection.
        subscriber.setInResponse(9);
    }
    // The destructor body runs before the members are destroyed, so the global parent pointer is
    // cleared while q_ still exists and never dangles into the next test.
    ~Trees() override { queues::setParentQueue(nullptr); }
    // The root tree with MIB objects of these identifiers and types.
    const snmp::MibTree& tree(const std::vector<std::pair<ObjId, uint32_t>>& objects) {
        auto root = std::make_unique<tql::select_result_t>();
        root->class_ = classid::Domain;
        root->id = {0, 1};
        uint32_t next = 10;
        for (const auto& [oid, type] : objects) {
            auto m = std::make_unique<tql::select_result_t>();
            m->class_ = classid::MibObject;
            m->id = {1, next++};
            m->properties[600] = tql::property_oid_t::create(600, oid);
            // next was already raised when the id was made, so the first object has the id 1.10
            // and the name "m11"; the names only have to differ from each other.
            m->properties[51] = tql::property_string_t::create(51, "m" + std::to_string(next));
            m->properties[2500] = std::make_unique<tql::property_enum_t>(2500, type, 0x10008);
            root->children.emplace_back(std::move(m));
        }
        // The 9 is the serial given to setInResponse in the constructor.
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, 9);
        e.payload.res.emplace_back(std::move(root));
        subscriber.handleEvent(e);
        // The empty OID asks for the tree at the root mount point. The tests take a new reference
        // from each call and use no older one after it.
        return *subscriber.treeForMountPoint({});
    }

    // The order of these members matters: link_ is built on the addresses of the two streams and
    // q_ on link_, and destruction runs the other way, so the queue goes before the streams.
    testing_streams::MemoryIStream in_{""};
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    snmp::MibSubscriber subscriber;
};

const ObjId kSysUpTime{1, 3, 6, 1, 2, 1, 1, 3};

// Each successful call moves the position one step on, and the next call goes by the position it
// finds there, so the tests call again with the same variable. A false return ends the walk.
TEST_F(Trees, AWalkStartsAgainFromTheFirstValueThenSysUpTime) {
    // An empty tree: 1, then the empty OID, then sysUpTime, then over.
    {
        const snmp::MibTree& empty = tree({});
        ObjId at{1};
        ASSERT_TRUE(snmp::restartScanPosition(empty, at));
        EXPECT_TRUE(at.empty());
        ASSERT_TRUE(snmp::restartScanPosition(empty, at));
        EXPECT_EQ(at, kSysUpTime);
        EXPECT_FALSE(snmp::restartScanPosition(empty, at));
    }
    // Tables, entries, unimplemented and unknown kinds are passed over.
    const ObjId value{1, 3, 6, 1, 2, 1, 2, 1};
    // Only the last object, of type 2, counts as a value. The types 13, 8, 9 and 10 all sort
    // before it, so a walk that failed to skip one of them would land on that object's identifier
    // instead.
    const snmp::MibTree& t =
        tree({{{1, 3, 6, 1, 2, 1, 1}, 13}, {{1, 3, 6, 1, 2, 1, 1, 9}, 8},
              {{1, 3, 6, 1, 2, 1, 1, 9, 1}, 9}, {{1, 3, 6, 1, 2, 1, 1, 9, 1, 2}, 10}, {value, 2}});
    ObjId at;
    ASSERT_TRUE(snmp::restartScanPosition(t, at));
    EXPECT_EQ(at, value);
    ASSERT_TRUE(snmp::restartScanPosition(t, at));
    EXPECT_EQ(at, kSysUpTime);
    EXPECT_FALSE(snmp::restartScanPosition(t, at));
    // This position is none of the steps of a restart, so there is nowhere to go on from and the
    // walk ends at once.
    ObjId elsewhere{1, 3, 6, 1, 4};
    EXPECT_FALSE(snmp::restartScanPosition(t, elsewhere));
    // A tree whose first value is iso itself is broken beyond a scan.
    const snmp::MibTree& broken = tree({{{1}, 2}});
    ObjId one{1};
    EXPECT_THROW(snmp::restartScanPosition(broken, one), error::EFatal);
}

TEST(ScanWalk, ARefusedCreationNamesTheCellThatHoldsTheObject) {
    std::map<snmp::CellKey, snmp::ScanEntry> existing;
    existing[snmp::CellKey{{1, 3, 6, 1, 2, 1, 1, 3}, {}, ""}].objectId = tql::id_t{1, 2, 3};
    existing[snmp::CellKey{{1, 3, 6, 1, 2, 1, 1, 5}, {}, ""}].objectId = tql::id_t{1, 9};
    // Indexing alone inserts an entry whose objectId is left as default, so the search for the
    // named object also has to cope with cells that have none.
    existing[snmp::CellKey{{1, 3, 6, 1, 2, 1, 1, 6}, {}, ""}];  // still being made
    // Scalars have neither row nor text, so the first entry reads "1.3.6.1.2.1.1.3::", with both
    // colons kept. That is the form expected in the first case.
    auto cell = [](const snmp::CellKey& k) { return oidToString(k.column) + ":" + oidToString(k.row) + ":" + k.text; };
    // The cell is added only when the braces hold an id that one of the entries has: 1.2.3 is
    // found, 1.7 belongs to none, and without a closing brace the message stays as it came. With
    // no messages at all, the status number stands in for the text, as in the last case.
    struct Case {
        int32_t status;
        tql::message_list errors;
        std::string text;
    } cases[] = {
        {4, {{3, "EXISTS{1.2.3} Duplicate value given for primary key"}},
         "Error creating SnmpCheck X: EXISTS{1.2.3} Duplicate value given for primary key"
         "(already present as 1.3.6.1.2.1.1.3::)"},
        {4, {{3, "EXISTS{1.7} Duplicate value"}}, "Error creating SnmpCheck X: EXISTS{1.7} Duplicate value"},
        {4, {{3, "EXISTS{1.2.3"}}, "Error creating SnmpCheck X: EXISTS{1.2.3"},
        {9, {}, "Error creating SnmpCheck X: 9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snmp::creationFailureText("X", c.status, c.errors, existing, cell), c.text);
}

// A key needs a row or a text besides its column. With both empty makeCellKey throws db_anomaly,
// which a caller can catch; either one alone is enough.
TEST(ScanWalk, CellKeysFromAnAgentNeverStopTheProgram) {
    EXPECT_THROW(snmp::makeCellKey({1, 3, 6, 1, 2, 1, 2, 2, 1}, {}, ""), errors::db_anomaly);
    EXPECT_NO_THROW(snmp::makeCellKey({1, 3, 6, 1, 2, 1, 2, 2, 1}, {}, "Worst"));
    EXPECT_NO_THROW(snmp::makeCellKey({1, 3, 6, 1, 2, 1, 2, 2, 1}, {4}, ""));
    // Ordered by column, then row, then text.
    const snmp::CellKey a{{1, 3}, {2}, "b"}, b{{1, 3}, {10}, "a"}, c{{1, 3, 0}, {}, ""};
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT((snmp::CellKey{{1, 3}, {2}, "a"}), a);
}

}  // namespace
