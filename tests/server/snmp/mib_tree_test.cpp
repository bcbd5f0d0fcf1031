// The MIB trees that the MIB subscriber builds from selection results (the
// station's own domains, a mount point's domain), their look-ups by exact
// identifier, successor and longest prefix, and the naming of identifiers.
#include "server/snmp/mib_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/text.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "tests/queues/memory_streams.h"

namespace {

using Tree = std::unique_ptr<tql::select_result_t>;

// The version is fixed at 1.1 and no property is set, so a Domain, MountPoint or Node in these
// tests consists of its class, its identifier and the children given to it by add().
Tree object(uint32_t class_, tql::id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = std::move(id);
    n->version = tql::version_t{1, 1};
    return n;
}

// The three properties come back from the subscriber as fields of the tree's entry: 600 as oid, 51
// as name and 2500 as type. The id argument becomes the entry's objectId, so {1, 11} names the
// object while oid is the key it is filed under.
Tree mib(tql::id_t id, ObjId oid, const std::string& name, uint32_t type = 2) {
    Tree m = object(classid::MibObject, std::move(id));
    m->properties[600] = tql::property_oid_t::create(600, std::move(oid));
    m->properties[51] = tql::property_string_t::create(51, name);
    m->properties[2500] = std::make_unique<tql::property_enum_t>(2500, type, 0x10008);
    return m;
}

// Takes over both trees and hands the parent back, so calls can be nested. The innermost call runs
// first and its child comes first in children; the duplicate test depends on that order.
Tree add(Tree parent, Tree child) {
    parent->children.emplace_back(std::move(child));
    return parent;
}

class MibTrees : public ::testing::Test {
  protected:
    // Requests written to q_ go through link_ into out_.bytes, where logs() reads them back. The 9
    // given to setInResponse is the same number that select() puts into its event.
    MibTrees() : link_(&in_, &out_), q_(link_) {
        queues::setParentQueue(&q_);
        subscriber.setInResponse(9);
    }
    // The destructor body runs before the members are destroyed, so the parent queue pointer is
    // cleared while q_ still exists.
    ~MibTrees() override { queues::setParentQueue(nullptr); }

    // Plays the database's answer to the subscriber. The ASSERT leaves only this helper, so a test
    // goes on after an event that was not handled.
    void select(Tree root) {
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, 9);
        e.payload.res.emplace_back(std::move(root));
        ASSERT_TRUE(subscriber.handleEvent(e));
    }
    // Decodes what the subscriber has sent and returns the log texts in order, skipping other
    // event types. Clearing the captured bytes means a second call reports just what was logged in
    // between.
    std::vector<std::string> logs() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        std::vector<std::string> out;
        // The loop has no end test of its own: reading past the last event throws EndOfData, and
        // that returns the list. Another exception would reach the test.
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    out.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
            } catch (const testing_streams::EndOfData&) {
                return out;
            }
        }
    }
    // The found entry's name, or the anomaly's text.
    static std::string nameOr(const std::function<snmp::MibEntryRef()>& lookUp) {
        // The look-up is passed as a callable so that it runs inside this try block. Found and
        // failed cases can then be compared as plain strings in one table.
        try {
            return lookUp()->name;
        } catch (const errors::db_anomaly& e) {
            return e.text();
        }
    }

    // The declaration order matters: link_ is built on in_ and out_, and q_ on link_. Reverse
    // destruction takes the subscriber down first and the streams last.
    testing_streams::MemoryIStream in_{""};
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    snmp::MibSubscriber subscriber;
};

// The first two differ in their last number only. The third has 1 where they have 2 in the seventh
// place, so the sorted order is sysDescr, ifDescr, ifType.
const ObjId kIfDescr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
const ObjId kIfType{1, 3, 6, 1, 2, 1, 2, 2, 1, 3};
const ObjId kSysDescr{1, 3, 6, 1, 2, 1, 1, 1};

TEST_F(MibTrees, LookUpByIdentifierSuccessorAndPrefix) {
    // The objects are added in an order other than the sorted one, so the expected successors
    // can't come from the order of arrival.
    select(add(add(add(object(classid::Domain, {0, 1}), mib({1, 10}, kIfDescr, "ifDescr", 4)),
                   mib({1, 11}, kIfType, "ifType")),
               mib({1, 12}, kSysDescr, "sysDescr", 4)));
    // An empty identifier asks for the tree of the station's own domain.
    const snmp::MibTree& tree = *subscriber.treeForMountPoint({});
    ASSERT_EQ(tree.entries().size(), 3u);
    EXPECT_EQ(tree.findMibEntry(kIfType)->name, "ifType");
    EXPECT_EQ(tree.findMibEntry(kIfType)->objectId, (tql::id_t{1, 11}));
    EXPECT_EQ(tree.findMibEntry(kIfDescr)->type, 4);

    // The successor is strict: ifDescr's own identifier gives ifType. An identifier between two
    // entries may have a successor but no prefix: 1.3.6.1.2.1.1.5.0 sorts after sysDescr
    // (1.3.6.1.2.1.1.1), which is no prefix of it, and before ifDescr. oidToName then falls back
    // to the plain numbers instead of throwing.
    struct Case {
        ObjId oid;
        std::string prefix;  // the name found, or the failure
        std::string next;
        std::string name;
    } cases[] = {
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 7}, "ifDescr", "ifType", "ifDescr.7"},
        {kIfDescr, "ifDescr", "ifType", "ifDescr"},
        {{1, 3, 6, 1, 2, 1, 1, 5, 0}, "Prefix of 1.3.6.1.2.1.1.5.0 not found", "ifDescr",
         "1.3.6.1.2.1.1.5.0"},
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, "sysDescr", "ifDescr", "sysDescr.0"},
        {kIfType, "ifType", "No objects follow 1.3.6.1.2.1.2.2.1.3", "ifType"},
        {{1}, "Prefix of 1 not found", "sysDescr", "1"},
        {{}, "Prefix of  not found", "sysDescr", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(oidToString(c.oid));
        EXPECT_EQ(nameOr([&] { return tree.findMibPrefix(c.oid); }), c.prefix);
        EXPECT_EQ(nameOr([&] { return tree.nextMibEntry(c.oid); }), c.next);
        EXPECT_EQ(tree.oidToName(c.oid), c.name);
    }
    // 1.3.6 is a prefix of the three entries but not an entry itself, so the exact look-up has to
    // fail.
    EXPECT_EQ(nameOr([&] { return tree.findMibEntry({1, 3, 6}); }), "1.3.6 not found");
}

TEST_F(MibTrees, ADuplicateIdentifierKeepsTheFirstObject) {
    select(add(add(object(classid::Domain, {0, 1}), mib({1, 10}, kIfDescr, "ifDescr")),
               mib({1, 11}, kIfDescr, "ifDescrAgain")));
    EXPECT_EQ(subscriber.treeForMountPoint({})->findMibEntry(kIfDescr)->name, "ifDescr");
    // Comparing the whole list also proves that nothing else was logged. The warning names the
    // object that was kept first.
    EXPECT_EQ(logs(), std::vector<std::string>{
                          "Warning: MibObjects 1.10 and 1.11 both define OID:1.3.6.1.2.1.2.2.1.2"});
}

TEST_F(MibTrees, MountPointsHaveTreesOfTheirOwn) {
    // The mounted domain {1, 21} lies below the mount point {1, 20}. The tree is looked up by the
    // mount point's identifier, and domainForMountPoint leads from there to the domain's.
    Tree mount = object(classid::MountPoint, {1, 20});
    mount = add(std::move(mount), add(object(classid::Domain, {1, 21}),
                                      mib({1, 22}, kSysDescr, "remoteSysDescr")));
    select(add(add(object(classid::Domain, {0, 1}), mib({1, 10}, kIfDescr, "ifDescr")),
               std::move(mount)));
    const snmp::MibTree& own = *subscriber.treeForMountPoint({});
    const snmp::MibTree& mounted = *subscriber.treeForMountPoint({1, 20});
    EXPECT_EQ(own.entries().size(), 1u);
    ASSERT_EQ(mounted.entries().size(), 1u);
    EXPECT_EQ(mounted.findMibEntry(kSysDescr)->name, "remoteSysDescr");
    EXPECT_EQ(subscriber.domainForMountPoint({}), (tql::id_t{0, 1}));
    EXPECT_EQ(subscriber.domainForMountPoint({1, 20}), (tql::id_t{1, 21}));
    // An unknown mount point: an empty tree, where every look-up fails.
    const snmp::MibTree& none = *subscriber.treeForMountPoint({1, 99});
    EXPECT_TRUE(none.entries().empty());
    EXPECT_TRUE(subscriber.domainForMountPoint({1, 99}).empty());
    EXPECT_EQ(nameOr([&] { return none.findMibPrefix(kSysDescr); }),
              "Prefix of 1.3.6.1.2.1.1.1 not found");
}

// A held entry outlives its object's change; a changed identifier moves.
TEST_F(MibTrees, EntriesOutliveTheirTreeAndMoveWithTheirObject) {
    select(add(object(classid::Domain, {0, 1}), mib({1, 10}, kIfDescr, "ifDescr")));
    // The reference is kept by value across the next selection, which brings the same object {1,
    // 10} with another identifier.
    const snmp::MibEntryRef held = subscriber.treeForMountPoint({})->findMibEntry(kIfDescr);
    select(add(object(classid::Domain, {0, 1}), mib({1, 10}, kIfType, "ifDescr")));
    const snmp::MibTree& tree = *subscriber.treeForMountPoint({});
    // A size of one shows that the entry under the old key is gone, rather than joined by a second
    // one.
    ASSERT_EQ(tree.entries().size(), 1u);
    EXPECT_EQ(tree.entries().begin()->first, kIfType);
    EXPECT_EQ(held->oid, kIfDescr);
    EXPECT_EQ(held->name, "ifDescr");
    // A domain that arrives without children empties its tree; entries from the selection before
    // are not kept.
    select(object(classid::Domain, {0, 1}));
    EXPECT_TRUE(subscriber.treeForMountPoint({})->entries().empty());
}

TEST_F(MibTrees, AnUnexpectedClassIsFatal) {
    // A Node directly below a Domain is refused. The exception leaves handleEvent before the
    // ASSERT in select() can judge a result, so it reaches EXPECT_THROW.
    EXPECT_THROW(select(add(object(classid::Domain, {0, 1}), object(classid::Node, {1, 5}))),
                 error::EFatal);
}

}  // namespace
